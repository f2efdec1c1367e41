// The speeds the device's tests run it at, with what the tests expect of
// each: written here, apart from the device's own speed table, so that a
// test holds the device to the USB figures rather than to itself.
#pragma once

#include "device_spec.h"

namespace speeds_under_test {

struct speed_row {
    emu::bus_speed speed;
    const char *name;
    int packet;  // the bulk endpoints' packet size
};

constexpr speed_row rows[] = {
    {emu::bus_speed::full, "full", 64}, {emu::bus_speed::high, "high", 512}, {emu::bus_speed::super, "super", 1024}};

}  // namespace speeds_under_test
