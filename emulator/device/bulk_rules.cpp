#include "bulk_rules.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace emu {

namespace {

// The rules of take_in_packets, with `store(packet, n)` putting the first n
// bytes of a packet after the `filled` ones.
template <typename Store>
int take_in(device_model &m, std::uint8_t ep, const urb_plan &plan, bool continuation, bool short_not_ok, int len,
            int &filled, Store store) {
    const fault what = plan.what;
    const int packet_size = m.packet_size();
    const int limit = what == fault::short_data && !continuation ? std::min(len, plan.length) : len;
    int status = urb_waiting;
    bytes p;
    while (status == urb_waiting && m.in_packet(ep, p)) {
        const int room = limit - filled;
        const int n = std::min(room, static_cast<int>(p.size()));
        if (n > 0) {
            store(p, n);
        }
        filled += n;
        if (static_cast<int>(p.size()) > room) {
            status = what == fault::short_data ? 0 : -EOVERFLOW;
        } else if (static_cast<int>(p.size()) < packet_size || filled == limit) {
            status = 0;
        }
    }
    // Babble comes where the data ends: in the URB that would wait for
    // more, that ends short, or that is the last of its transfer; a piece
    // of a split transfer that filled up is followed by the next. There the
    // device goes on sending past its data, as a babbling device does on the
    // bus: the URB fills to its end and its last packet does not fit; what
    // the device sent beyond is lost. (A host controller reports babble only
    // with the URB full: the room left was smaller than the packet.)
    const bool babbles = what == fault::overflow;
    if (babbles && (status == urb_waiting || (status == 0 && (filled < len || !short_not_ok)))) {
        if (filled < len) {
            const bytes fill(static_cast<std::size_t>(len - filled), babble_fill);
            store(fill, len - filled);
            filled = len;
        }
        status = -EOVERFLOW;
    }
    if (status == urb_waiting) {
        return status;
    }
    if (status == 0 && filled < len && short_not_ok) {
        status = -EREMOTEIO;
    }
    return status;
}

}  // namespace

int take_in_packets(device_model &m, std::uint8_t ep, const urb_plan &plan, bool continuation, bool short_not_ok,
                    std::uint8_t *buf, int len, int &filled) {
    return take_in(m, ep, plan, continuation, short_not_ok, len, filled, [&](const bytes &p, int n) {
        std::memcpy(buf + filled, p.data(), static_cast<std::size_t>(n));
    });
}

int take_in_packets(device_model &m, std::uint8_t ep, const urb_plan &plan, bool continuation, bool short_not_ok,
                    bytes &buf, int len, int &filled) {
    buf.resize(static_cast<std::size_t>(filled));
    return take_in(m, ep, plan, continuation, short_not_ok, len, filled,
                   [&](const bytes &p, int n) { buf.insert(buf.end(), p.begin(), p.begin() + n); });
}

int take_out(device_model &m, std::uint8_t ep, const urb_plan &plan, const std::uint8_t *data, int len, int &taken) {
    taken = len;
    if (plan.what == fault::short_data) {
        taken = std::min(taken, plan.length);
    }
    m.out_taken(ep, data, taken);
    return plan.what == fault::overflow ? -EOVERFLOW : 0;
}

}  // namespace emu
