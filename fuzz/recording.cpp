// The recording reader: a usbmon capture (pcap or pcapng, read through
// libpcap), the checks of its records, and the replay set up from it, with
// and without a device description; then the recording played back
// exactly as recorded, URB by URB, as a program that does what the
// recorded one did.
//
// Input: the bytes of a session.pcap or session.pcapng.

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "device_spec.h"
#include "firmware.h"
#include "fuzz_input.h"
#include "replay.h"
#include "usbmon_capture.h"
#include "usbmon_session.h"

namespace {

// Plays `cap`'s records of `bus`/`device` against `model` in their order:
// each bulk submission as a URB of its length (OUT: its bytes, zeros where
// the snap length cut them), each SET_CONFIGURATION and CLEAR_FEATURE
// (ENDPOINT_HALT) as the program's own. A program doing exactly that meets
// no mismatch and leaves nothing unused, unless the model turned a step
// down (a configuration its descriptors do not have) or the recording
// unplugged the device.
void play(const usbmon::capture &cap, int bus, int device, emu::replay_model &model) {
    bool excused = false;   // a step turned down, or the device unplugged as recorded
    usbmon::choice want;
    want.bus = bus;
    want.device = device;
    for (const usbmon::urb &u : usbmon::read_session(cap.records, want).urbs) {
        if (!u.submitted) continue;
        if (u.xfer() == usbmon::bulk) {
            std::vector<std::uint8_t> out;
            emu::urb_info info;
            info.ep = u.ep();
            info.length = static_cast<int>(u.length());
            if (!u.in()) {
                out = u.data();
                out.resize(u.length(), 0);
                info.out = out.data();
            }
            const emu::urb_plan plan = model.submitted(info);
            if (plan.given && u.in()) {
                fuzz::require(plan.data.size() <= u.length(), "an IN completion larger than its URB");
            }
            if (!model.mismatch().empty()) {
                fuzz::require(excused, "a recording played as recorded mismatched", model.mismatch());
                break;
            }
            excused = excused || plan.what == emu::fault::unplug;
        } else if (u.what == usbmon::request::set_configuration) {
            excused = model.set_configuration(u.setup.value & 0xFF) == EINVAL || excused;
        } else if (u.what == usbmon::request::clear_halt) {
            model.halt_cleared(static_cast<std::uint8_t>(u.setup.index));
        }
        if (!model.mismatch().empty()) {
            fuzz::require(excused, "a recording played as recorded mismatched", model.mismatch());
            break;
        }
    }
    const std::string mismatch = model.mismatch();
    if (!mismatch.empty()) fuzz::require_message(mismatch, "the mismatch");
    const std::vector<std::string> unused = model.unused();
    fuzz::require(excused || unused.empty(), "a recording played as recorded left records unused",
                  unused.empty() ? "" : unused.front());
    for (const std::string &u : unused) fuzz::require_message(u, "an unused record");
    for (const std::string &n : model.notes()) fuzz::require_message(n, "a note");
}

void replay(const usbmon::capture &cap, const usbmon::description *desc) {
    emu::recording_load load = emu::set_up_replay(cap, desc, "session.pcap");
    if (!load.model) {
        fuzz::require_message(load.error, "why a recording cannot be replayed");
        return;
    }
    fuzz::require(load.error.empty(), "an error with a replay set up", load.error);
    fuzz::require(!load.model->descriptors().empty(), "a replay without descriptors");
    play(cap, load.node.busnum, load.node.devnum, *load.model);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const fuzz::memory_file file(data, size);
    usbmon::capture cap;
    std::string error;
    if (!usbmon::read(file.path(), cap, error)) {
        fuzz::require_message(error, "why a capture cannot be read");
        return 0;
    }
    for (const usbmon::record &r : cap.records) {
        const std::string wrong = usbmon::check(r);
        if (!wrong.empty()) fuzz::require_message(wrong, "what is wrong with a record");
        fuzz::require_message(r.text(), "a record as text");
    }
    replay(cap, nullptr);
    // Described: the first record's device, with the emulated device's
    // descriptors (a description's own are fuzzed with the description).
    if (!cap.records.empty()) {
        usbmon::description d;
        d.busnum = cap.records.front().bus;
        d.devnum = cap.records.front().device;
        d.descriptors = emu::firmware_descriptors(emu::device_spec{});
        replay(cap, &d);
    }
    return 0;
}
