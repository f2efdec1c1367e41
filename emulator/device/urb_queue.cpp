#include "urb_queue.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "urb_outcome.h"

namespace emu {

const queued_urb &urb_queue::submit(device_model &m, urb_request r) {
    queued_urb u;
    static_cast<urb_request &>(u) = std::move(r);
    u.in = (u.ep & 0x80) != 0;

    urb_info info;
    info.ep = u.ep;
    info.length = u.len;
    info.flags = u.flags;
    info.out = u.in ? nullptr : u.grows ? u.data.data() : u.buf;
    info.t_ns = u.t_ns;
    // A later piece of a read still being submitted takes after its first URB.
    const auto split = split_reads_ ? open_split_.find(u.ep) : open_split_.end();
    const bool piece = u.continuation && split != open_split_.end();
    split_start first;
    if (piece) first = split->second;
    info.continuation = piece;
    if (piece) {
        u.transfer = first.transfer;
        u.transfer_id = first.transfer_id;
        info.transfer = first.transfer;
        info.nth_all = -1;
    } else {
        u.transfer = transfers_[u.ep]++;
        u.transfer_id = next_transfer_id_++;
        info.transfer = u.transfer;
        info.nth_all = transfers_all_++;
    }
    u.plan = m.submitted(info);
    if (piece && !u.plan.given && u.plan.what == fault::none) {
        // The piece goes as its transfer's first URB was planned.
        u.plan.what = first.what;
        u.plan.length = first.length;
    }
    // A hang is never due; a delay makes the outcome due that much later.
    if (u.plan.what == fault::hang) {
        u.ready_at = never;
    } else if (u.plan.delay_ms > 0) {
        u.ready_at = u.t_ns + static_cast<std::int64_t>(u.plan.delay_ms) * 1000000LL;
    }
    if (split_reads_) {
        // Every piece of a split read but its last is flagged SHORT_NOT_OK.
        if (u.in && u.short_not_ok) {
            if (!piece) open_split_[u.ep] = {u.source, u.transfer, u.transfer_id, u.plan.what, u.plan.length};
        } else {
            open_split_.erase(u.ep);
        }
    }
    pending_.push_back(std::move(u));
    return pending_.back();
}

urb_queue::pumped urb_queue::pump(device_model &m, std::int64_t now, const ended_fn &ended) {
    std::set<std::uint8_t> blocked;
    for (auto it = pending_.begin(); it != pending_.end() && !gone_;) {
        queued_urb &u = *it;
        if (blocked.count(u.ep) != 0) {
            ++it;
            continue;
        }
        // A read split into several URBs waits until its last piece is submitted.
        const auto split = open_split_.find(u.ep);
        if (split != open_split_.end() && split->second.transfer_id == u.transfer_id) {
            blocked.insert(u.ep);
            ++it;
            continue;
        }
        urb_turn turn;
        turn.in = u.in;
        turn.len = u.len;
        turn.short_not_ok = u.short_not_ok;
        turn.continuation = u.continuation;
        turn.due = u.ready_at <= now;
        turn.halted = halted(u.ep);
        if (turn.due) {
            // From now on it waits only for data, which a submission or a
            // reap brings, not for a time (a waker would spin on a past one).
            u.ready_at = 0;
        }
        const urb_end end = u.grows ? settle_urb(m, u.ep, u.plan, turn, u.data, u.filled)
                                    : settle_urb(m, u.ep, u.plan, turn, u.buf, u.filled);
        if (end.what == urb_end::wait) {
            blocked.insert(u.ep);   // not due, hung, or waiting for data (partly filled)
            ++it;
            continue;
        }
        if (end.what == urb_end::unplug) return pumped::unplugged;
        if (end.halt) halt(u.ep);
        queued_urb done = std::move(u);
        it = pending_.erase(it);
        if (!ended(done, end.status)) return pumped::stopped;
        if (end.status >= 0) continue;
        // A failed piece takes the rest of its transfer with it.
        for (auto v = pending_.begin(); v != pending_.end();) {
            if (v->transfer_id != done.transfer_id) {
                ++v;
                continue;
            }
            queued_urb rest = std::move(*v);
            const bool at_it = v == it;
            v = pending_.erase(v);
            if (at_it) it = v;
            if (!ended(rest, -ECONNRESET)) return pumped::stopped;
        }
    }
    return pumped::ran;
}

std::int64_t urb_queue::next_due() const {
    std::int64_t next = never;
    if (gone_) return next;
    for (const queued_urb &u : pending_) {
        if (u.ready_at > 0) next = std::min(next, u.ready_at);
    }
    return next;
}

std::optional<queued_urb> urb_queue::remove(std::uint64_t key) {
    const auto it = std::find_if(pending_.begin(), pending_.end(), [key](const queued_urb &u) { return u.key == key; });
    if (it == pending_.end()) return std::nullopt;
    queued_urb u = std::move(*it);
    pending_.erase(it);
    return u;
}

std::vector<queued_urb> urb_queue::remove_source(int source) {
    std::erase_if(open_split_, [source](const auto &s) { return s.second.source == source; });
    std::vector<queued_urb> out;
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->source == source) {
            out.push_back(std::move(*it));
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

std::vector<queued_urb> urb_queue::remove_all() {
    std::vector<queued_urb> out;
    for (queued_urb &u : pending_) out.push_back(std::move(u));
    pending_.clear();
    return out;
}

}  // namespace emu
