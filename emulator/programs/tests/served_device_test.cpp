// What the programs that serve the device to a kernel set up before
// serving: a log they cannot open ends them with 1 and says why, before
// they touch a kernel's controller.
#include "harness.h"

namespace {

TEST(served_device, a_log_that_cannot_be_opened_ends_the_program_with_1_naming_it) {
    struct program {
        const char *path, *name, *controller;  // the controller option: none is opened before the log
    };
    for (const program &p : {program{USBIP_DEVICE, "usbip_device", "--port=0"},
                             program{GADGET_DEVICE, "gadget_device", "--gadgetfs=/nonexistent/gadget"}}) {
        const std::string name = p.name;
        SCOPED_TRACE(name);
        const harness::program_result r = harness::run_program({p.path, p.controller, "--log", "/nonexistent/log"});
        EXPECT_EQ(r.status, 1) << r;
        EXPECT_EQ(r.err, name + ": /nonexistent/log: No such file or directory\n") << r;
        EXPECT_EQ(r.out, "") << r;
    }
}

}  // namespace
