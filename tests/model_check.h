// The kernel's usbmon capture of a run of the tool beside the recording our
// usbfs model (emulator/usbfs/) makes of the same run against the same
// device model: they must agree URB by URB, in the order of submissions
// and completions, with the same endpoint, direction, buffer length,
// status, actual length and data.
//
// What differs between the two by their nature (ids, times, numbers, what
// the kernel does around the run) is listed in one table, `by_nature`, each
// entry with its reason; the comparison sees the records only through it.
// Any other difference is one of the model.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "device_spec.h"
#include "usbmon_capture.h"
#include "usbmon_session.h"

namespace model_check {

enum class side { kernel, model };

// One usbmon record of the device, as the comparison sees it.
struct step {
    char type = 'S';             // 'S', 'C' or 'E'
    std::uint8_t xfer = 0;       // usbmon::transfer_type
    std::uint8_t ep = 0;         // direction bit included
    int urb = -1;                // the URB's number on its side, in the order of submissions
    std::uint64_t id = 0;        // usbmon's URB id
    std::int64_t t_ns = 0;
    int bus = 0, device = 0;
    bool in_run = true;          // between the start and the end of the tool
    std::uint32_t flags = 0;     // the URB's transfer flags
    std::int32_t status = 0;
    std::uint32_t len = 0;       // buffer length (S), actual length (C)
    bool has_setup = false;
    std::array<std::uint8_t, 8> setup{};
    emu::bytes data;             // OUT data with an S, IN data with a C

    // "C bulk 0x82 urb 3 status -32 len 0", with the setup and the data
    // (long data shortened: its length and first bytes).
    std::string text() const;
};

// A difference in the nature of the two: what it is, why it is no fault of
// the model, and how it is set aside: `level` makes a step of either side
// alike in that respect, `drop` leaves a step out (nullptr: neither).
struct nature {
    const char *what;
    const char *why;
    void (*level)(step &s);
    bool (*drop)(const step &s, side from);
};
const std::vector<nature> &by_nature();

// The records of one device as the session reader reads them (bus 0 /
// device 0: the device its rule chooses), each URB numbered in the order of
// its submission (an 'E' ends its 'S'); `in_run` set for the records in
// [from_ns, to_ns].
struct selection {
    int bus = 0;
    int device = 0;
    std::int64_t from_ns = std::numeric_limits<std::int64_t>::min();
    std::int64_t to_ns = std::numeric_limits<std::int64_t>::max();
};
std::vector<step> steps(const std::vector<usbmon::record> &records, const selection &sel);

// Both sides through `by_nature`, then compared step by step: "" when they
// agree, else the first difference with the steps around it.
std::string compare(std::vector<step> kernel, std::vector<step> model);

}  // namespace model_check
