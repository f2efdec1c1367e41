/*
 * Plays USB devices for libusb on a umockdev test bed and logs what passes. testbed::add() lays
 * out a device's sysfs entries and a node whose ioctls reach on_ioctl(). A SUBMITURB becomes a
 * urb_rec in the device's pending queue, pump() completes it when its outcome is due and moves it
 * to done, and a reap hands it back and frees it. Commands written to 0x03 queue replies for 0x82
 * and switch the stream on 0x81. Ioctl handlers and the waker thread, which pumps when a delay
 * runs out, share this state under one mutex.
 */
#include "emulator.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <umockdev.h>

namespace emu {

// Monotonic, so log times and the ready_at deadlines compare with each other and do not jump when
// the wall clock is set.
std::int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

const char *fault_name(fault f) {
    switch (f) {
    case fault::none: return "none";
    case fault::stall: return "stall";
    case fault::hang: return "hang";
    case fault::unplug: return "unplug";
    case fault::overflow: return "overflow";
    case fault::short_data: return "short";
    case fault::zero_length: return "zero-length";
    }
    return "?";
}

const char *op_name(op o) {
    switch (o) {
    case op::set_config: return "SETCONFIGURATION";
    case op::claim: return "CLAIMINTERFACE";
    case op::release: return "RELEASEINTERFACE";
    case op::clear_halt: return "CLEAR_HALT";
    case op::reset_ep: return "RESETEP";
    case op::submit: return "SUBMIT";
    case op::complete: return "COMPLETE";
    case op::reap: return "REAP";
    case op::discard: return "DISCARD";
    case op::open: return "OPEN";
    case op::unplug: return "UNPLUG";
    case op::other: return "OTHER";
    }
    return "?";
}

std::string wire_event::text() const {
    char head[160];
    std::snprintf(head, sizeof head, "%14.3f ms dev%d %-16s ep=%02x len=%-5d status=%-4d value=%d xfer=%d",
                  static_cast<double>(t_ns) / 1e6, device, op_name(what), ep, length, status, value,
                  transfer);
    std::string s = head;
    if (!data.empty()) {
        s += " data=";
        const std::size_t shown = std::min<std::size_t>(data.size(), 16);
        for (std::size_t i = 0; i < shown; ++i) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%02x", data[i]);
            s += hex;
        }
        if (shown < data.size()) {
            s += "...";
        }
    }
    return s;
}

static void put_le32(bytes &b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        if (at + static_cast<std::size_t>(i) < b.size()) {
            b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
        }
    }
}

// The reply repeats the low byte of its command: 0x6BB6B673 gives 0xACCE5573.
std::uint32_t reply_word(std::uint32_t command) { return 0xACCE5500u | (command & 0xFFu); }

// Byte 8 onwards states frame_body_len, whatever length the body that follows has. The other bytes
// after the magic, the count and the type are filler. A len of 0 or less gives an empty packet,
// and a small one cuts the fields off at the end.
bytes frame_header(std::uint32_t cnt, std::uint8_t type, int len) {
    bytes h(static_cast<std::size_t>(std::max(len, 0)));
    const std::uint8_t magic[4] = {0x1B, 0xB1, 0xB1, 0x1B};
    for (std::size_t i = 0; i < h.size(); ++i) {
        h[i] = i < 4 ? magic[i] : static_cast<std::uint8_t>(i < 28 ? 0xA0 + i : 0xEE);
    }
    put_le32(h, 4, cnt);
    put_le32(h, 8, static_cast<std::uint32_t>(frame_body_len));
    if (h.size() > 12) {
        h[12] = type;
    }
    return h;
}

bytes frame_body(std::uint32_t cnt, int len) {
    // A bright round patch on a darker ramp, shifted a little from frame to
    // frame, on a 196-pixel-wide raster of 8-bit samples.
    bytes b(static_cast<std::size_t>(std::max(len, 0)));
    const int width = 196;
    const int cx = 98 + static_cast<int>(cnt % 7), cy = 98;
    for (std::size_t i = 0; i < b.size(); ++i) {
        const int x = static_cast<int>(i) % width, y = static_cast<int>(i) / width;
        const int d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
        const int v = d2 < 60 * 60 ? 200 - d2 / 40 : 30 + x / 4;
        b[i] = static_cast<std::uint8_t>(v);
    }
    return b;
}

namespace {

// A 38,428-byte body gives 75 packets of 512 and one of 28; 1024 bytes give 512, 512 and 0; no
// data gives a single empty packet. The last packet is thus below max_packet, which is what ends a
// read in pump().
std::vector<bytes> packets_of(const bytes &data) {
    std::vector<bytes> out;
    std::size_t at = 0;
    while (data.size() - at >= static_cast<std::size_t>(max_packet)) {
        out.emplace_back(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at) + max_packet);
        at += max_packet;
    }
    // The last packet is short; a multiple of the packet size ends with a
    // zero-length packet.
    out.emplace_back(data.begin() + static_cast<long>(at), data.end());
    return out;
}

// Random mode. Each choice comes from a generator of its own, drawn from the
// seed and from what is chosen (which transfer of which endpoint, which
// reply, which frame), so that a seed replays the same run for the same
// sequence of transfers, whatever the timing of anything else.
enum class draw : std::uint64_t { transfer = 1, reply = 2, frame = 3 };

// `key` is the endpoint for transfers and 0 for replies and frames; `n` is the running number.
// `what` keeps transfer 3 and reply 3 of one seed apart.
std::mt19937_64 generator(std::uint64_t seed, draw what, std::uint64_t key, std::uint64_t n) {
    // splitmix64 over the seed and the choice, so that neighbouring seeds
    // and keys give unrelated generators.
    std::uint64_t x = seed;
    for (std::uint64_t v : {static_cast<std::uint64_t>(what), key, n}) {
        x += 0x9E3779B97F4A7C15ULL + v;
        x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
        x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
        x ^= x >> 31;
    }
    return std::mt19937_64(x);
}

// Both ends are included, and lo must not exceed hi. Each call advances g, so adding or reordering
// calls changes the runs that existing seeds give.
int pick(std::mt19937_64 &g, int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(g); }

// Per mille.
bool chance(std::mt19937_64 &g, int per_mille) { return pick(g, 0, 999) < per_mille; }

bytes config_descriptor(int value) {
    bytes d = {9, 2, 39, 0, 1, static_cast<std::uint8_t>(value), 0, 0x80, 50,
               9, 4, 0, 0, 3, 0xFF, 0, 0, 0};
    for (std::uint8_t ep : {std::uint8_t{0x03}, std::uint8_t{0x82}, std::uint8_t{0x81}}) {
        const bytes e = {7, 5, ep, 2, 0x00, 0x02, 0};
        d.insert(d.end(), e.begin(), e.end());
    }
    return d;
}

// The device descriptor is followed by one block per configuration, 57 bytes in all with one and
// 96 with two. Ids go low byte first: vendor 0x833C is stored as 3C 83.
bytes descriptors(const device_spec &s) {
    const std::uint8_t nconf = s.has_config_2 ? 2 : 1;
    bytes d = {18, 1, 0x00, 0x02, 0, 0, 0, 64,
               static_cast<std::uint8_t>(s.vendor), static_cast<std::uint8_t>(s.vendor >> 8),
               static_cast<std::uint8_t>(s.product), static_cast<std::uint8_t>(s.product >> 8),
               0x00, 0x01, 0, 0, 0, nconf};
    for (int c = 1; c <= nconf; ++c) {
        const bytes cd = config_descriptor(c);
        d.insert(d.end(), cd.begin(), cd.end());
    }
    return d;
}

// Made on submission and owned through raw pointers by one of device_state's queues: pending, then
// done once complete() has run. Reaping deletes it and drops the references to urb and buf; the
// testbed's destructor does so for the rest.
struct urb_rec {
    UMockdevIoctlData *urb = nullptr;   // the client's usbdevfs_urb
    UMockdevIoctlData *buf = nullptr;   // its buffer
    gulong addr = 0;                    // the client's address of the urb
    std::uint8_t ep = 0;
    bool in = false;
    int len = 0;
    unsigned flags = 0;
    int transfer = 0;                   // per-endpoint transfer number
    int transfer_id = 0;                // unique over the device, shared by split URBs
    fault what = fault::none;
    int fault_len = 0;
    // Monotonic time before which nothing happens; 0 means no delay, or one that pump() has seen
    // run out.
    std::int64_t ready_at = 0;
    int filled = 0;
    int status = 0;
    bool done = false;
};

}  // namespace

// Once the device is in impl::devices, bed->mu guards the members that change. The object is held
// by unique_ptr, so its address, which the ioctl handler keeps, stays put while the vector grows.
struct device_state {
    testbed::impl *bed = nullptr;
    int index = 0;
    device_spec spec;
    std::string node;     // /dev/bus/usb/001/00N
    std::string sysfs;
    UMockdevIoctlBase *handler = nullptr;
    int fifo = -1;
    // True while the FIFO is drained and so polls writable. update_wake() brings it into line with
    // whether done holds a URB.
    bool wake_set = false;

    int config = 1;
    bool gone = false;
    bool streaming = false;
    std::uint32_t next_cnt = 1;
    std::set<std::uint8_t> halted;
    std::deque<bytes> replies;
    std::deque<bytes> stream;
    std::deque<urb_rec *> pending;
    std::deque<urb_rec *> done;
    std::map<std::uint8_t, int> transfers;
    std::map<std::uint8_t, urb_rec *> open_split;   // ep -> first URB of a transfer still being submitted
    int transfers_all = 0;
    int next_transfer_id = 0;
    std::mt19937_64 rng;
    // Random mode: the transfer (counted over all endpoints) that unplugs
    // the device, -1 for none; and how many replies and frames were made.
    int unplug_at = -1;
    int replies_made = 0;
    int frames_made = 0;
};

struct testbed::impl {
    UMockdevTestbed *tb = nullptr;
    std::string root;
    mutable std::mutex mu;
    std::condition_variable cv;
    std::vector<std::unique_ptr<device_state>> devices;
    std::vector<wire_event> log;
    std::thread waker;
    bool stopping = false;

    // The caller holds mu. The time is taken as the event is appended, so the log is in time
    // order.
    void record(wire_event e) {
        e.t_ns = now_ns();
        log.push_back(std::move(e));
    }
    void pump(device_state &d);
    void update_wake(device_state &d);
    void unplug(device_state &d);
    void wake_loop();
};

namespace {

// The descriptor must be non-blocking, since each loop runs until write() fails. A 4096-byte write
// goes into a pipe whole or not at all, so a smaller gap may be left for the second loop to fill
// byte by byte.
void fifo_fill(int fd) {
    char buf[4096];
    std::memset(buf, 'w', sizeof buf);
    while (write(fd, buf, sizeof buf) > 0) {
    }
    while (write(fd, buf, 1) > 0) {
    }
}

void fifo_drain(int fd) {
    char buf[65536];
    while (read(fd, buf, sizeof buf) > 0) {
    }
}

// u must be in pending. Status (0 or a negative errno) and the byte count go into the usbdevfs_urb
// that the client will reap, and the record moves to done. The caller still has to see that
// update_wake() runs, or libusb is not woken for it.
void complete(testbed::impl &bed, device_state &d, urb_rec *u, int status) {
    u->done = true;
    u->status = status;
    auto *urb = reinterpret_cast<usbdevfs_urb *>(u->urb->data);
    urb->status = status;
    urb->actual_length = u->filled;
    wire_event e;
    e.device = d.index;
    e.what = op::complete;
    e.ep = u->ep;
    e.length = u->filled;
    e.status = status;
    e.transfer = u->transfer;
    if (u->in && u->buf != nullptr && u->filled > 0) {
        e.data.assign(u->buf->data, u->buf->data + u->filled);
    }
    bed.record(std::move(e));
    d.pending.erase(std::find(d.pending.begin(), d.pending.end(), u));
    d.done.push_back(u);
}

// Completes a URB; when it failed (or ended short where that is not
// allowed), the rest of its transfer is cancelled with it, as the kernel
// does for a transfer libusb split into several URBs.
void finish_urb(testbed::impl &bed, device_state &d, urb_rec *u, int status) {
    complete(bed, d, u, status);
    if (status < 0) {
        for (urb_rec *v : std::vector<urb_rec *>(d.pending.begin(), d.pending.end())) {
            if (v->transfer_id == u->transfer_id && !v->done) {
                complete(bed, d, v, -ECONNRESET);
            }
        }
    }
}

// Random mode: what one transfer does. Mostly its ordinary outcome at once;
// sometimes after a delay well below the program's timeout (2000 ms on the
// command endpoints, 1000 ms on the frame endpoint), rarely after one well
// above it; now and then short or zero-length data, a stall (rarer on the
// frame endpoint, whose halt the program never clears) or babble; and the
// unplug, if the run has one, at its transfer.
void random_transfer(device_state &d, urb_rec &u, int nth_all) {
    // unplug_at is -1 for a run without an unplug and matches no number. Returning here leaves
    // ready_at at 0, so the unplug is not delayed.
    if (nth_all == d.unplug_at) {
        u.what = fault::unplug;
        return;
    }
    std::mt19937_64 g = generator(d.spec.random_seed, draw::transfer, u.ep, static_cast<std::uint64_t>(u.transfer));
    const bool frames = u.ep == 0x81;
    int delay = 0;
    const int p = pick(g, 0, 999);
    // Of 1000 draws 30 give the long delay, 170 a shorter one and 800 none. The fault below is
    // drawn separately, so a transfer can be both late and faulty.
    if (p >= 970) {
        delay = frames ? 1500 : 2500;
    } else if (p >= 800) {
        delay = pick(g, 50, frames ? 700 : 1500);
    }
    if (delay > 0) {
        u.ready_at = now_ns() + static_cast<std::int64_t>(delay) * 1000000LL;
    }
    const int q = pick(g, 0, 999);
    const int stall = frames ? 5 : 15;
    // On a command endpoint 0 to 49 is short, 50 to 89 zero-length, 90 to 104 a stall, 105 to 119
    // babble and the rest ordinary. On 0x81 the stall has 90 to 94 and babble 95 to 109.
    if (q < 50) {
        u.what = fault::short_data;
        u.fault_len = pick(g, 0, std::max(u.len, 0));
    } else if (q < 90) {
        u.what = fault::zero_length;
    } else if (q < 90 + stall) {
        u.what = fault::stall;
    } else if (q < 105 + stall) {
        u.what = fault::overflow;
    }
}

// Random mode: the length of the next reply: the device's ordinary length
// half of the time, else a few bytes or anything up to 4096.
int random_reply_len(device_state &d) {
    std::mt19937_64 g = generator(d.spec.random_seed, draw::reply, 0, static_cast<std::uint64_t>(d.replies_made++));
    const int p = pick(g, 0, 3);
    return p < 2 ? d.spec.reply_len : p == 2 ? pick(g, 0, 64) : pick(g, 0, 4096);
}

// Random mode: the next frame on the stream: sometimes a few junk packets
// first (never beginning with the frame magic), a header of 20 to 64 bytes
// now and then or none at all, and a body of any length up to 45,000.
void random_frame(device_state &d, std::deque<bytes> &q) {
    std::mt19937_64 g = generator(d.spec.random_seed, draw::frame, 0, static_cast<std::uint64_t>(d.frames_made++));
    const std::uint32_t cnt = d.next_cnt++;
    const int junk = chance(g, 250) ? pick(g, 1, 6) : 0;
    for (int i = 0; i < junk; ++i) {
        bytes p(static_cast<std::size_t>(pick(g, 1, max_packet)));
        for (std::uint8_t &b : p) b = static_cast<std::uint8_t>(pick(g, 0, 255));
        // The magic starts with 0x1B, so changing that one first byte is enough.
        if (p[0] == 0x1B) p[0] = 0x1C;
        q.push_back(std::move(p));
    }
    if (!chance(g, 100)) {
        q.push_back(frame_header(cnt, d.spec.frame_type, chance(g, 750) ? d.spec.header_len : pick(g, 20, 64)));
    }
    const int body = chance(g, 700) ? d.spec.body_len : pick(g, 0, 45000);
    for (bytes &p : packets_of(frame_body(cnt, body))) {
        q.push_back(std::move(p));
    }
}

}  // namespace

// Runs the device as far as it goes at this moment: completes every URB
// whose outcome is due, in submission order per endpoint.
void testbed::impl::pump(device_state &d) {
    // Called with mu held after a submission, before a reap is answered and by the waker. Once one
    // URB of an endpoint has to wait, the endpoint goes into `blocked` and its later URBs wait
    // too, which keeps their data in order.
    const std::int64_t now = now_ns();
    std::set<std::uint8_t> blocked;
    // A copy, since completing a URB takes it out of pending. finish_urb() may also complete later
    // members of the copy, which the done test below skips; none is freed here.
    std::vector<urb_rec *> todo(d.pending.begin(), d.pending.end());
    for (urb_rec *u : todo) {
        if (u->done || blocked.count(u->ep) != 0) {
            continue;
        }
        // A transfer split into several URBs waits until all are submitted,
        // as a real host controller is slower than the submitting program.
        auto split = d.open_split.find(u->ep);
        if (split != d.open_split.end() && split->second->transfer_id == u->transfer_id) {
            blocked.insert(u->ep);
            continue;
        }
        // A hung URB leaves pending by a discard or an unplug; until then it holds up its
        // endpoint.
        if (u->ready_at > now || u->what == fault::hang) {
            blocked.insert(u->ep);
            continue;
        }
        // Due: from now on it waits only for data, which a submission or a
        // reap brings, not for the waker (which would spin on a past time).
        u->ready_at = 0;
        const bool continuation = (u->flags & USBDEVFS_URB_BULK_CONTINUATION) != 0;
        const bool short_not_ok = u->in && (u->flags & USBDEVFS_URB_SHORT_NOT_OK) != 0;
        // The halt, and the faults in the switch below, act on a transfer's first URB.
        // Continuations pass, as a failure of the first cancels them through finish_urb(). The
        // halt stays until CLEAR_HALT.
        if (!continuation && d.halted.count(u->ep) != 0) {
            finish_urb(*this, d, u, -EPIPE);
            continue;
        }
        switch (continuation ? fault::none : u->what) {
        case fault::stall:
            d.halted.insert(u->ep);
            finish_urb(*this, d, u, -EPIPE);
            continue;
        case fault::unplug:
            // unplug() completes all of pending and updates the FIFO, so nothing in the copy is
            // left to do.
            unplug(d);
            return;
        case fault::zero_length:
            // No data is consumed, so the packets stay queued for the next read. A non-empty URB
            // that may not end short reports -EREMOTEIO, which cancels the rest of its transfer.
            finish_urb(*this, d, u, short_not_ok && u->len > 0 ? -EREMOTEIO : 0);
            continue;
        default:
            break;
        }

        if (!u->in) {
            int taken = u->len;
            if (u->what == fault::short_data) {
                // The device sees just the bytes taken: with fewer than 4 there is no command
                // word, no reply and no change to the stream.
                taken = std::min(taken, u->fault_len);
            }
            u->filled = taken;
            if (taken >= 4 && u->buf != nullptr) {
                const std::uint8_t *f = u->buf->data;
                const std::uint32_t word = static_cast<std::uint32_t>(f[0]) | static_cast<std::uint32_t>(f[1]) << 8 |
                                           static_cast<std::uint32_t>(f[2]) << 16 |
                                           static_cast<std::uint32_t>(f[3]) << 24;
                const int reply_len = d.spec.random_seed != 0 ? random_reply_len(d) : d.spec.reply_len;
                // Filled with 0, 1, 2 and so on, then overwritten by the reply word at the front.
                // An empty reply still queues one zero-length packet, so a waiting read on 0x82
                // ends with 0 bytes.
                bytes reply(static_cast<std::size_t>(std::max(reply_len, 0)));
                for (std::size_t i = 0; i < reply.size(); ++i) {
                    reply[i] = static_cast<std::uint8_t>(i);
                }
                put_le32(reply, 0, reply_word(word));
                for (bytes &p : packets_of(reply)) {
                    d.replies.push_back(std::move(p));
                }
                if (word == cmd_stream_on) {
                    d.streaming = true;
                } else if (word == cmd_stream_off) {
                    d.streaming = false;
                    // Drops what is left of the current frame, so a later start begins with a new
                    // one rather than in the middle.
                    d.stream.clear();
                }
            }
            complete(*this, d, u, u->what == fault::overflow ? -EOVERFLOW : 0);
            continue;
        }

        // IN: packets until the buffer is full or a short packet ends it; a
        // packet larger than the room left is babble.
        std::deque<bytes> &q = u->ep == 0x82 ? d.replies : d.stream;
        const bool can_stream = u->ep != 0x81 || d.streaming || d.spec.stream_always;
        const int limit = u->what == fault::short_data && !continuation ? std::min(u->len, u->fault_len) : u->len;
        int status = 1;   // 1: not finished yet
        while (can_stream && status == 1) {
            // Frames are made when the queue runs dry, so next_cnt advances as reads ask for more.
            // A silent stream leaves the queue empty and an ordinary read waits.
            if (q.empty() && u->ep == 0x81) {
                if (d.spec.stream == stream_kind::frames && d.spec.random_seed != 0) {
                    random_frame(d, q);
                } else if (d.spec.stream == stream_kind::frames) {
                    const std::uint32_t cnt = d.next_cnt++;
                    q.push_back(frame_header(cnt, d.spec.frame_type, d.spec.header_len));
                    for (bytes &p : packets_of(frame_body(cnt, d.spec.body_len))) {
                        q.push_back(std::move(p));
                    }
                } else if (d.spec.stream == stream_kind::junk) {
                    q.emplace_back(64, 0x5A);
                }
            }
            if (q.empty()) {
                break;
            }
            bytes p = std::move(q.front());
            q.pop_front();
            const int room = limit - u->filled;
            const int n = std::min(room, static_cast<int>(p.size()));
            // An empty URB has no room and a null u->buf; nothing is copied then.
            if (n > 0) {
                std::memcpy(u->buf->data + u->filled, p.data(), static_cast<std::size_t>(n));
            }
            u->filled += n;
            // A packet that does not fit is cut and its remainder lost. This is babble, except
            // under short_data, whose smaller limit makes it an ordinary short end.
            if (static_cast<int>(p.size()) > room) {
                status = u->what == fault::short_data ? 0 : -EOVERFLOW;
            } else if (static_cast<int>(p.size()) < max_packet || u->filled == limit) {
                // A 38,428-byte body ends the read at its 28-byte packet. A buffer that fills up
                // ends it too: 1024 bytes are done after two full packets.
                status = 0;
            }
        }
        // Babble comes where the data ends: in the URB that would wait for
        // more, that ends short, or that is the last of its transfer; a
        // piece of a split transfer that filled up is followed by the next.
        const bool babbles = u->what == fault::overflow;
        if (status == 1 && babbles) {
            status = -EOVERFLOW;
        }
        if (status == 1) {
            // u->filled keeps its value, so a later pump() goes on where this one stopped.
            blocked.insert(u->ep);   // waits for data, partly filled
            continue;
        }
        if (status == 0 && babbles && (u->filled < u->len || !short_not_ok)) {
            status = -EOVERFLOW;
        }
        // With URBs of 16,384 bytes a 38,428-byte body fills two and leaves 5,660 bytes in the
        // third, which ends here with -EREMOTEIO if more URBs follow; finish_urb() then cancels
        // those.
        if (status == 0 && u->filled < u->len && (u->flags & USBDEVFS_URB_SHORT_NOT_OK) != 0) {
            status = -EREMOTEIO;
        }
        finish_urb(*this, d, u, status);
    }
    update_wake(d);
}

// Has to run after a change to done: libusb polls the node for writing, and a FIFO left full would
// leave a finished URB unnoticed. The FIFO is touched just when the wanted state differs from the
// present one. A device without a FIFO is skipped.
void testbed::impl::update_wake(device_state &d) {
    const bool want = !d.done.empty();
    if (want == d.wake_set || d.fifo < 0) {
        return;
    }
    if (want) {
        fifo_drain(d.fifo);
    } else {
        fifo_fill(d.fifo);
    }
    d.wake_set = want;
}

// Pending URBs end with -ESHUTDOWN and stay in done, so the client can still reap them; after that
// reaps get ENODEV. A second call does nothing, so the log has one UNPLUG per device.
void testbed::impl::unplug(device_state &d) {
    if (d.gone) {
        return;
    }
    d.gone = true;
    for (urb_rec *u : std::vector<urb_rec *>(d.pending.begin(), d.pending.end())) {
        complete(*this, d, u, -ESHUTDOWN);
    }
    wire_event e;
    e.device = d.index;
    e.what = op::unplug;
    record(std::move(e));
    update_wake(d);
}

// Sleeps until the earliest deadline of any device, then pumps them all. Waiting releases mu, so
// ioctls go on meanwhile, and a submission notifies cv to have the deadline worked out again. A
// wake-up without cause does no harm, as pump() checks the times itself.
void testbed::impl::wake_loop() {
    std::unique_lock<std::mutex> lock(mu);
    while (!stopping) {
        std::int64_t next = INT64_MAX;
        for (auto &d : devices) {
            for (urb_rec *u : d->pending) {
                if (u->what != fault::hang && u->ready_at > 0) {
                    next = std::min(next, u->ready_at);
                }
            }
        }
        if (next == INT64_MAX) {
            cv.wait(lock);
        } else {
            const std::int64_t wait = next - now_ns();
            if (wait > 0) {
                cv.wait_for(lock, std::chrono::nanoseconds(wait));
            }
        }
        for (auto &d : devices) {
            pump(*d);
        }
    }
}

namespace {

// A first of 2 and a count of 3 match transfers 2, 3 and 4; a count of -1 matches all from 2 on.
// Endpoint 0 in a rule compares with the number over all endpoints, and a rule for another
// endpoint gives n = -1.
int rule_matches(const rule &r, std::uint8_t ep, int nth, int nth_all) {
    const int n = r.ep == 0 ? nth_all : (r.ep == ep ? nth : -1);
    if (n < 0 || n < r.first) {
        return 0;
    }
    return r.count < 0 || n < r.first + r.count;
}

void finish(UMockdevIoctlClient *client, long res, int err) {
    umockdev_ioctl_client_complete(client, res, err);
}

// Reads the unsigned int an ioctl's argument points to.
bool arg_uint(UMockdevIoctlClient *client, unsigned *out) {
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    GError *error = nullptr;
    UMockdevIoctlData *v = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned), &error);
    if (v == nullptr) {
        g_clear_error(&error);
        return false;
    }
    std::memcpy(out, v->data, sizeof(unsigned));
    g_object_unref(v);
    return true;
}

// Answers one ioctl of the client, holding mu throughout. Each branch calls finish() once, with a
// result or with -1 and an errno, and returns TRUE to say that the request was handled. Events log
// the errno of a refused ioctl as a positive number, while failed URBs have a negative status.
gboolean on_ioctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer user) {
    auto &d = *static_cast<device_state *>(user);
    testbed::impl &bed = *d.bed;
    std::lock_guard<std::mutex> lock(bed.mu);
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);

    wire_event e;
    e.device = d.index;

    if (request == USBDEVFS_REAPURBNDELAY || request == USBDEVFS_REAPURB) {
        bed.pump(d);
        if (d.done.empty()) {
            // A blocking reap gets the same answer as the non-blocking one when done is empty.
            // ENODEV comes after the URBs that an unplug ended have been reaped.
            finish(client, -1, d.gone ? ENODEV : EAGAIN);
            return TRUE;
        }
        urb_rec *u = d.done.front();
        d.done.pop_front();
        GError *error = nullptr;
        UMockdevIoctlData *slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void *), &error);
        if (slot == nullptr) {
            g_clear_error(&error);
            finish(client, -1, EFAULT);
        } else {
            umockdev_ioctl_data_set_ptr(slot, 0, u->urb);
            finish(client, 0, 0);
            g_object_unref(slot);
        }
        e.what = op::reap;
        e.ep = u->ep;
        e.length = u->filled;
        e.status = u->status;
        e.transfer = u->transfer;
        bed.record(std::move(e));
        g_object_unref(u->urb);
        if (u->buf != nullptr) {
            g_object_unref(u->buf);
        }
        delete u;
        bed.update_wake(d);
        return TRUE;
    }

    if (request == USBDEVFS_GET_CAPABILITIES) {
        GError *error = nullptr;
        UMockdevIoctlData *v = umockdev_ioctl_data_resolve(arg, 0, sizeof(std::uint32_t), &error);
        if (v == nullptr) {
            g_clear_error(&error);
            finish(client, -1, EFAULT);
            return TRUE;
        }
        std::uint32_t caps = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                             USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
        // Without this flag libusb splits a large IN transfer into several URBs, which is what the
        // continuation and open_split code is for.
        if (d.spec.scatter_gather) {
            caps |= USBDEVFS_CAP_BULK_SCATTER_GATHER;
        }
        std::memcpy(v->data, &caps, sizeof caps);
        finish(client, 0, 0);
        g_object_unref(v);
        return TRUE;
    }

    if (request == USBDEVFS_SETCONFIGURATION || request == USBDEVFS_CLAIMINTERFACE ||
        request == USBDEVFS_RELEASEINTERFACE || request == USBDEVFS_CLEAR_HALT ||
        request == USBDEVFS_RESETEP) {
        unsigned v = 0;
        if (!arg_uint(client, &v)) {
            finish(client, -1, EFAULT);
            return TRUE;
        }
        e.value = static_cast<int>(v);
        int err = d.gone ? ENODEV : 0;
        if (request == USBDEVFS_SETCONFIGURATION) {
            e.what = op::set_config;
            const bool exists = v == 1 || (v == 2 && d.spec.has_config_2);
            if (err == 0 && (!exists || (v == 2 && d.spec.refuse_config_2))) {
                err = EINVAL;
            } else if (err == 0) {
                d.config = static_cast<int>(v);
                umockdev_testbed_set_attribute(bed.tb, d.sysfs.c_str(), "bConfigurationValue",
                                               (std::to_string(v) + "\n").c_str());
            }
        } else if (request == USBDEVFS_CLAIMINTERFACE) {
            e.what = op::claim;
            err = err != 0 ? err : (v == 0 ? 0 : ENOENT);
        } else if (request == USBDEVFS_RELEASEINTERFACE) {
            e.what = op::release;
            err = err != 0 ? err : (v == 0 ? 0 : EINVAL);
        } else {
            e.what = request == USBDEVFS_CLEAR_HALT ? op::clear_halt : op::reset_ep;
            e.ep = static_cast<std::uint8_t>(v);
            if (request == USBDEVFS_CLEAR_HALT && err == 0) {
                // The next transfer on the endpoint runs again. RESETEP is logged but leaves a
                // halt in place.
                d.halted.erase(static_cast<std::uint8_t>(v));
            }
        }
        e.status = err;
        bed.record(std::move(e));
        finish(client, err == 0 ? 0 : -1, err);
        return TRUE;
    }

    if (request == USBDEVFS_SUBMITURB) {
        GError *error = nullptr;
        UMockdevIoctlData *urb_data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &error);
        if (urb_data == nullptr) {
            g_clear_error(&error);
            finish(client, -1, EFAULT);
            return TRUE;
        }
        auto *urb = reinterpret_cast<usbdevfs_urb *>(urb_data->data);
        const std::uint8_t ep = urb->endpoint;
        const bool known = ep == 0x03 || ep == 0x82 || ep == 0x81;
        // An unplugged device answers ENODEV before anything else is looked at. Otherwise the URB
        // has to be a bulk one on 0x03, 0x82 or 0x81 with a length that is not negative; the rest
        // is logged and refused with ENOENT before a record exists.
        const int refused = d.gone ? ENODEV
                            : (urb->type != USBDEVFS_URB_TYPE_BULK || !known || urb->buffer_length < 0) ? ENOENT
                                                                                                        : 0;
        if (refused != 0) {
            e.what = op::submit;
            e.ep = ep;
            e.length = urb->buffer_length;
            e.status = refused;
            bed.record(std::move(e));
            finish(client, -1, refused);
            g_object_unref(urb_data);
            return TRUE;
        }
        // The resolved URB and buffer are ours until the URB is reaped.
        auto *u = new urb_rec;
        u->urb = urb_data;
        u->addr = urb_data->client_addr;
        u->ep = ep;
        u->in = (ep & 0x80) != 0;
        u->len = urb->buffer_length;
        u->flags = urb->flags;
        if (u->len > 0) {
            UMockdevIoctlData *buf = umockdev_ioctl_data_resolve(
                urb_data, offsetof(usbdevfs_urb, buffer), static_cast<gsize>(u->len), &error);
            if (buf == nullptr) {
                g_clear_error(&error);
                g_object_unref(u->urb);
                delete u;
                finish(client, -1, EFAULT);
                return TRUE;
            }
            u->buf = buf;
        }
        const bool continuation = (u->flags & USBDEVFS_URB_BULK_CONTINUATION) != 0;
        auto split = d.open_split.find(ep);
        // A continuation takes the number and fate of the transfer's first URB and moves no
        // counter, so rules and random mode see one transfer however it was split.
        if (continuation && split != d.open_split.end()) {
            urb_rec *first = split->second;
            u->transfer = first->transfer;
            u->transfer_id = first->transfer_id;
            u->what = first->what;
            u->fault_len = first->fault_len;
        } else {
            u->transfer = d.transfers[ep]++;
            u->transfer_id = d.next_transfer_id++;
            const int all = d.transfers_all++;
            bool ruled = false;
            for (const rule &r : d.spec.rules) {
                // The first rule that matches wins. One whose fault is none still counts as a
                // match, which keeps random mode off that transfer; its delay applies.
                if (rule_matches(r, ep, u->transfer, all) != 0) {
                    u->what = r.what;
                    u->fault_len = r.length;
                    if (r.delay_ms > 0) {
                        u->ready_at = now_ns() + static_cast<std::int64_t>(r.delay_ms) * 1000000LL;
                    }
                    ruled = true;
                    break;
                }
            }
            if (!ruled && d.spec.random_seed != 0) {
                random_transfer(d, *u, all);
            }
        }
        // The flag on an IN URB says that more of the transfer follows. pump() holds the transfer
        // back while its entry is in open_split; the next URB without the flag removes the entry.
        if ((u->flags & USBDEVFS_URB_SHORT_NOT_OK) != 0 && u->in) {
            d.open_split[ep] = continuation && split != d.open_split.end() ? split->second : u;
        } else {
            d.open_split.erase(ep);
        }

        e.what = op::submit;
        e.ep = ep;
        e.length = u->len;
        e.transfer = u->transfer;
        e.value = static_cast<int>(u->flags);
        if (!u->in && u->buf != nullptr) {
            e.data.assign(u->buf->data, u->buf->data + u->len);
        }
        // Logged before pump(), so SUBMIT stands before COMPLETE in the log.
        bed.record(std::move(e));
        d.pending.push_back(u);
        finish(client, 0, 0);
        // Without a delay the URB may complete right here. The waker is notified in case this
        // ready_at is earlier than the one it sleeps towards.
        bed.pump(d);
        bed.cv.notify_all();
        return TRUE;
    }

    if (request == USBDEVFS_DISCARDURB && d.gone) {
        e.what = op::discard;
        e.status = ENODEV;
        bed.record(std::move(e));
        finish(client, -1, ENODEV);
        return TRUE;
    }

    if (request == USBDEVFS_DISCARDURB) {
        gulong addr = 0;
        // The argument's own value is the client's address of the URB, the one kept as addr on
        // submission.
        std::memcpy(&addr, arg->data, std::min<std::size_t>(sizeof addr, static_cast<std::size_t>(arg->data_len)));
        auto it = std::find_if(d.pending.begin(), d.pending.end(), [&](urb_rec *u) { return u->addr == addr; });
        e.what = op::discard;
        // Finished but unreaped URBs are no longer in pending, so a discard that comes too late
        // gets EINVAL and the client reaps the outcome the URB already has.
        if (it == d.pending.end()) {
            e.status = EINVAL;
            bed.record(std::move(e));
            finish(client, -1, EINVAL);
            return TRUE;
        }
        urb_rec *u = *it;
        e.ep = u->ep;
        e.transfer = u->transfer;
        bed.record(std::move(e));
        // complete() and not finish_urb(): one discard cancels one URB, though its transfer may
        // have others. The URB keeps the bytes already filled in and still has to be reaped.
        complete(bed, d, u, -ENOENT);
        finish(client, 0, 0);
        bed.update_wake(d);
        return TRUE;
    }

    // Anything else (control transfers, resets, ...) the device does not do.
    e.what = op::other;
    e.value = static_cast<int>(request & 0xFF);
    e.status = ENOTTY;
    bed.record(std::move(e));
    finish(client, -1, ENOTTY);
    return TRUE;
}

void on_connect(UMockdevIoctlBase *, UMockdevIoctlClient *, gpointer user) {
    auto &d = *static_cast<device_state *>(user);
    std::lock_guard<std::mutex> lock(d.bed->mu);
    wire_event e;
    e.device = d.index;
    e.what = op::open;
    d.bed->record(std::move(e));
}

}  // namespace

testbed::testbed() : p_(std::make_unique<impl>()) {
    // umockdev's sockets live in TMPDIR; their paths must stay short.
    const char *tmp = g_getenv("TMPDIR");
    if (tmp != nullptr && std::strlen(tmp) > 40) {
        g_setenv("TMPDIR", "/tmp", TRUE);
    }
    p_->tb = umockdev_testbed_new();
    gchar *root = umockdev_testbed_get_root_dir(p_->tb);
    p_->root = root;
    g_free(root);
    p_->waker = std::thread([this] { p_->wake_loop(); });
}

testbed::~testbed() {
    {
        // Set under mu so that the waker cannot miss it between its test of stopping and its wait.
        std::lock_guard<std::mutex> lock(p_->mu);
        p_->stopping = true;
    }
    p_->cv.notify_all();
    // The waker walks the devices and their URBs, so it has to end before they are freed.
    p_->waker.join();
    for (auto &d : p_->devices) {
        GError *error = nullptr;
        // The handler holds a pointer to this device_state, so it comes off the node before the
        // URBs are freed.
        umockdev_testbed_detach_ioctl(p_->tb, d->node.c_str(), &error);
        g_clear_error(&error);
        for (urb_rec *u : d->pending) {
            g_object_unref(u->urb);
            if (u->buf != nullptr) g_object_unref(u->buf);
            delete u;
        }
        for (urb_rec *u : d->done) {
            g_object_unref(u->urb);
            if (u->buf != nullptr) g_object_unref(u->buf);
            delete u;
        }
        if (d->fifo >= 0) close(d->fifo);
        g_object_unref(d->handler);
    }
    g_object_unref(p_->tb);   // removes the test bed's folder
}

// Sets up the node, handler and sysfs entries before the device joins the list that the waker
// pumps. Returns its index, the number that log events carry and unplug() takes.
int testbed::add(const device_spec &spec) {
    auto d = std::make_unique<device_state>();
    device_state &dev = *d;
    dev.bed = p_.get();
    dev.spec = spec;
    dev.next_cnt = spec.first_cnt;
    dev.rng.seed(spec.random_seed);
    if (spec.random_seed != 0 && std::uniform_int_distribution<int>(0, 5)(dev.rng) == 0) {
        // One run in six loses the device, at any transfer of a typical run.
        dev.unplug_at = std::uniform_int_distribution<int>(0, 50)(dev.rng);
    }
    // The prefix goes ahead of the frames, as pump() makes a frame when this queue is empty.
    for (const bytes &p : spec.prefix) {
        dev.stream.push_back(p);
    }
    {
        std::lock_guard<std::mutex> lock(p_->mu);
        dev.index = static_cast<int>(p_->devices.size());
    }
    const int devnum = dev.index + 2;   // 1 would be the root hub
    char node[64], busnum[16], devstr[16], sysname[24], vid[16], pid[16], product[32];
    // Device 0 with the default ids gets /dev/bus/usb/001/002, "1-2", "833c", "0a01" and
    // "833c/a01/100"; the last has no leading zeros.
    std::snprintf(node, sizeof node, "/dev/bus/usb/001/%03d", devnum);
    std::snprintf(busnum, sizeof busnum, "%03d", 1);
    std::snprintf(devstr, sizeof devstr, "%03d", devnum);
    std::snprintf(sysname, sizeof sysname, "1-%d", devnum);
    std::snprintf(vid, sizeof vid, "%04x", spec.vendor);
    std::snprintf(pid, sizeof pid, "%04x", spec.product);
    std::snprintf(product, sizeof product, "%x/%x/100", spec.vendor, spec.product);
    dev.node = node;

    // The handler goes on the node before the device exists, so that every
    // open of it reaches this device.
    dev.handler = umockdev_ioctl_base_new();
    g_signal_connect(dev.handler, "handle-ioctl", G_CALLBACK(on_ioctl), &dev);
    g_signal_connect(dev.handler, "client-connected", G_CALLBACK(on_connect), &dev);
    GError *error = nullptr;
    if (!umockdev_testbed_attach_ioctl(p_->tb, node, dev.handler, &error)) {
        std::fprintf(stderr, "emulator: cannot attach to %s: %s\n", node, error->message);
        g_clear_error(&error);
    }

    const char *nconf = spec.has_config_2 ? "2" : "1";
    // sysfs values end with a newline, as the kernel writes them.
    const std::string busnum_a = "1\n", devnum_a = std::to_string(devnum) + "\n";
    const std::string nconf_a = std::string(nconf) + "\n", vid_a = std::string(vid) + "\n",
                      pid_a = std::string(pid) + "\n";
    const gchar *attrs[] = {"busnum", busnum_a.c_str(), "devnum", devnum_a.c_str(), "speed", "480\n",
                            "bConfigurationValue", "1\n", "bNumConfigurations", nconf_a.c_str(),
                            "idVendor", vid_a.c_str(), "idProduct", pid_a.c_str(), nullptr};
    const gchar *props[] = {"BUSNUM", busnum, "DEVNUM", devstr, "DEVNAME", node, "DEVTYPE", "usb_device",
                            "PRODUCT", product, "ID_VENDOR_ID", vid, "ID_MODEL_ID", pid, nullptr};
    gchar *sysfs = umockdev_testbed_add_devicev(p_->tb, "usb", sysname, nullptr,
                                                const_cast<gchar **>(attrs), const_cast<gchar **>(props));
    dev.sysfs = sysfs;
    g_free(sysfs);
    const bytes desc = descriptors(spec);
    umockdev_testbed_set_attribute_binary(p_->tb, dev.sysfs.c_str(), "descriptors",
                                          const_cast<guint8 *>(desc.data()), static_cast<gint>(desc.size()));

    // The node becomes a FIFO that polls writable (what libusb waits for)
    // only while a URB can be reaped, so that libusb sleeps instead of
    // spinning on reaps while a transfer is under way.
    const std::string path = p_->root + node;
    g_mkdir_with_parents((p_->root + "/dev/bus/usb/001").c_str(), 0755);
    unlink(path.c_str());
    if (spec.unopenable) {
        // A directory cannot be opened for writing, even by root, so libusb's open fails.
        mkdir(path.c_str(), 0755);
    } else if (mkfifo(path.c_str(), 0666) == 0) {
        chmod(path.c_str(), spec.deny_access ? 0000 : 0666);
        // Held open both ways while the device exists, so a client's open does not block for want
        // of a peer. When mode 000 keeps this process out as well, fifo stays -1 and update_wake()
        // has nothing to do.
        dev.fifo = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (dev.fifo >= 0) {
            // Starts full, matching wake_set = false: there is nothing to reap yet.
            fifo_fill(dev.fifo);
        }
    }

    std::lock_guard<std::mutex> lock(p_->mu);
    // From here the waker pumps the device. The move hands over the pointer, not the object, so
    // `dev` and the handler's pointer remain valid.
    p_->devices.push_back(std::move(d));
    return dev.index;
}

std::string testbed::root_dir() const { return p_->root; }

std::vector<wire_event> testbed::log() const {
    std::lock_guard<std::mutex> lock(p_->mu);
    return p_->log;
}

std::string testbed::log_text() const {
    std::string s;
    for (const wire_event &e : log()) {
        s += e.text();
        s += '\n';
    }
    return s;
}

// Takes mu, which impl::unplug() expects to be held. An index that add() did not return makes at()
// throw std::out_of_range.
void testbed::unplug(int index) {
    std::lock_guard<std::mutex> lock(p_->mu);
    p_->unplug(*p_->devices.at(static_cast<std::size_t>(index)));
}

// An ep of 0 and a negative device match all; the events keep their order.
std::vector<wire_event> select(const std::vector<wire_event> &log, op what, std::uint8_t ep, int device) {
    std::vector<wire_event> out;
    for (const wire_event &e : log) {
        if (e.what == what && (ep == 0 || e.ep == ep) && (device < 0 || e.device == device)) {
            out.push_back(e);
        }
    }
    return out;
}

// The data of each accepted write to 0x03, as submitted. A command whose transfer later stalled or
// was cut short is included whole, since the SUBMIT event comes before the outcome.
std::vector<bytes> out_frames(const std::vector<wire_event> &log, int device) {
    std::vector<bytes> out;
    for (const wire_event &e : select(log, op::submit, 0x03, device)) {
        if (e.status == 0) out.push_back(e.data);
    }
    return out;
}

}  // namespace emu
