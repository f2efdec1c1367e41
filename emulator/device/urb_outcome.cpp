#include "urb_outcome.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "bulk_rules.h"

namespace emu {

urb_outcome decide_urb(const urb_plan &plan, const urb_turn &t) {
    urb_outcome o;
    if (!t.due || plan.what == fault::hang) {
        return o;   // wait
    }
    if (plan.given) {
        o.step = urb_step::given;
        o.status = plan.status;
        o.actual = t.in ? std::min(t.len, static_cast<int>(plan.data.size())) : std::clamp(plan.actual, 0, t.len);
        return o;
    }
    const bool short_not_ok = t.in && t.short_not_ok;
    if (!t.continuation) {
        if (t.halted) {
            o.step = urb_step::end;
            o.status = -EPIPE;
            return o;
        }
        switch (plan.what) {
        case fault::stall:
            o.step = urb_step::end;
            o.status = -EPIPE;
            o.halt = true;
            return o;
        case fault::unplug:
            o.step = urb_step::unplug;
            return o;
        case fault::zero_length:
            o.step = urb_step::end;
            o.status = short_not_ok && t.len > 0 ? -EREMOTEIO : 0;
            return o;
        default:
            break;
        }
    }
    o.step = t.in ? urb_step::take_in : urb_step::take_out;
    return o;
}

namespace {

urb_end ended(int status, bool halt = false) {
    urb_end e;
    e.what = urb_end::done;
    e.status = status;
    e.halt = halt;
    return e;
}

// settle_urb with `deliver(n)` putting the first n bytes of a given plan's
// data in the buffer, `out()` the OUT data and `take_in(short_not_ok)`
// filling the IN buffer from the device's packets.
template <typename Deliver, typename Out, typename TakeIn>
urb_end settle(device_model &m, std::uint8_t ep, const urb_plan &plan, const urb_turn &t, int &filled,
               Deliver deliver, Out out, TakeIn take_in) {
    const urb_outcome o = decide_urb(plan, t);
    switch (o.step) {
    case urb_step::wait:
        return {};
    case urb_step::unplug: {
        urb_end e;
        e.what = urb_end::unplug;
        return e;
    }
    case urb_step::end:
        return ended(o.status, o.halt);
    case urb_step::given:
        if (t.in && o.actual > 0) deliver(o.actual);
        filled = o.actual;
        return ended(o.status);
    case urb_step::take_out:
        return ended(take_out(m, ep, plan, out(), t.len, filled));
    case urb_step::take_in:
        break;
    }
    const int status = take_in(t.short_not_ok);
    if (status == urb_waiting) return {};
    return ended(status);
}

}  // namespace

urb_end settle_urb(device_model &m, std::uint8_t ep, const urb_plan &plan, const urb_turn &t, std::uint8_t *buf,
                   int &filled) {
    return settle(
        m, ep, plan, t, filled,
        [&](int n) { std::memcpy(buf, plan.data.data(), static_cast<std::size_t>(n)); },
        [&]() -> const std::uint8_t * { return buf; },
        [&](bool short_not_ok) {
            return take_in_packets(m, ep, plan, t.continuation, short_not_ok, buf, t.len, filled);
        });
}

urb_end settle_urb(device_model &m, std::uint8_t ep, const urb_plan &plan, const urb_turn &t, bytes &buf,
                   int &filled) {
    return settle(
        m, ep, plan, t, filled,
        [&](int n) { buf.assign(plan.data.begin(), plan.data.begin() + n); },
        [&]() -> const std::uint8_t * { return buf.data(); },
        [&](bool short_not_ok) {
            return take_in_packets(m, ep, plan, t.continuation, short_not_ok, buf, t.len, filled);
        });
}

}  // namespace emu
