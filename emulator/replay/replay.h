// A device played from a recording: a usbmon capture of a session
// (`session.pcap` or `session.pcapng`) and, if there is one, the umockdev
// description of the device (`device.umockdev`) in one folder.
//
// The replay is strict. Each URB the program submits must be the next one
// recorded on its endpoint, with the same direction, buffer length and (OUT)
// bytes; it then ends as recorded: with the recorded status, length and
// data, or never when the recording shows it cancelled (-ENOENT,
// -ECONNRESET) or not completed, so that the program's own timeout fires.
// SET_CONFIGURATION and CLEAR_FEATURE(ENDPOINT_HALT) records on endpoint 0
// are matched, in order, against the program's SETCONFIGURATION and
// CLEAR_HALT; other control transfers (enumeration, other programs' class
// or vendor requests) are skipped with a note, other devices' traffic is
// ignored. The first mismatch is kept, told to `on_mismatch`, and the device
// is unplugged from then on.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device_description.h"
#include "device_model.h"
#include "testbed.h"
#include "usbmon_capture.h"

namespace emu {

class replay_model;

struct recording_load {
    std::unique_ptr<replay_model> model;
    node_options node;          // the recorded bus and device number
    std::string error;          // why it cannot be replayed ("" when `model` is set)
};

// Loads the recording in `dir`.
recording_load load_recording(const std::string &dir);

// The replay of a capture read already, of the device `desc` describes
// (nullptr: of the first device with bulk traffic); `capture_name` names
// the capture in the error. The records are checked here.
recording_load set_up_replay(usbmon::capture cap, const usbmon::description *desc, const std::string &capture_name);

class replay_model : public device_model {
public:
    struct impl;
    explicit replay_model(std::unique_ptr<impl> p);
    ~replay_model() override;

    bytes descriptors() const override;
    bytes bos() const override;
    bus_speed speed() const override;
    bool scatter_gather() const override;
    int set_configuration(int value) override;
    bool has_endpoint(std::uint8_t ep) const override;
    urb_plan submitted(const urb_info &u) override;
    void out_taken(std::uint8_t, const std::uint8_t *, int) override {}
    bool in_packet(std::uint8_t, bytes &) override { return false; }
    void halt_cleared(std::uint8_t ep) override;

    // Called once, on the transport's thread, at the first mismatch.
    void on_mismatch(std::function<void(const std::string &)> f);

    // After the run: the first mismatch ("" if none), the records the
    // program left unused (one line each), and notes on what was skipped.
    std::string mismatch() const;
    std::vector<std::string> unused() const;
    std::vector<std::string> notes() const;

private:
    std::unique_ptr<impl> p_;
};

}  // namespace emu
