// The faults the emulator's programs take (--fault EP:N:KIND[:LEN]): the
// values read into the device's rules, and the one table of them as the
// docs' list, each program's usage and the parser show it.
#include "device_options.h"
#include "fault_table.h"
#include "harness.h"
#include "page_table.h"

namespace {

// ------------------------------------------------------------ the values

// --fault VALUE as the device options read it: "" or why the value is bad.
std::string apply_fault(const char *value, emu::device_spec &spec) {
    for (const emu::device_option &o : emu::device_options()) {
        if (std::string(o.name) == "--fault") return o.apply(spec, value);
    }
    ADD_FAILURE() << "no --fault among the device options";
    return "?";
}

struct fault_value {
    const char *value;
    emu::rule expected;
};

// Each kind in its form, with the endpoint and the transfer it names.
TEST(fault_table, a_value_of_each_kind_gives_its_rule) {
    const fault_value good[] = {
        {"03:5:stall", {0x03, 5, 1, emu::fault::stall}},
        {"82:1:hang", {0x82, 1, 1, emu::fault::hang}},
        {"81:0:unplug", {0x81, 0, 1, emu::fault::unplug}},
        {"81:2:overflow", {0x81, 2, 1, emu::fault::overflow}},
        {"81:0:short:10", {0x81, 0, 1, emu::fault::short_data, 10}},
        {"82:0:short:0", {0x82, 0, 1, emu::fault::short_data, 0}},
        {"03:1048576:zero-length", {0x03, 1 << 20, 1, emu::fault::zero_length}},
        {"0:3:stall", {0x00, 3, 1, emu::fault::stall}},
    };
    for (const fault_value &g : good) {
        SCOPED_TRACE(g.value);
        emu::device_spec spec;
        EXPECT_EQ(apply_fault(g.value, spec), "");
        ASSERT_EQ(spec.rules.size(), 1U);
        const emu::rule &r = spec.rules[0];
        EXPECT_EQ(r.ep, g.expected.ep);
        EXPECT_EQ(r.first, g.expected.first);
        EXPECT_EQ(r.count, 1);
        EXPECT_EQ(r.what, g.expected.what) << emu::fault_name(r.what);
        EXPECT_EQ(r.length, g.expected.length);
        EXPECT_EQ(r.delay_ms, 0);
    }
}

// A value that is not one of the forms is refused with the one line that
// lists them, and sets nothing.
TEST(fault_table, a_bad_value_is_refused_with_the_forms) {
    for (const char *bad : {"81:0:jam", "81:0:STALL", "81:0:short", "81:0:stall:5", "81:0:zero-length:0",
                            "81:0:short:16777217", "81:0:short:-1", "81:0:short:", "181:0:stall", "81::stall",
                            "81:1048577:stall", "81:0", "81:0:stall:5:5", "81:0:none", ""}) {
        SCOPED_TRACE(bad);
        emu::device_spec spec;
        EXPECT_EQ(apply_fault(bad, spec), "not EP:N:KIND (stall, hang, unplug, overflow, zero-length) or EP:N:short:LEN");
        EXPECT_TRUE(spec.rules.empty());
    }
}

// ------------------------------------------------------------ the list

// A row of the list under "## The faults" in the docs.
struct listed_fault {
    int line;
    std::string form;      // "short:LEN"
    std::string help;      // what the transfer does
    std::string gadget;    // "yes", or "no: " and why not
};

std::vector<listed_fault> docs_list() {
    std::vector<listed_fault> rows;
    for (const harness::page_row &r : harness::page_table(EMULATED_DEVICE_PAGE, "## The faults")) {
        const std::vector<std::string> &c = r.cells;
        listed_fault row{r.line, "", "", ""};
        if (c.size() == 3 && c[0].size() > 2 && c[0].front() == '`' && c[0].back() == '`') {
            row = {r.line, c[0].substr(1, c[0].size() - 2), c[1], c[2]};
        }
        rows.push_back(row);
    }
    return rows;
}

// The docs' list is the table: every kind, in its order, with its form,
// its text and what a gadget makes of it.
TEST(fault_table, the_docs_list_is_the_table) {
    const std::vector<listed_fault> rows = docs_list();
    ASSERT_EQ(rows.size(), std::size(emu::fault_kinds)) << "rows under \"## The faults\" in " << EMULATED_DEVICE_PAGE;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const emu::fault_kind &k = emu::fault_kinds[i];
        SCOPED_TRACE(std::string(EMULATED_DEVICE_PAGE) + ":" + std::to_string(rows[i].line));
        EXPECT_EQ(rows[i].form, emu::fault_form(k));
        EXPECT_EQ(rows[i].help, k.help);
        EXPECT_EQ(rows[i].gadget, k.not_a_gadgets == nullptr ? "yes" : std::string("no: ") + k.not_a_gadgets);
    }
}

// Each program's --help lists the faults it takes as the docs do, a line
// each: the form, then what the transfer does; a gadget's leaves out those
// it refuses.
TEST(fault_table, each_usage_lists_the_faults_of_the_docs) {
    const std::vector<listed_fault> rows = docs_list();
    ASSERT_FALSE(rows.empty()) << EMULATED_DEVICE_PAGE;
    struct program {
        const char *path;
        bool gadget;
    };
    for (const program &p : {program{RUN_EMULATED, false}, program{USBIP_DEVICE, false}, program{GADGET_DEVICE, true}}) {
        SCOPED_TRACE(p.path);
        const harness::program_result r = harness::run_program({p.path, "--help"});
        ASSERT_EQ(r.status, 0) << r;
        const std::vector<std::string> out = harness::lines(r.out);
        for (const listed_fault &f : rows) {
            bool shown = false;
            for (const std::string &l : out) {
                const std::string head = "  " + f.form + " ";
                const std::size_t text = l.find_first_not_of(' ', head.size());
                if (l.rfind(head, 0) == 0 && text != std::string::npos && l.substr(text) == f.help) shown = true;
            }
            const bool expected = !p.gadget || f.gadget == "yes";
            EXPECT_EQ(shown, expected) << "the line of " << f.form << " in\n" << r.out;
        }
    }
}

// A fault the docs say a gadget does not do is refused by gadget_device
// with the docs' reason, before anything is set up.
TEST(fault_table, a_gadget_refuses_what_the_docs_say_it_does_not_do) {
    int refused = 0;
    for (const listed_fault &f : docs_list()) {
        if (f.gadget.rfind("no: ", 0) != 0) continue;
        ++refused;
        std::string value = "81:0:" + f.form;
        if (const std::size_t len = value.find(":LEN"); len != std::string::npos) value.replace(len, 4, ":10");
        SCOPED_TRACE(value);
        const harness::program_result r =
            harness::run_program({GADGET_DEVICE, "--gadgetfs", "/nonexistent/gadget", "--fault", value});
        EXPECT_EQ(r.status, 64) << r;
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "gadget_device: --fault: " + f.gadget.substr(4)) << r;
    }
    if (refused == 0) GTEST_SKIP() << "every fault of " << EMULATED_DEVICE_PAGE << " is a gadget's too";
}

}  // namespace
