#include "usbip.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <set>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "clock.h"
#include "device_spec.h"
#include "hex_text.h"
#include "urb_outcome.h"

namespace emu {

namespace {

// Kernel URB flags that mean the same as the usbfs ones the model is told.
constexpr std::uint32_t urb_short_not_ok = 0x0001;
constexpr std::uint32_t urb_zero_packet = 0x0040;

std::uint32_t get_be32(const std::uint8_t *p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

void put_be32(std::uint8_t *p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// One USBIP_CMD_SUBMIT or USBIP_CMD_UNLINK as received.
struct command {
    std::uint32_t code = 0;
    std::uint32_t seqnum = 0;
    std::uint32_t direction = 0;
    std::uint32_t ep = 0;           // endpoint number, without the direction bit
    std::uint32_t flags = 0;        // CMD_SUBMIT: transfer flags; CMD_UNLINK: the seqnum to unlink
    int length = 0;                 // transfer buffer length
    std::uint8_t setup[8] = {};
    bytes out;                      // OUT data
};

// One bulk URB not yet answered.
struct urb {
    std::uint32_t seqnum = 0;
    std::uint8_t ep = 0;            // address, direction bit included
    bool in = false;
    int len = 0;
    std::uint32_t flags = 0;
    bytes data;                     // OUT: the bytes sent; IN: the buffer
    int filled = 0;
    urb_plan plan;
    std::int64_t ready_at = 0;
};

// A control request's answer: a status and, for IN, data.
struct control_answer {
    int status = 0;
    bytes data;
};

control_answer stall() { return {-EPIPE, {}}; }

class server {
public:
    server(device_model &m, int fd, const usbip_options &opt) : m_(m), fd_(fd), opt_(opt), desc_(m.descriptors()) {}

    usbip_end run(std::string *error);

private:
    void log(const std::string &line) const {
        if (opt_.log) {
            char t[32];
            std::snprintf(t, sizeof t, "%.3f ", static_cast<double>(now_ns() - start_) / 1e9);
            opt_.log(t + line);
        }
    }
    bool send_all(const std::uint8_t *p, std::size_t n);
    bool send_ret_submit(std::uint32_t seqnum, std::uint8_t ep, int status, const std::uint8_t *data, int actual);
    bool send_ret_unlink(std::uint32_t seqnum, int status);
    bool handle(const command &c);
    bool control(const command &c);
    control_answer standard_request(const std::uint8_t *setup);
    bool submit_bulk(const command &c);
    bool unlink(const command &c);
    bool pump();
    void unplug();
    int poll_timeout_ms() const;
    bytes descriptor(int type, int index) const;
    bool config_exists(int value) const;

    device_model &m_;
    int fd_;
    const usbip_options &opt_;
    bytes desc_;
    std::int64_t start_ = now_ns();
    std::list<urb> pending_;          // in submission order over all endpoints
    std::set<std::uint8_t> halted_;
    std::map<std::uint8_t, int> transfers_;
    int transfers_all_ = 0;
    bool configured_ = false;         // the kernel's SET_CONFIGURATION came
    int config_ = 0;
    bool gone_ = false;
    bool failed_ = false;
    bool stopped_ = false;            // stop_fd became readable while sending
    bool closed_ = false;             // the kernel closed the connection while an answer was sent
    std::string why_;
};

// Sends all of `p`, waiting for room as long as it takes: a kernel side
// that does not read holds the answer back, but the stop descriptor is
// watched all the while.
bool server::send_all(const std::uint8_t *p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = send(fd_, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd fds[2] = {{fd_, POLLOUT, 0}, {opt_.stop_fd, POLLIN, 0}};
            if (poll(fds, opt_.stop_fd >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) {
                why_ = std::string("poll: ") + std::strerror(errno);
                failed_ = true;
                return false;
            }
            if (opt_.stop_fd >= 0 && (fds[1].revents & (POLLIN | POLLHUP)) != 0) {
                stopped_ = true;
                return false;
            }
            continue;
        }
        if (w < 0 && (errno == EPIPE || errno == ECONNRESET)) {
            closed_ = true;   // the kernel let go while an answer was due
            return false;
        }
        if (w <= 0) {
            why_ = std::string("send: ") + std::strerror(errno);
            failed_ = true;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool server::send_ret_submit(std::uint32_t seqnum, std::uint8_t ep, int status, const std::uint8_t *data,
                             int actual) {
    const bool in = (ep & 0x80) != 0;
    const std::size_t n = in ? static_cast<std::size_t>(actual) : 0;
    bytes msg(usbip::header_len + n, 0);
    put_be32(&msg[0], usbip::ret_submit);
    put_be32(&msg[4], seqnum);
    // devid, direction and ep are 0 in an answer.
    put_be32(&msg[20], static_cast<std::uint32_t>(status));
    put_be32(&msg[24], static_cast<std::uint32_t>(actual));
    if (n > 0) std::memcpy(&msg[usbip::header_len], data, n);
    char line[128];
    std::snprintf(line, sizeof line, "RET_SUBMIT seq=%u ep=0x%02x status=%d actual=%d", seqnum, ep, status, actual);
    log(line + (n > 0 ? " data=" + common::hex_text(data, n) : std::string()));
    return send_all(msg.data(), msg.size());
}

bool server::send_ret_unlink(std::uint32_t seqnum, int status) {
    std::uint8_t msg[usbip::header_len] = {};
    put_be32(&msg[0], usbip::ret_unlink);
    put_be32(&msg[4], seqnum);
    put_be32(&msg[20], static_cast<std::uint32_t>(status));
    char line[96];
    std::snprintf(line, sizeof line, "RET_UNLINK seq=%u status=%d", seqnum, status);
    log(line);
    return send_all(msg, sizeof msg);
}

// The descriptor of `type` (1: device, 2: configuration, 15: BOS) and
// `index`, empty if the device has none.
bytes server::descriptor(int type, int index) const {
    if (desc_.size() < 18) return {};
    if (type == 1) return bytes(desc_.begin(), desc_.begin() + 18);
    if (type == 15) return index == 0 ? m_.bos() : bytes();
    if (type != 2) return {};
    std::size_t at = 18;
    for (int i = 0; at + 4 <= desc_.size(); ++i) {
        const std::size_t total = static_cast<std::size_t>(desc_[at + 2] | desc_[at + 3] << 8);
        if (total < 9 || at + total > desc_.size()) return {};
        if (i == index) return bytes(desc_.begin() + static_cast<long>(at), desc_.begin() + static_cast<long>(at + total));
        at += total;
    }
    return {};
}

bool server::config_exists(int value) const {
    for (int i = 0;; ++i) {
        const bytes c = descriptor(2, i);
        if (c.empty()) return false;
        if (c[5] == value) return true;
    }
}

control_answer server::standard_request(const std::uint8_t *s) {
    const std::uint8_t type = s[0], request = s[1];
    const int value = s[2] | s[3] << 8, index = s[4] | s[5] << 8;
    const auto ep = static_cast<std::uint8_t>(index);
    switch (type << 8 | request) {
    case 0x8006: {   // GET_DESCRIPTOR
        bytes d = descriptor(value >> 8, value & 0xFF);
        if (d.empty()) return stall();   // strings, qualifier: none; BOS only at SuperSpeed
        return {0, d};
    }
    case 0x0009:   // SET_CONFIGURATION
        if (value != 0 && !config_exists(value)) return stall();
        if (configured_ && m_.set_configuration(value) != 0) return stall();
        configured_ = true;
        config_ = value;
        halted_.clear();
        return {};
    case 0x8008:   // GET_CONFIGURATION
        return {0, {static_cast<std::uint8_t>(config_)}};
    case 0x010B:   // SET_INTERFACE: interface 0 has only its setting 0
        if (config_ == 0 || index != 0 || value != 0) return stall();
        halted_.clear();
        return {};
    case 0x810A:   // GET_INTERFACE
        if (config_ == 0 || index != 0) return stall();
        return {0, {0}};
    case 0x0005:   // SET_ADDRESS (vhci answers it itself; harmless if it comes)
        return {};
    case 0x0030:   // SET_SEL and
    case 0x0031:   // SET_ISOCH_DELAY, which a USB 3 device takes (no LPM, no isochronous endpoints)
        if (!facts_of(m_.speed()).usb3) return stall();
        return {};
    case 0x8000:   // GET_STATUS: device (bus-powered, no remote wake-up)
        return {0, {0, 0}};
    case 0x8100:   // interface
        if (config_ == 0 || index != 0) return stall();
        return {0, {0, 0}};
    case 0x8200:   // endpoint: its halt
        if (!m_.has_endpoint(ep)) return stall();
        return {0, {static_cast<std::uint8_t>(halted_.count(ep)), 0}};
    case 0x0201:   // CLEAR_FEATURE(ENDPOINT_HALT)
        if (value != 0 || !m_.has_endpoint(ep)) return stall();
        halted_.erase(ep);
        m_.halt_cleared(ep);
        return {};
    case 0x0203:   // SET_FEATURE(ENDPOINT_HALT)
        if (value != 0 || !m_.has_endpoint(ep)) return stall();
        halted_.insert(ep);
        return {};
    default:
        return stall();
    }
}

// A control URB, already checked to agree with its setup packet (its
// length is wLength; a data stage goes the way the request says): the
// answer carries at most wLength bytes, and data only on an IN URB.
bool server::control(const command &c) {
    control_answer a = standard_request(c.setup);
    const bool in = c.direction == usbip::dir_in;
    int actual = 0;
    if (a.status == 0) {
        actual = in ? std::min(static_cast<int>(a.data.size()), c.length) : c.length;
    }
    return send_ret_submit(c.seqnum, in ? 0x80 : 0x00, a.status, a.data.data(), actual);
}

bool server::submit_bulk(const command &c) {
    urb u;
    u.seqnum = c.seqnum;
    u.in = c.direction == usbip::dir_in;
    u.ep = static_cast<std::uint8_t>(c.ep | (u.in ? 0x80 : 0));
    u.len = std::max(c.length, 0);
    u.flags = c.flags & (urb_short_not_ok | urb_zero_packet);
    if (!m_.has_endpoint(u.ep)) return send_ret_submit(u.seqnum, u.ep, -EPIPE, nullptr, 0);
    if (!u.in) u.data = c.out;   // an IN buffer grows as its data comes
    urb_info info;
    info.ep = u.ep;
    info.length = u.len;
    info.flags = u.flags;   // the same bits as usbfs's SHORT_NOT_OK and ZERO_PACKET
    info.transfer = transfers_[u.ep]++;
    info.nth_all = transfers_all_++;
    info.out = u.in ? nullptr : u.data.data();
    info.t_ns = now_ns();
    u.plan = m_.submitted(info);
    if (u.plan.delay_ms > 0) u.ready_at = info.t_ns + static_cast<std::int64_t>(u.plan.delay_ms) * 1000000LL;
    pending_.push_back(std::move(u));
    return true;
}

bool server::unlink(const command &c) {
    const auto it = std::find_if(pending_.begin(), pending_.end(), [&](const urb &u) { return u.seqnum == c.flags; });
    const bool was_pending = it != pending_.end();
    if (was_pending) pending_.erase(it);
    return send_ret_unlink(c.seqnum, was_pending ? -ECONNRESET : 0);
}

void server::unplug() {
    if (gone_) return;
    gone_ = true;
    log("unplugged: the port is detached");
    if (opt_.unplug) opt_.unplug();
}

// Answers every URB whose outcome is due, in submission order per endpoint.
bool server::pump() {
    const std::int64_t now = now_ns();
    std::set<std::uint8_t> blocked;
    for (auto it = pending_.begin(); it != pending_.end() && !gone_;) {
        urb &u = *it;
        if (blocked.count(u.ep) != 0) {
            ++it;
            continue;
        }
        // How it ends is the rule both transports share (urb_outcome.h).
        urb_turn turn;
        turn.in = u.in;
        turn.len = u.len;
        turn.short_not_ok = (u.flags & urb_short_not_ok) != 0;
        turn.due = u.ready_at <= now;
        turn.halted = halted_.count(u.ep) != 0;
        if (turn.due) u.ready_at = 0;
        const urb_end end = settle_urb(m_, u.ep, u.plan, turn, u.data, u.filled);
        if (end.what == urb_end::wait) {
            blocked.insert(u.ep);   // not due, hung, or waiting for data (partly filled)
            ++it;
            continue;
        }
        if (end.what == urb_end::unplug) {
            unplug();
            break;
        }
        if (end.halt) halted_.insert(u.ep);
        const int status = end.status;
        const urb done = std::move(u);
        it = pending_.erase(it);
        if (!send_ret_submit(done.seqnum, done.ep, status, done.data.data(), done.filled)) return false;
    }
    return true;
}

int server::poll_timeout_ms() const {
    std::int64_t next = INT64_MAX;
    for (const urb &u : pending_) {
        if (u.plan.what != fault::hang && u.ready_at > 0) next = std::min(next, u.ready_at);
    }
    if (next == INT64_MAX || gone_) return -1;
    const std::int64_t ms = (next - now_ns() + 999999) / 1000000;
    return static_cast<int>(std::clamp<std::int64_t>(ms, 0, INT_MAX));
}

bool server::handle(const command &c) {
    char line[160];
    if (c.code == usbip::cmd_unlink) {
        std::snprintf(line, sizeof line, "CMD_UNLINK seq=%u unlink=%u", c.seqnum, c.flags);
        log(line);
        return unlink(c);
    }
    const bool in = c.direction == usbip::dir_in;
    std::snprintf(line, sizeof line, "CMD_SUBMIT seq=%u ep=0x%02x %s len=%d flags=0x%x", c.seqnum,
                  c.ep | (in ? 0x80u : 0u), in ? "IN" : "OUT", c.length, c.flags);
    std::string text = line;
    if (c.ep == 0) text += " setup=" + common::hex_text(c.setup, 8);
    if (!c.out.empty()) text += " data=" + common::hex_text(c.out.data(), c.out.size());
    log(text);
    if (gone_) return true;   // nobody answers any more
    if (c.ep == 0) return control(c);
    return submit_bulk(c) && pump();
}

// Why the header `h` is not a command a host sends ("" if it is one): not
// USB/IP, isochronous, a bulk buffer longer than any the device's programs
// can submit (max_transfer_len), a control URB whose length is not its
// wLength or whose direction is not its data stage's (a zero-length request
// has none: either direction will do).
std::string malformed(const std::uint8_t *h) {
    const std::uint32_t code = get_be32(h), seqnum = get_be32(h + 4);
    char why[160];
    if (code != usbip::cmd_submit && code != usbip::cmd_unlink) {
        std::snprintf(why, sizeof why, "not a USB/IP command: 0x%08x", code);
        return why;
    }
    if (code == usbip::cmd_unlink) return "";
    const std::uint32_t direction = get_be32(h + 12), ep = get_be32(h + 16), length = get_be32(h + 24);
    const auto packets = static_cast<std::int32_t>(get_be32(h + 32));
    const char *what = nullptr;
    if (ep > 15 || direction > 1) {
        what = "no such endpoint or direction";
    } else if (packets > 0) {
        what = "isochronous";
    } else if (ep != 0 && length > usbip::max_transfer_len) {
        what = "a buffer longer than 16 MiB";
    } else if (ep == 0 && length != static_cast<std::uint32_t>(h[46] | h[47] << 8)) {
        what = "a control buffer that is not the request's wLength";
    } else if (ep == 0 && length > 0 && direction != ((h[40] & 0x80) != 0 ? usbip::dir_in : usbip::dir_out)) {
        what = "a control URB against its request's direction";
    }
    if (what == nullptr) return "";
    std::snprintf(why, sizeof why, "malformed CMD_SUBMIT seq=%u (ep %u %s, length %u): %s", seqnum, ep,
                  direction == usbip::dir_in ? "IN" : "OUT", length, what);
    return why;
}

usbip_end server::run(std::string *error) {
    bytes in;
    auto end_with = [&](usbip_end end, const std::string &why) {
        if (error != nullptr) *error = why;
        log((end == usbip_end::cut_short ? "cut short: " : end == usbip_end::malformed ? "malformed: " : "failed: ") +
            why);
        return end;
    };
    auto stopped = [&] {
        log("stopped");
        return usbip_end::stopped;
    };
    auto closed = [&] {
        log("connection closed");
        return usbip_end::closed;
    };
    auto fail = [&](const std::string &why) {
        return stopped_ ? stopped() : closed_ ? closed() : end_with(usbip_end::failed, why);
    };
    for (;;) {
        if (!pump()) return fail(why_);
        pollfd fds[2] = {{fd_, POLLIN, 0}, {opt_.stop_fd, POLLIN, 0}};
        const int r = poll(fds, opt_.stop_fd >= 0 ? 2 : 1, poll_timeout_ms());
        if (r < 0 && errno != EINTR) return fail(std::string("poll: ") + std::strerror(errno));
        if (r <= 0) continue;
        if (opt_.stop_fd >= 0 && (fds[1].revents & (POLLIN | POLLHUP)) != 0) return stopped();
        if (opt_.stop_fd >= 0 && (fds[1].revents & POLLNVAL) != 0) return fail("the stop descriptor is not open");
        if ((fds[0].revents & POLLNVAL) != 0) return fail("the socket is not open");
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        std::uint8_t buf[65536];
        const ssize_t n = read(fd_, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0 && errno != ECONNRESET) return fail(std::string("read: ") + std::strerror(errno));
        if (n <= 0 && in.size() < usbip::header_len && !in.empty()) {
            return end_with(usbip_end::cut_short, "the connection ended " + std::to_string(in.size()) + " bytes into a " +
                                                      std::to_string(usbip::header_len) + "-byte header");
        }
        if (n <= 0 && !in.empty()) {
            const std::size_t want = get_be32(&in[24]);
            return end_with(usbip_end::cut_short, "the connection ended with " +
                                                      std::to_string(in.size() - usbip::header_len) + " of the " +
                                                      std::to_string(want) + " bytes of data of CMD_SUBMIT seq=" +
                                                      std::to_string(get_be32(&in[4])));
        }
        if (n <= 0) return closed();
        in.insert(in.end(), buf, buf + n);
        // Every whole message received so far; a header is judged as soon
        // as it is whole, before its data is waited for.
        std::size_t at = 0;
        while (in.size() - at >= usbip::header_len) {
            const std::uint8_t *h = &in[at];
            if (const std::string why = malformed(h); !why.empty()) return end_with(usbip_end::malformed, why);
            command c;
            c.code = get_be32(h);
            c.seqnum = get_be32(h + 4);
            c.direction = get_be32(h + 12);
            c.ep = get_be32(h + 16);
            c.flags = get_be32(h + 20);
            c.length = static_cast<int>(get_be32(h + 24));
            std::memcpy(c.setup, h + 40, 8);
            const std::size_t data =
                c.code == usbip::cmd_submit && c.direction == usbip::dir_out ? static_cast<std::size_t>(c.length) : 0;
            if (in.size() - at < usbip::header_len + data) break;
            c.out.assign(h + usbip::header_len, h + usbip::header_len + data);
            at += usbip::header_len + data;
            if (!handle(c)) return fail(why_);
        }
        in.erase(in.begin(), in.begin() + static_cast<long>(at));
    }
}

}  // namespace

usbip_end serve_usbip(device_model &model, int fd, const usbip_options &opt, std::string *error) {
    server s(model, fd, opt);
    return s.run(error);
}

}  // namespace emu
