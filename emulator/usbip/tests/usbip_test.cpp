// The USB/IP transport, with the test in the kernel's place: it writes
// USBIP_CMD_SUBMIT and USBIP_CMD_UNLINK on one end of a socket pair, as
// vhci-hcd does, and reads the answers the served device sends on the
// other. Messages are packed and parsed here on their own (big-endian,
// 48-byte headers), not with the transport's code.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child.h"
#include "device_spec.h"
#include "firmware.h"
#include "replay.h"
#include "usbip_peer.h"
#include "usbip.h"
#include "usbmon_capture.h"

namespace {

using emu::bytes;

using usbip_peer::be32;
using usbip_peer::be32_at;

// Payload words go low byte first, unlike the header fields, which be32 writes high byte first:
// 0x6BB6B66C becomes 6C B6 B6 6B.
bytes le32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
}

// A setup packet.
bytes setup(std::uint8_t type, std::uint8_t request, std::uint16_t value, std::uint16_t index, std::uint16_t length) {
    // The three 16-bit fields are low byte first, as USB has them: value 0x0100 fills bytes 2 and
    // 3 with 00 01. The length ends up in bytes 6 and 7, where kernel_side::control and ctl read
    // it back as the URB's buffer size.
    return {type,
            request,
            static_cast<std::uint8_t>(value),
            static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(index),
            static_cast<std::uint8_t>(index >> 8),
            static_cast<std::uint8_t>(length),
            static_cast<std::uint8_t>(length >> 8)};
}

// Serves as a probe as well as a request: it has a known two-byte answer and leaves the device's
// state as it was. An answer to it that comes next shows that nothing else was sent before it.
const bytes get_status_device = setup(0x80, 0, 0, 0, 2);
bytes set_configuration(int v) { return setup(0x00, 9, static_cast<std::uint16_t>(v), 0, 0); }
// CLEAR_FEATURE with feature 0, the endpoint halt. The endpoint is given as its full address,
// direction bit included, so 0x82 names the IN side of endpoint 2 and not an OUT one.
bytes clear_halt(std::uint8_t ep) { return setup(0x02, 1, 0, ep, 0); }
// The answer is two bytes, low byte first, with the halt in bit 0: {1, 0} while the endpoint is
// halted, {0, 0} otherwise.
bytes endpoint_status(std::uint8_t ep) { return setup(0x82, 0, 0, ep, 2); }

// An answer as the kernel reads it.
struct answer {
    std::uint32_t code = 0;
    std::uint32_t seqnum = 0;
    // 0 or a negative errno. It travels as a 32-bit word in two's complement, so next() turns it
    // back with a cast to int.
    int status = 0;
    // For an OUT submission this is the count of bytes the device took, and no bytes follow the
    // header for it.
    int actual = 0;
    // Filled for an IN submission with a non-zero count; it stays empty for OUT submissions and
    // for answers to an unlink.
    bytes data;
};

// The kernel's end of the connection.
class kernel_side {
public:
    // The descriptor is borrowed: there is no destructor, so whoever made the socket pair closes
    // it.
    explicit kernel_side(int fd) : fd_(fd) {}

    // `direction` 1 or 0 makes an URB on endpoint 0 IN or OUT whatever its
    // setup packet says (-1: as it says).
    void submit(std::uint32_t seq, std::uint8_t ep, int length, const bytes &out = {}, const bytes &setup_bytes = {},
                std::uint32_t flags = 0, int direction = -1) {
        // On endpoint 0 a given direction wins over the setup packet, whose top bit decides
        // otherwise; with no setup packet the URB is OUT. Any other endpoint carries the direction
        // in its address: 0x82 is IN, 0x03 is OUT.
        const bool in = ep == 0 ? direction >= 0 ? direction == 1 : !setup_bytes.empty() && (setup_bytes[0] & 0x80) != 0
                                : (ep & 0x80) != 0;
        bytes m;
        be32(m, emu::usbip::cmd_submit);
        be32(m, seq);
        // The device id is the bus number in the upper half and the device number in the lower,
        // here bus 1, device 2.
        be32(m, 1u << 16 | 2u);
        be32(m, in ? 1 : 0);
        // Just the endpoint number goes here, since the direction has a field of its own: 0x82 is
        // sent as direction 1 and endpoint 2.
        be32(m, ep & 0x0Fu);
        // An IN URB has the kernel's direction flag set beside the caller's transfer flags; an OUT
        // URB carries the caller's flags alone.
        be32(m, flags | (in ? 0x0200u : 0u));
        // The declared buffer length, sent as the caller gave it. It is not checked against
        // out.size(), so an OUT caller must keep the two equal, or the peer takes the start of the
        // next message for data.
        be32(m, static_cast<std::uint32_t>(length));
        be32(m, 0);
        be32(m, 0);
        be32(m, 0);
        bytes s = setup_bytes;
        // The header ends with eight setup bytes whatever the endpoint. A bulk URB has none to
        // give, so they are zeros, and ten words of 4 bytes plus these 8 make the 48.
        s.resize(8, 0);
        m.insert(m.end(), s.begin(), s.end());
        // OUT data follows its header in the same write. An IN submission sends its header alone,
        // even if the caller passed data.
        if (!in) m.insert(m.end(), out.begin(), out.end());
        send(m);
    }
    void control(std::uint32_t seq, const bytes &setup_bytes, int length = -1, int direction = -1,
                 const bytes &out = {}) {
        // Without an explicit length the buffer is as long as wLength says: bytes FF 00 give 255,
        // bytes 00 01 give 256.
        const int len = length >= 0 ? length : setup_bytes[6] | setup_bytes[7] << 8;
        submit(seq, 0, len, out, setup_bytes, 0, direction);
    }
    // Bytes as they are, whatever they mean.
    void raw(const bytes &m) { send(m); }
    // `seq` is the unlink's own number, by which its answer is matched; `target` is the submission
    // to cancel. The target is the sixth word, at byte 20, and the 24 bytes after it are filled
    // with zeros because an unlink has the same 48-byte header as a submission.
    void unlink(std::uint32_t seq, std::uint32_t target) {
        bytes m;
        be32(m, emu::usbip::cmd_unlink);
        be32(m, seq);
        be32(m, 1u << 16 | 2u);
        be32(m, 0);
        be32(m, 0);
        be32(m, target);
        m.resize(emu::usbip::header_len, 0);
        send(m);
    }
    // The next answer; nullopt at the end of the connection or after 10 s.
    std::optional<answer> next() {
        bytes h;
        if (!read_n(h, emu::usbip::header_len)) return std::nullopt;
        answer a;
        a.code = be32_at(h, 0);
        a.seqnum = be32_at(h, 4);
        // The status is at byte 20 in both kinds of answer, so it is read before the kinds are
        // told apart.
        a.status = static_cast<int>(be32_at(h, 20));
        if (a.code == emu::usbip::ret_submit) {
            a.actual = static_cast<int>(be32_at(h, 24));
            // Whether bytes follow the header depends on the submission's direction, which is
            // looked up from what was sent. An OUT answer with a count of 4 has no data behind it;
            // waiting for 4 bytes there would swallow the start of the next answer.
            const auto it = in_seqs.find(a.seqnum);
            // The data is read whatever the status is, because failed reads carry some too: an
            // overflowing read of 4096 bytes ends with -EOVERFLOW and still has its 4096 bytes.
            // Left unread, they would be taken for the next header.
            if (it != in_seqs.end() && a.actual > 0 && !read_n(a.data, static_cast<std::size_t>(a.actual))) {
                return std::nullopt;
            }
        }
        return a;
    }
    // Whether the connection ended (no more bytes, end of file).
    bool at_end() {
        pollfd p{fd_, POLLIN, 0};
        // Ten seconds without bytes or an end count as not ended, so a test fails here rather than
        // hangs.
        if (poll(&p, 1, 10000) <= 0) return false;
        char c;
        // A byte that is there is consumed by this look, so after a false result the answers can
        // no longer be read in step. Use it where the end is expected and nothing further is to be
        // parsed.
        return read(fd_, &c, 1) == 0;
    }
    // The seqnums of IN submissions, whose answers carry data.
    std::set<std::uint32_t> in_seqs;

private:
    void send(const bytes &m) {
        const std::uint32_t seq = m.size() >= 16 ? be32_at(m, 4) : 0;
        // Notes the seqnum before the write, so that it is known by the time an answer can be
        // read. It looks at the start of the buffer alone: of several messages joined in one raw()
        // call, the first is noted. The size test keeps a cut-off header from being read past its
        // end.
        if (m.size() >= 16 && be32_at(m, 0) == emu::usbip::cmd_submit && be32_at(m, 12) == 1) in_seqs.insert(seq);
        ASSERT_EQ(write(fd_, m.data(), m.size()), static_cast<ssize_t>(m.size()));
    }
    bool read_n(bytes &b, std::size_t n) { return usbip_peer::read_n(fd_, b, n); }
    int fd_;
};

// A device served on a socket pair by the transport, on a thread of its own.
class served {
public:
    // The options are complete before the thread starts, since the transport uses them from that
    // moment. The test holds one end of the pair and the transport the other; this class owns both
    // descriptors.
    explicit served(std::unique_ptr<emu::device_model> m) : model(std::move(m)) {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        kernel_fd = sv[0];
        device_fd = sv[1];
        // The count is atomic because run_steps polls it from the test's thread while the
        // transport is still running.
        opt.unplug = [this] { ++unplugs; };
        opt.log = [this](const std::string &l) { log += l + "\n"; };
        thread = std::thread([this] {
            // `end` and `error` are written before `done` is set under the lock, so a test that
            // has seen ended() return true, or has joined the thread, may read both.
            end = emu::serve_usbip(*model, device_fd, opt, &error);
            const std::lock_guard<std::mutex> hold(mu);
            done = true;
            ended_cv.notify_all();
        });
    }
    explicit served(const emu::device_spec &spec) : served(emu::make_firmware(spec)) {}
    ~served() {
        // The shutdown comes first, because it is what lets the transport return; a join before it
        // could wait for ever. The descriptors are closed after the join, so the transport does
        // not meet a number that was closed, or reused, under it.
        shutdown(kernel_fd, SHUT_RDWR);
        thread.join();
        close(kernel_fd);
        close(device_fd);
    }
    // Ends the connection as the kernel would and waits for the transport.
    emu::usbip_end finish() {
        shutdown(kernel_fd, SHUT_RDWR);
        thread.join();
        // A joined thread cannot be joined again, and the destructor joins without asking. An
        // empty thread put in its place keeps that second join valid.
        thread = std::thread([] {});
        return end;
    }
    // Whether the transport ended of itself within 10 s (its results may
    // be read then).
    bool ended() {
        std::unique_lock<std::mutex> hold(mu);
        // Waiting with the predicate also covers a transport that ended before this call: `done`
        // is then already true and the result comes at once.
        return ended_cv.wait_for(hold, std::chrono::seconds(10), [this] { return done; });
    }

    std::unique_ptr<emu::device_model> model;
    int kernel_fd = -1;
    int device_fd = -1;
    emu::usbip_options opt;
    std::atomic<int> unplugs{0};
    std::string log;
    // Starts as a value other than the ones these tests expect from a served device, so a result
    // that was not written cannot pass for the right one.
    emu::usbip_end end = emu::usbip_end::failed;
    std::string error;
    std::mutex mu;   // a lock, not an atomic: ThreadSanitizer sees it from this uninstrumented file
    std::condition_variable ended_cv;
    bool done = false;
    std::thread thread;
};

// --------------------------------------------------------- scripted cases

// One step of a scripted exchange: something the kernel sends, or the
// answer it must read next (answers come in exactly this order).
struct step {
    // The first three kinds are sent by the test and the other three are waited for. run_steps
    // takes them strictly one after another, so a reply listed later in the vector must also come
    // later on the wire.
    enum kind { submit, control, unlink, ret, ret_unlink, unplugged } what;
    std::uint32_t seq = 0;
    std::uint8_t ep = 0;
    // The buffer length that is declared. For an IN submission it is the room offered, not the
    // amount expected back.
    int length = 0;
    bytes data;          // submit: OUT data; control: the setup packet; ret: the IN data expected
    int status = 0;
    int actual = -1;     // ret: -1 checks none
    std::uint32_t target = 0;
    // Tells "the data must equal `data`" from "the data is not looked at"; an empty `data` alone
    // could mean either.
    bool check_data = false;
    int direction = -1;  // control: 1 an IN URB, 0 an OUT one, whatever the setup packet says
    std::uint32_t flags = 0;   // submit: the URB's transfer flags
    bytes out = {};            // control: an OUT data stage
};

// The declared length is taken from the data, so a scripted write cannot promise more bytes than
// it sends. Lengths that do not fit are left to the hostile cases below.
step out(std::uint32_t seq, std::uint8_t ep, const bytes &d) { return {step::submit, seq, ep, static_cast<int>(d.size()), d}; }
step in(std::uint32_t seq, std::uint8_t ep, int len) { return {step::submit, seq, ep, len, {}}; }
// The kernel's URB_SHORT_NOT_OK: a read that ends short fails.
constexpr std::uint32_t short_not_ok = 0x0001;
// The step is taken by value, so the flags are set on a copy: with_flags(in(2, 0x82, 4096),
// short_not_ok) is a read like in() makes, differing in its flags.
step with_flags(step st, std::uint32_t flags) {
    st.flags = flags;
    return st;
}
// The setup packet travels in `data`, and the length is taken from its wLength field, bytes 6 and
// 7.
step ctl(std::uint32_t seq, const bytes &s) { return {step::control, seq, 0, s[6] | s[7] << 8, s}; }
// The data stage goes in a field of its own because `data` already holds the setup packet. Its
// size should equal the packet's wLength, which is the length declared.
step out_ctl(std::uint32_t seq, const bytes &s, const bytes &data) {
    step st = ctl(seq, s);
    st.out = data;
    return st;
}
// For requests without a data stage, where the URB's direction may differ from the setup packet's:
// a SET_CONFIGURATION packet says OUT but can be put on an IN URB.
step ctl_as(std::uint32_t seq, const bytes &s, bool in_urb) {
    step st = ctl(seq, s);
    st.direction = in_urb ? 1 : 0;
    return st;
}
// With the count left at -1 it is not checked, which suits answers whose status alone matters.
step ret(std::uint32_t seq, int status, int actual = -1) { return {step::ret, seq, 0, 0, {}, status, actual}; }
// Expects both the count and the bytes themselves. A status can be given too, because a read may
// deliver its data and still fail, as under SHORT_NOT_OK.
step ret_data(std::uint32_t seq, const bytes &d, int status = 0) {
    step s{step::ret, seq, 0, 0, d, status, static_cast<int>(d.size())};
    s.check_data = true;
    return s;
}
step unl(std::uint32_t seq, std::uint32_t target) { return {step::unlink, seq, 0, 0, {}, 0, -1, target}; }
// -ECONNRESET means that the unlink caught its target still pending, and the target then gets no
// answer of its own. 0 means there was nothing left to cancel, whether the target was answered
// earlier or was never submitted.
step ret_unl(std::uint32_t seq, int status) { return {step::ret_unlink, seq, 0, 0, {}, status}; }
step unplugged() { return {step::unplugged, 0, 0, 0, {}}; }

bytes word(std::uint32_t w) { return le32(w); }
// The reply word is computed by the firmware's own function, so these cases check how it is
// carried and not its value. The log test has one pair written out: command 6b b6 b6 6b is
// answered with 6b 55 ce ac.
bytes reply_of(std::uint32_t w) { return le32(emu::reply_word(w)); }
// An eight-byte command, the word and then its argument, both low byte first: 0x6BB6B672 with 0
// gives 72 B6 B6 6B 00 00 00 00.
bytes frame8(std::uint32_t w, std::uint32_t arg) {
    bytes b = le32(w);
    const bytes a = le32(arg);
    b.insert(b.end(), a.begin(), a.end());
    return b;
}
// The end is clamped to the size of `b`, so asking for too much gives what there is. The start is
// not clamped: `from` must not lie beyond the end.
bytes part(const bytes &b, std::size_t from, std::size_t n) {
    return bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(std::min(b.size(), from + n)));
}

// The start-up commands whose last turns the frame stream on; seqnums 100..
std::vector<step> stream_on() {
    std::vector<step> s;
    // Numbers from 100 keep clear of the small seqnums the cases use for their own steps. Four
    // commands at two numbers each take 100 to 107.
    std::uint32_t seq = 100;
    // Each command is written on 0x03 and its reply is read on 0x82 before the next one is sent,
    // so no reply is left over for the reads of the case that follows.
    for (std::uint32_t w : {0x6BB6B66Bu, 0x6BB6B66Cu, 0x6BB6B66Fu, emu::cmd_stream_on}) {
        s.push_back(out(seq, 0x03, word(w)));
        s.push_back(ret(seq, 0, 4));
        s.push_back(in(seq + 1, 0x82, 4096));
        s.push_back(ret_data(seq + 1, reply_of(w)));
        seq += 2;
    }
    return s;
}

// Lets a case put its own steps after stream_on(). The left side is a copy, so the sequences
// joined are not changed.
std::vector<step> operator+(std::vector<step> a, const std::vector<step> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct scripted_case {
    const char *name;
    emu::device_spec spec;
    std::vector<step> steps;
    // Also decides how the test ends: with 0 a last request checks that nothing extra was sent,
    // while after a detach no such request would be answered.
    int unplugs = 0;   // how often the transport must have detached the port
};

// In a rule the number after the endpoint counts its transfers from 0: {0x82, 1, 1, zero_length}
// leaves the first read of 0x82 alone and hits the second. `more` changes further fields of the
// spec and may be left out, since an empty function is tested for before the call.
emu::device_spec with(std::vector<emu::rule> rules, std::function<void(emu::device_spec &)> more = {}) {
    emu::device_spec s;
    s.rules = std::move(rules);
    if (more) more(s);
    return s;
}

// The descriptors of a default device in one run of bytes: the device descriptor, then the two
// configurations. scripted_cases() cuts its expected answers from it by offset.
const bytes desc = emu::firmware_descriptors(emu::device_spec{});

std::vector<scripted_case> scripted_cases() {
    // 18 bytes of device descriptor, then two configurations of 39 bytes: 9 for the configuration,
    // 9 for the interface and 7 for each of three endpoints. The second one therefore starts at 18
    // + 39 = 57.
    const bytes dev = part(desc, 0, 18), config1 = part(desc, 18, 39), config2 = part(desc, 57, 39);
    // The expected header and body of the first frame. The case submits each read with more room
    // than needed or just enough, and the packets arriving decide where an URB ends.
    const bytes header = emu::frame_header(1, 1, emu::frame_header_len);
    const bytes body = emu::frame_body(1, emu::frame_body_len);
    const bytes body2 = emu::frame_body(2, emu::frame_body_len);
    // Many of the counts follow from 512-byte bulk packets. A 1300-byte reply arrives as 512, 512
    // and 276, and the short packet ends the read. A 45000-byte body into 40000 fills 39936 with
    // 78 packets; of the 79th only 64 bytes fit, so the read ends full with -EOVERFLOW. A
    // 1024-byte reply into a 512-byte read is no overflow: the read is full at a packet boundary,
    // and the next read gets the second packet.
    return {
        {"enumeration",
         {},
         {ctl(1, setup(0x80, 6, 0x0100, 0, 64)), ret_data(1, dev),            // the first request, wLength 64
          ctl(2, setup(0x80, 6, 0x0100, 0, 8)), ret_data(2, part(dev, 0, 8)),
          ctl(3, setup(0x80, 6, 0x0200, 0, 9)), ret_data(3, part(config1, 0, 9)),
          ctl(4, setup(0x80, 6, 0x0200, 0, 255)), ret_data(4, config1),
          ctl(5, setup(0x80, 6, 0x0201, 0, 255)), ret_data(5, config2),
          ctl(6, setup(0x80, 6, 0x0202, 0, 255)), ret(6, -EPIPE, 0),          // no third configuration
          ctl(7, setup(0x80, 6, 0x0300, 0, 255)), ret(7, -EPIPE, 0),          // no strings
          ctl(8, setup(0x80, 6, 0x0600, 0, 10)), ret(8, -EPIPE, 0),           // no device qualifier
          ctl(9, setup(0x80, 8, 0, 0, 1)), ret_data(9, {0}),                  // not configured yet
          ctl(10, set_configuration(1)), ret(10, 0, 0),
          ctl(11, setup(0x80, 8, 0, 0, 1)), ret_data(11, {1}),
          ctl(12, get_status_device), ret_data(12, {0, 0}),
          ctl(13, setup(0x81, 0, 0, 0, 2)), ret_data(13, {0, 0}),
          ctl(14, setup(0x81, 10, 0, 0, 1)), ret_data(14, {0}),
          ctl(15, setup(0x01, 11, 0, 0, 0)), ret(15, 0, 0),                   // SET_INTERFACE 0, setting 0
          ctl(16, setup(0x01, 11, 1, 0, 0)), ret(16, -EPIPE, 0),              // no setting 1
          ctl(17, set_configuration(3)), ret(17, -EPIPE, 0),
          ctl(18, endpoint_status(0x05)), ret(18, -EPIPE, 0),
          ctl(19, setup(0x40, 0x51, 0, 0, 0)), ret(19, -EPIPE, 0),            // a vendor request
          ctl(20, setup(0xC0, 0x51, 0, 0, 4)), ret(20, -EPIPE, 0),
          ctl(21, setup(0x80, 6, 0x0F00, 0, 5)), ret(21, -EPIPE, 0)}},        // no BOS below SuperSpeed
        // A USB 3 device: bcdUSB 3.00, 512-byte control packets (2^9),
        // 1024-byte bulk packets, each endpoint followed by its SuperSpeed
        // companion (no bursts, no streams), bMaxPower in 8 mA; and a BOS
        // descriptor with a USB 2.0 extension (LPM) and a SuperSpeed device
        // capability (full, high and 5 Gbit/s; all of it from full speed
        // on; U1 exit 1 us, U2 500 us), asked for by its 5 bytes first.
        {"enumeration at SuperSpeed",
         with({}, [](emu::device_spec &s) { s.speed = emu::bus_speed::super; }),
         {ctl(1, setup(0x80, 6, 0x0100, 0, 18)),
          ret_data(1, {18, 1, 0x00, 0x03, 0, 0, 0, 9, 0x3C, 0x83, 0x01, 0x0A, 0x00, 0x01, 0, 0, 0, 2}),
          ctl(2, setup(0x80, 6, 0x0200, 0, 255)),
          ret_data(2, {9, 2, 57, 0, 1, 1, 0, 0x80, 13,   9, 4, 0, 0, 3, 0xFF, 0, 0, 0,
                       7, 5, 0x03, 2, 0x00, 0x04, 0, 6, 0x30, 0, 0, 0, 0,
                       7, 5, 0x82, 2, 0x00, 0x04, 0, 6, 0x30, 0, 0, 0, 0,
                       7, 5, 0x81, 2, 0x00, 0x04, 0, 6, 0x30, 0, 0, 0, 0}),
          ctl(3, setup(0x80, 6, 0x0F00, 0, 5)), ret_data(3, {5, 0x0F, 22, 0, 2}),
          ctl(4, setup(0x80, 6, 0x0F00, 0, 22)),
          ret_data(4, {5, 0x0F, 22, 0, 2,   7, 0x10, 0x02, 0x02, 0, 0, 0,
                       10, 0x10, 0x03, 0, 0x0E, 0, 1, 0x01, 0xF4, 0x01}),
          ctl(5, setup(0x80, 6, 0x0F01, 0, 22)), ret(5, -EPIPE, 0),
          // what the kernel tells a USB 3 device after its address
          ctl(6, setup(0x00, 0x31, 40, 0, 0)), ret(6, 0, 0),                      // SET_ISOCH_DELAY
          out_ctl(7, setup(0x00, 0x30, 0, 0, 6), bytes(6, 1)), ret(7, 0, 6)}},  // SET_SEL
        // At full speed 64-byte bulk packets, USB 2.0 otherwise.
        {"configuration at full speed",
         with({}, [](emu::device_spec &s) { s.speed = emu::bus_speed::full; }),
         {ctl(1, setup(0x80, 6, 0x0100, 0, 8)), ret_data(1, {18, 1, 0x00, 0x02, 0, 0, 0, 64}),
          ctl(2, setup(0x80, 6, 0x0200, 0, 255)),
          ret_data(2, {9, 2, 39, 0, 1, 1, 0, 0x80, 50,   9, 4, 0, 0, 3, 0xFF, 0, 0, 0,
                       7, 5, 0x03, 2, 64, 0, 0,   7, 5, 0x82, 2, 64, 0, 0,   7, 5, 0x81, 2, 64, 0, 0}),
          ctl(3, setup(0x80, 6, 0x0F00, 0, 5)), ret(3, -EPIPE, 0),
          ctl(4, setup(0x00, 0x31, 40, 0, 0)), ret(4, -EPIPE, 0)}},               // no SET_ISOCH_DELAY below USB 3
        {"kernel's configuration is not the program's",
         with({}, [](emu::device_spec &s) { s.refuse_config_2 = true; }),
         {ctl(1, set_configuration(2)), ret(1, 0, 0),     // enumeration: the model is not asked
          ctl(2, set_configuration(2)), ret(2, -EPIPE, 0),   // a program's: the device refuses it
          ctl(3, set_configuration(1)), ret(3, 0, 0)}},
        {"command exchange",
         {},
         {out(1, 0x03, word(0x6BB6B66B)), ret(1, 0, 4), in(2, 0x82, 4096), ret_data(2, reply_of(0x6BB6B66B)),
          out(3, 0x03, frame8(0x6BB6B672, 0)), ret(3, 0, 8), in(4, 0x82, 4096), ret_data(4, reply_of(0x6BB6B672)),
          // a read before its command waits for the reply
          in(5, 0x82, 4096), out(6, 0x03, word(emu::cmd_stream_off)), ret(6, 0, 4),
          ret_data(5, reply_of(emu::cmd_stream_off))}},
        {"long reply in packets",
         with({}, [](emu::device_spec &s) { s.reply_len = 1300; }),
         {out(1, 0x03, word(0x6BB6B66B)), ret(1, 0, 4), in(2, 0x82, 4096), ret(2, 0, 1300)}},
        {"reply cut by a short read",
         with({}, [](emu::device_spec &s) { s.reply_len = 1024; }),
         // 512 bytes fill the read; the second packet is the next read's
         {out(1, 0x03, word(0x6BB6B66B)), ret(1, 0, 4), in(2, 0x82, 512), ret(2, 0, 512), in(3, 0x82, 512),
          ret(3, 0, 512)}},
        {"header and body as one URB each",
         {},
         stream_on() + std::vector<step>{in(1, 0x81, 64), ret_data(1, header), in(2, 0x81, 40000), ret_data(2, body),
                                         in(3, 0x81, 64), ret_data(3, emu::frame_header(2, 1, 28)), in(4, 0x81, 40000),
                                         ret_data(4, body2)}},
        {"body longer than the read babbles",
         with({}, [](emu::device_spec &s) { s.body_len = 45000; }),
         stream_on() + std::vector<step>{in(1, 0x81, 64), ret(1, 0, 28), in(2, 0x81, 40000), ret(2, -EOVERFLOW, 40000)}},
        {"512-byte packet into a 64-byte read is babble",
         with({}, [](emu::device_spec &s) { s.header_len = 512; }),
         stream_on() + std::vector<step>{in(1, 0x81, 64), ret(1, -EOVERFLOW, 64)}},
        {"overflow fault: the device goes on past its data and fills the read",
         with({{0x82, 0, 1, emu::fault::overflow}}),
         {out(1, 0x03, word(0x6BB6B66B)), ret(1, 0, 4), in(2, 0x82, 4096), ret(2, -EOVERFLOW, 4096)}},
        {"short data",
         with({{0x82, 0, 1, emu::fault::short_data, 2}}),
         {out(1, 0x03, word(0x6BB6B66B)), ret(1, 0, 4), in(2, 0x82, 4096), ret_data(2, part(reply_of(0x6BB6B66B), 0, 2))}},
        {"short command write",
         with({{0x03, 0, 1, emu::fault::short_data, 1}}),
         {out(1, 0x03, word(0x6BB6B66B)), ret(1, 0, 1)}},
        {"zero-length reply, nothing consumed",
         with({{0x82, 0, 1, emu::fault::zero_length}}),
         {out(1, 0x03, word(0x6BB6B66B)), ret(1, 0, 4), in(2, 0x82, 4096), ret(2, 0, 0), in(3, 0x82, 4096),
          ret_data(3, reply_of(0x6BB6B66B))}},
        {"stalled command write held until the halt is cleared",
         with({{0x03, 0, 1, emu::fault::stall}}),
         {out(1, 0x03, word(0x6BB6B66B)), ret(1, -EPIPE, 0), ctl(2, endpoint_status(0x03)), ret_data(2, {1, 0}),
          out(3, 0x03, word(0x6BB6B66B)), ret(3, -EPIPE, 0),     // still halted
          ctl(4, clear_halt(0x82)), ret(4, 0, 0),                 // another endpoint's halt
          out(5, 0x03, word(0x6BB6B66B)), ret(5, -EPIPE, 0),
          ctl(6, clear_halt(0x03)), ret(6, 0, 0), ctl(7, endpoint_status(0x03)), ret_data(7, {0, 0}),
          out(8, 0x03, word(0x6BB6B66C)), ret(8, 0, 4), in(9, 0x82, 4096), ret_data(9, reply_of(0x6BB6B66C))}},
        {"stalled reply held until the halt is cleared",
         with({{0x82, 0, 1, emu::fault::stall}}),
         {out(1, 0x03, word(0x6BB6B66B)), ret(1, 0, 4), in(2, 0x82, 4096), ret(2, -EPIPE, 0), in(3, 0x82, 4096),
          ret(3, -EPIPE, 0), ctl(4, clear_halt(0x82)), ret(4, 0, 0), in(5, 0x82, 4096),
          ret_data(5, reply_of(0x6BB6B66B))}},
        {"configuration clears a halt",
         with({{0x82, 0, 1, emu::fault::stall}}),
         {ctl(1, set_configuration(1)), ret(1, 0, 0), in(2, 0x82, 4096), ret(2, -EPIPE, 0),
          ctl(3, set_configuration(1)), ret(3, 0, 0), ctl(4, endpoint_status(0x82)), ret_data(4, {0, 0})}},
        {"hanging reply answered only by its unlink",
         with({{0x82, 0, 1, emu::fault::hang}}),
         {out(1, 0x03, word(0x6BB6B66B)), ret(1, 0, 4), in(2, 0x82, 4096),
          ctl(3, get_status_device), ret(3, 0, 2),   // the hanging read has not been answered
          unl(4, 2), ret_unl(4, -ECONNRESET),
          ctl(5, get_status_device), ret(5, 0, 2),   // and never is: this answer comes next
          in(6, 0x82, 4096), ret_data(6, reply_of(0x6BB6B66B))}},
        {"hanging frame read does not hold up the command endpoints",
         with({{0x81, 0, -1, emu::fault::hang}}),
         stream_on() + std::vector<step>{in(1, 0x81, 64), out(2, 0x03, word(emu::cmd_stream_off)), ret(2, 0, 4),
                                         in(3, 0x82, 4096), ret_data(3, reply_of(emu::cmd_stream_off)), unl(4, 1),
                                         ret_unl(4, -ECONNRESET)}},
        {"silent stream: a frame read waits until unlinked",
         with({}, [](emu::device_spec &s) { s.stream = emu::stream_kind::silent; }),
         stream_on() + std::vector<step>{in(1, 0x81, 64), unl(2, 1), ret_unl(2, -ECONNRESET), in(3, 0x81, 64), unl(4, 3),
                                         ret_unl(4, -ECONNRESET)}},
        {"unlink of a completed seqnum",
         {},
         {out(1, 0x03, word(0x6BB6B66B)), ret(1, 0, 4), unl(2, 1), ret_unl(2, 0), unl(3, 77), ret_unl(3, 0)}},
        {"delayed reply comes after a later request on endpoint 0",
         with({{0x82, 0, 1, emu::fault::none, 0, 150}}),
         {out(1, 0x03, word(0x6BB6B66B)), ret(1, 0, 4), in(2, 0x82, 4096), ctl(3, get_status_device), ret(3, 0, 2),
          ret_data(2, reply_of(0x6BB6B66B))}},
        {"delayed reply unlinked before it is due",
         with({{0x82, 0, 1, emu::fault::none, 0, 5000}}),
         // the next read is not held up behind the unlinked one, and gets the reply
         {out(1, 0x03, word(0x6BB6B66B)), ret(1, 0, 4), in(2, 0x82, 4096), unl(3, 2), ret_unl(3, -ECONNRESET),
          in(4, 0x82, 4096), ret_data(4, reply_of(0x6BB6B66B))}},
        {"unplug during a frame read detaches the port",
         with({{0x81, 0, 1, emu::fault::unplug}}),
         stream_on() + std::vector<step>{in(1, 0x81, 64), unplugged()},
         1},
        {"unplug at a command write",
         with({{0x03, 1, 1, emu::fault::unplug}}),
         {out(1, 0x03, word(0x6BB6B66B)), ret(1, 0, 4), in(2, 0x82, 4096), ret(2, 0, 4),
          out(3, 0x03, word(0x6BB6B66C)), unplugged()},
         1},
        {"unknown endpoint stalls",
         {},
         {in(1, 0x84, 64), ret(1, -EPIPE, 0), out(2, 0x01, word(1)), ret(2, -EPIPE, 0)}},
        {"a short read under SHORT_NOT_OK fails after its data",
         {},
         {out(1, 0x03, word(0x6BB6B66B)), ret(1, 0, 4), with_flags(in(2, 0x82, 4096), short_not_ok),
          ret_data(2, reply_of(0x6BB6B66B), -EREMOTEIO)}},
        {"a read filled to its length under SHORT_NOT_OK succeeds",
         {},
         {out(1, 0x03, word(0x6BB6B66B)), ret(1, 0, 4), with_flags(in(2, 0x82, 4), short_not_ok),
          ret_data(2, reply_of(0x6BB6B66B))}},
        {"a zero-length reply under SHORT_NOT_OK fails",
         with({{0x82, 0, 1, emu::fault::zero_length}}),
         {out(1, 0x03, word(0x6BB6B66B)), ret(1, 0, 4), with_flags(in(2, 0x82, 4096), short_not_ok), ret(2, -EREMOTEIO, 0),
          in(3, 0x82, 4096), ret_data(3, reply_of(0x6BB6B66B))}},
        {"SHORT_NOT_OK means nothing to a write",
         with({{0x03, 0, 1, emu::fault::zero_length}}),
         {with_flags(out(1, 0x03, word(0x6BB6B66B)), short_not_ok), ret(1, 0, 0)}},
        {"reads of one endpoint answered in their order",
         with({{0x82, 1, 1, emu::fault::zero_length}}),
         // the second read's outcome is due at once, but the first waits for the reply
         {in(1, 0x82, 4096), in(2, 0x82, 4096), ctl(3, get_status_device), ret(3, 0, 2), out(4, 0x03, word(0x6BB6B66B)),
          ret(4, 0, 4), ret_data(1, reply_of(0x6BB6B66B)), ret(2, 0, 0)}},
        {"interface setting clears a halt",
         with({{0x82, 0, 1, emu::fault::stall}}),
         {ctl(1, set_configuration(1)), ret(1, 0, 0), out(2, 0x03, word(0x6BB6B66B)), ret(2, 0, 4),
          in(3, 0x82, 4096), ret(3, -EPIPE, 0), ctl(4, setup(0x01, 11, 0, 0, 0)), ret(4, 0, 0),
          ctl(5, endpoint_status(0x82)), ret_data(5, {0, 0}), in(6, 0x82, 4096), ret_data(6, reply_of(0x6BB6B66B))}},
        {"halt set by SET_FEATURE until cleared",
         {},
         {ctl(1, setup(0x02, 3, 0, 0x82, 0)), ret(1, 0, 0), ctl(2, endpoint_status(0x82)), ret_data(2, {1, 0}),
          out(3, 0x03, word(0x6BB6B66B)), ret(3, 0, 4), in(4, 0x82, 4096), ret(4, -EPIPE, 0),
          ctl(5, clear_halt(0x82)), ret(5, 0, 0), in(6, 0x82, 4096), ret_data(6, reply_of(0x6BB6B66B))}},
        {"a read as long as a submission may be",
         {},
         {out(1, 0x03, word(0x6BB6B66B)), ret(1, 0, 4), in(2, 0x82, 1 << 24), ret_data(2, reply_of(0x6BB6B66B))}},
        {"zero-length requests on an URB of either direction",
         {},
         // no data stage: nothing comes after either answer
         {ctl_as(1, set_configuration(1), true), ret(1, 0, 0), ctl_as(2, setup(0x80, 6, 0x0100, 0, 0), false),
          ret(2, 0, 0), ctl_as(3, setup(0x80, 6, 0x0100, 0, 0), true), ret(3, 0, 0)}},
        {"unlink answered with the unlink's own seqnum",
         with({{0x82, 0, 1, emu::fault::hang}}),
         {out(1, 0x03, word(0x6BB6B66B)), ret(1, 0, 4), in(2, 0x82, 4096), in(3, 0x81, 64), unl(40, 3),
          ret_unl(40, -ECONNRESET), unl(41, 3), ret_unl(41, 0), unl(42, 2), ret_unl(42, -ECONNRESET)}},
    };
}

class scripted : public ::testing::TestWithParam<scripted_case> {};

// Plays the kernel from a single thread: sending steps do not wait, and expecting steps block in
// next() for at most 10 s. A wrong order shows as a wrong seqnum, a missing answer as no answer.
void run_steps(served &s, kernel_side &k, const std::vector<step> &steps) {
    // The submission that the unplugged step unlinks. Only bulk and unknown-endpoint submits set
    // it, not control requests, so a case with an unplug must have the fault's own transfer as its
    // last submit.
    std::uint32_t last_submitted = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const step &st = steps[i];
        // Adds the step's index and seqnum to a failure, since the same few lines check the steps
        // of every case.
        SCOPED_TRACE("step " + std::to_string(i) + " seq " + std::to_string(st.seq));
        switch (st.what) {
        case step::submit:
            k.submit(st.seq, st.ep, st.length, st.data, {}, st.flags);
            last_submitted = st.seq;
            break;
        case step::control:
            k.control(st.seq, st.data, st.length, st.direction, st.out);
            break;
        case step::unlink:
            k.unlink(st.seq, st.target);
            break;
        case step::ret: {
            const std::optional<answer> a = k.next();
            ASSERT_TRUE(a.has_value()) << "no answer\n" << s.log;
            EXPECT_EQ(a->code, emu::usbip::ret_submit);
            // A wrong seqnum ends the run here, because everything read after it would be compared
            // with the wrong step.
            ASSERT_EQ(a->seqnum, st.seq) << s.log;
            EXPECT_EQ(a->status, st.status);
            // Guards the count that ret() leaves at -1 when the case does not care about it.
            if (st.actual >= 0) {
                EXPECT_EQ(a->actual, st.actual);
            }
            if (st.check_data) {
                // The comparison is made outside the macro so that a failure prints a short
                // message and not tens of thousands of bytes of frame data.
                EXPECT_TRUE(a->data == st.data) << "data differ";
            }
            break;
        }
        case step::ret_unlink: {
            const std::optional<answer> a = k.next();
            ASSERT_TRUE(a.has_value()) << "no answer\n" << s.log;
            EXPECT_EQ(a->code, emu::usbip::ret_unlink);
            ASSERT_EQ(a->seqnum, st.seq) << s.log;
            EXPECT_EQ(a->status, st.status);
            break;
        }
        case step::unplugged: {
            // The port is detached; until the kernel closes the connection
            // nothing is answered but unlinks (so the last submission never is).
            for (int w = 0; w < 1000 && s.unplugs == 0; ++w) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // Exactly one: the wait before this gives the transport up to 10 s to report the
            // detach, and a second report would fail here as well.
            ASSERT_EQ(s.unplugs.load(), 1) << s.log;
            // This request must stay unanswered. It is sent before the unlink, so if the transport
            // did answer it, that answer would be read first and fail the check for an unlink's
            // answer.
            k.control(9000, get_status_device);
            k.unlink(9001, last_submitted);
            const std::optional<answer> a = k.next();
            ASSERT_TRUE(a.has_value()) << s.log;
            EXPECT_EQ(a->code, emu::usbip::ret_unlink) << s.log;
            EXPECT_EQ(a->seqnum, 9001u);
            // -ECONNRESET and not 0: the transfer that met the unplug was still pending and had
            // not been given an answer.
            EXPECT_EQ(a->status, -ECONNRESET);
            break;
        }
        }
    }
}

TEST_P(scripted, exchange) {
    const scripted_case &c = GetParam();
    served s(c.spec);
    kernel_side k(s.kernel_fd);
    run_steps(s, k, c.steps);
    // Skipped after an unplug, when requests are no longer answered and next() would wait out its
    // 10 s.
    if (c.unplugs == 0) {
        // Nothing else was sent: the next answer is this request's.
        k.control(9999, get_status_device);
        const std::optional<answer> a = k.next();
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(a->seqnum, 9999u) << s.log;
    }
    // The connection is cut between two messages, so the transport must report an orderly close
    // and not a message cut short.
    EXPECT_EQ(s.finish(), emu::usbip_end::closed) << s.error;
    // Checked after the transport's thread has been joined, so a late or repeated detach is
    // counted as well.
    EXPECT_EQ(s.unplugs.load(), c.unplugs);
}

// A test name may hold letters, digits and underscores, so any other character becomes an
// underscore: "short data" turns into short_data. Names within one suite must still differ after
// that, as two that differ only in punctuation would become the same test.
template <typename C>
std::string case_name(const ::testing::TestParamInfo<C> &info) {
    std::string n;
    // The cast is needed because isalnum is undefined for a negative char.
    for (const char *p = info.param.name; *p != '\0'; ++p) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return n;
}

INSTANTIATE_TEST_SUITE_P(usbip, scripted, ::testing::ValuesIn(scripted_cases()), case_name<scripted_case>);

// --------------------------------------------------------- a kernel side that misbehaves

// A CMD_SUBMIT header with every field as given (OUT data not included).
bytes submit_header(std::uint32_t seq, std::uint32_t direction, std::uint32_t ep, std::uint32_t length,
                    const bytes &setup_bytes = {}, std::uint32_t packets = 0) {
    bytes m;
    // The header's ten words in order: command, seqnum, device id, direction, endpoint, flags,
    // length, start frame, packet count, interval. Unlike kernel_side::submit, nothing is masked
    // or derived, so direction 2 or endpoint 16 goes out as it is.
    for (std::uint32_t w : {emu::usbip::cmd_submit, seq, 1u << 16 | 2u, direction, ep, 0u, length, 0u, packets, 0u}) {
        be32(m, w);
    }
    bytes st = setup_bytes;
    st.resize(8, 0);
    m.insert(m.end(), st.begin(), st.end());
    return m;
}

// Joins messages into one byte string, or puts data behind a header, so that a case can say
// exactly what is on the wire.
bytes operator+(bytes a, const bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct hostile_case {
    const char *name;
    // Everything the kernel's side sends, written in one go. It may be a valid message followed by
    // a bad one.
    bytes sent;
    bool then_close;        // the kernel's side closes after sending
    // Each of these answers must carry seqnum 1, so a valid message placed before the bad part has
    // to use that number.
    int answers;            // answers that come before the end
    emu::usbip_end end;
    // Looked for anywhere in the reason; an empty string is found in any reason and so checks
    // nothing.
    const char *error;      // in the reason given
};

std::vector<hostile_case> hostile_cases() {
    // A valid request that comes first in some cases: its answer shows that what precedes a bad
    // message is still served.
    const bytes get_status = submit_header(1, 1, 0, 2, get_status_device);
    // Its wLength is 18, so a buffer of 64 bytes, or an URB going OUT, contradicts the request
    // itself.
    const bytes get_device = setup(0x80, 6, 0x0100, 0, 18);
    // The length limit is tested just past its edge: 1 << 24 is 16777216 bytes, which a scripted
    // case has accepted, and one more is refused here. 0xFFFFFFF0 would be -16 as a signed number
    // and slip under an upper bound, so the length has to be taken as unsigned. The cut cases stop
    // at 30 and 47 of 48 header bytes, and at 10 and 0 bytes of announced data, and the reason
    // must give those counts.
    return {
        {"IN read of 0x7fffffff bytes", submit_header(5, 1, 1, 0x7fffffff), false, 0, emu::usbip_end::malformed,
         "seq=5 (ep 1 IN, length 2147483647): a buffer longer than 16 MiB"},
        {"IN read one byte over 16 MiB", submit_header(5, 1, 2, (1u << 24) + 1), false, 0, emu::usbip_end::malformed,
         "longer than 16 MiB"},
        {"length with the top bit set", submit_header(5, 1, 2, 0xFFFFFFF0u), false, 0, emu::usbip_end::malformed,
         "longer than 16 MiB"},
        // refused at its header, before any of its data is waited for
        {"OUT write declaring 0x7fffffff bytes", submit_header(6, 0, 3, 0x7fffffff) + bytes(10, 0xAB), false, 0,
         emu::usbip_end::malformed, "seq=6 (ep 3 OUT, length 2147483647): a buffer longer than 16 MiB"},
        {"SET_CONFIGURATION on an IN URB of 64 bytes", get_status + submit_header(7, 1, 0, 64, set_configuration(1)),
         false, 1, emu::usbip_end::malformed, "seq=7 (ep 0 IN, length 64): a control buffer that is not the request's wLength"},
        {"GET_DESCRIPTOR on an OUT URB", submit_header(8, 0, 0, 18, get_device) + bytes(18, 0), false, 0,
         emu::usbip_end::malformed, "seq=8 (ep 0 OUT, length 18): a control URB against its request's direction"},
        {"GET_DESCRIPTOR with a buffer longer than wLength", submit_header(9, 1, 0, 64, get_device), false, 0,
         emu::usbip_end::malformed, "not the request's wLength"},
        {"isochronous", submit_header(10, 1, 1, 64, {}, 1), false, 0, emu::usbip_end::malformed, "isochronous"},
        {"endpoint 16", submit_header(11, 1, 16, 64), false, 0, emu::usbip_end::malformed, "no such endpoint"},
        {"direction 2", submit_header(12, 2, 1, 64), false, 0, emu::usbip_end::malformed, "no such endpoint"},
        {"30 bytes of a header", part(get_status, 0, 30), true, 0, emu::usbip_end::cut_short,
         "the connection ended 30 bytes into a 48-byte header"},
        {"a header cut after a whole message", get_status + part(get_status, 0, 47), true, 1, emu::usbip_end::cut_short,
         "47 bytes into a 48-byte header"},
        {"OUT submit with 10 of its 1000 bytes", submit_header(13, 0, 3, 1000) + bytes(10, 0x55), true, 0,
         emu::usbip_end::cut_short, "with 10 of the 1000 bytes of data of CMD_SUBMIT seq=13"},
        {"OUT submit with none of its 4 bytes", submit_header(14, 0, 3, 4), true, 0, emu::usbip_end::cut_short,
         "with 0 of the 4 bytes of data of CMD_SUBMIT seq=14"},
        {"whole messages, then the end", get_status, true, 1, emu::usbip_end::closed, ""},
    };
}

class hostile : public ::testing::TestWithParam<hostile_case> {};

TEST_P(hostile, ends_with_its_reason) {
    const hostile_case &c = GetParam();
    served s(emu::device_spec{});
    kernel_side k(s.kernel_fd);
    // Seqnum 1 is the valid IN request that leads some of the cases, and the two bytes of its
    // answer have to be read along with the header.
    k.in_seqs = {1};
    k.raw(c.sent);
    // Closes the sending half alone: the transport meets the end of its input, while answers
    // already owed can still be read on this side.
    if (c.then_close) shutdown(s.kernel_fd, SHUT_WR);
    for (int i = 0; i < c.answers; ++i) {
        const std::optional<answer> a = k.next();
        ASSERT_TRUE(a.has_value()) << s.log;
        EXPECT_EQ(a->seqnum, 1u);
    }
    // Without this wait `end` and `error` could still be changing. In the cases that do not close,
    // the transport has to stop by itself because of the bad message.
    ASSERT_TRUE(s.ended()) << "still serving\n" << s.log;
    EXPECT_EQ(s.end, c.end) << s.error;
    EXPECT_NE(s.error.find(c.error), std::string::npos) << s.error;
    // Nothing more was answered: the kernel's reading stays in step.
    pollfd p{s.kernel_fd, POLLIN, 0};
    if (!c.then_close) {
        // No waiting is needed, as the transport has returned and anything it sent would already
        // be here. A result of 0 also means that it has not shut the connection down itself.
        EXPECT_EQ(poll(&p, 1, 0), 0) << s.log;
    }
}

INSTANTIATE_TEST_SUITE_P(usbip, hostile, ::testing::ValuesIn(hostile_cases()), case_name<hostile_case>);

// --------------------------------------------------------- the connection

TEST(usbip_connection, messages_split_and_joined_arbitrarily) {
    // The kernel's messages may arrive in any pieces: a header split across
    // reads, several messages in one.
    served s(emu::device_spec{});
    // Used for reading the answers only; the messages are built by a second kernel_side on a
    // socket pair of its own.
    kernel_side sink(s.kernel_fd);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Writes into a pair with no device behind it, which turns submit() into a way of collecting
    // the messages as plain bytes: 52 for the write with its 4 bytes of data, then 48 and 48,
    // together 148.
    kernel_side gather(sv[0]);
    gather.submit(1, 0x03, 4, word(0x6BB6B66B));
    gather.submit(2, 0, 18, {}, setup(0x80, 6, 0x0100, 0, 18));
    gather.submit(3, 0x82, 4096);
    bytes all(1024);
    const ssize_t n = read(sv[1], all.data(), all.size());
    ASSERT_GT(n, 0);
    all.resize(static_cast<std::size_t>(n));
    // The pieces are 1 byte long, then 4, 7, 3, 6, 9, 5 and 8, and from there 4 again. All are far
    // shorter than a header, so each header arrives in several reads, and some pieces can straddle
    // the end of one message and the start of the next.
    for (std::size_t at = 0, piece = 1; at < all.size(); at += piece, piece = piece % 7 + 3) {
        const std::size_t len = std::min(piece, all.size() - at);
        ASSERT_EQ(write(s.kernel_fd, all.data() + at, len), static_cast<ssize_t>(len));
        // A pause that gives the transport a chance to read each piece alone; written back to
        // back, the pieces would tend to be joined again in the socket.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    close(sv[0]);
    close(sv[1]);
    // The IN submissions were noted by `gather`, not by this object. Without them here the 18
    // descriptor bytes would be left unread and taken for the next header.
    sink.in_seqs = {2, 3};
    for (std::uint32_t seq : {1u, 2u, 3u}) {
        const std::optional<answer> a = sink.next();
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(a->seqnum, seq);
        EXPECT_EQ(a->status, 0);
    }
}

TEST(usbip_connection, stop_descriptor_ends_serving) {
    int stop[2];
    ASSERT_EQ(pipe(stop), 0);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    auto model = emu::make_firmware(emu::device_spec{});
    emu::usbip_options opt;
    opt.stop_fd = stop[0];
    emu::usbip_end end = emu::usbip_end::failed;
    std::thread t([&] { end = emu::serve_usbip(*model, sv[1], opt); });
    // The byte stays in the pipe until it is read, so it does not matter whether the serving
    // thread has already begun to wait or starts later.
    ASSERT_EQ(write(stop[1], "x", 1), 1);
    t.join();
    // The variable is plain, so it is read after the join. The kernel's end is still open here,
    // which leaves the stop descriptor as the reason for ending.
    EXPECT_EQ(end, emu::usbip_end::stopped);
    for (int fd : {stop[0], stop[1], sv[0], sv[1]}) close(fd);
}

// Serving a descriptor that is not open (or a stop descriptor that is
// not) ends at once with the reason, instead of polling it for ever.
TEST(usbip_connection, descriptor_not_open_is_a_failure_not_a_spin) {
    // All that the serving thread touches is kept together and shared with it. If the thread has
    // to be left running, this stays alive with it after the loop has moved on.
    struct outcome {
        std::unique_ptr<emu::device_model> model = emu::make_firmware(emu::device_spec{});
        emu::usbip_options opt;
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        emu::usbip_end end = emu::usbip_end::closed;
        std::string error;
    };
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // Duplicating and closing at once yields a number that was valid a moment ago and now names
    // nothing. It stays that way as long as nothing opens another descriptor before it is used.
    const int not_open = dup(sv[0]);
    close(not_open);
    struct case_ {
        int fd, stop_fd;
        const char *why;
    };
    for (const case_ &c : {case_{not_open, -1, "the socket is not open"},
                           case_{sv[1], not_open, "the stop descriptor is not open"}}) {
        auto o = std::make_shared<outcome>();
        o->opt.stop_fd = c.stop_fd;
        // The shared pointer and the descriptor are captured by value, because the loop's own
        // variables are gone by the time a detached thread would use them.
        std::thread t([o, fd = c.fd] {
            o->end = emu::serve_usbip(*o->model, fd, o->opt, &o->error);
            const std::lock_guard<std::mutex> hold(o->mu);
            o->done = true;
            o->cv.notify_all();
        });
        bool done = false;
        {
            std::unique_lock<std::mutex> hold(o->mu);
            // A join alone would hang on the very failure looked for, so the end is waited for
            // with a limit first.
            done = o->cv.wait_for(hold, std::chrono::seconds(10), [&o] { return o->done; });
        }
        if (!done) {
            t.detach();   // still polling: it never ends
            ADD_FAILURE() << c.why << ": still serving after 10 s";
            continue;
        }
        t.join();
        EXPECT_EQ(o->end, emu::usbip_end::failed);
        EXPECT_EQ(o->error, c.why);
    }
    close(sv[0]);
    close(sv[1]);
}

// The kernel's side sends and never reads: the answers wait for room, and
// the stop descriptor still ends serving.
TEST(usbip_connection, stop_descriptor_ends_serving_held_in_sending) {
    int stop[2];
    ASSERT_EQ(pipe(stop), 0);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    auto model = emu::make_firmware(emu::device_spec{});
    emu::usbip_options opt;
    opt.stop_fd = stop[0];
    emu::usbip_end end = emu::usbip_end::failed;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::thread t([&] {
        end = emu::serve_usbip(*model, sv[1], opt);
        const std::lock_guard<std::mutex> hold(mu);
        done = true;
        cv.notify_all();
    });
    // With the test's end non-blocking, a full connection shows as EAGAIN; a blocking send would
    // stop the test itself before it could write to the stop pipe.
    ASSERT_EQ(fcntl(sv[0], F_SETFL, O_NONBLOCK), 0);
    // A request whose answer is larger than itself: 48 bytes ask for the 39-byte configuration,
    // which comes back as 48 + 39 = 87. The unread answers therefore fill the connection soon, and
    // the transport has to wait for room.
    const bytes request = submit_header(1, 1, 0, 255, setup(0x80, 6, 0x0200, 0, 255));
    std::size_t at = 0;   // into the request being sent
    // `full` counts refusals in a row. A single one may just mean that the transport is slow, so
    // any accepted byte sets it back to 0.
    for (int full = 0; full < 2;) {
        const ssize_t w = send(sv[0], request.data() + at, request.size() - at, MSG_NOSIGNAL);
        if (w < 0 && errno == EAGAIN) {
            ++full;   // taken no more, twice 300 ms apart: held in sending
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            continue;
        }
        ASSERT_GT(w, 0) << std::strerror(errno);
        // Keeps the messages whole across partial sends: if 20 of 48 bytes were taken, the next
        // send starts at byte 20, and once its 28 bytes are gone the offset is (20 + 28) % 48 = 0,
        // the start of a new request.
        at = (at + static_cast<std::size_t>(w)) % request.size();
        full = 0;
    }
    ASSERT_EQ(write(stop[1], "x", 1), 1);
    {
        std::unique_lock<std::mutex> hold(mu);
        // An EXPECT, not an ASSERT, so that a failure still reaches the close and the join below;
        // leaving the test with the thread unjoined would end the whole program.
        EXPECT_TRUE(cv.wait_for(hold, std::chrono::seconds(10), [&] { return done; })) << "still sending";
    }
    // Makes the join below return even when the stop was not heeded. This end is closed here,
    // which is why it is missing from the list at the end.
    close(sv[0]);   // a send still waiting fails now
    t.join();
    EXPECT_EQ(end, emu::usbip_end::stopped);
    for (int fd : {stop[0], stop[1], sv[1]}) close(fd);
}

TEST(usbip_connection, garbage_is_a_failure_not_a_hang) {
    served s(emu::device_spec{});
    // Exactly one header's length, so the transport has a complete message to judge and cannot
    // call it cut short.
    bytes junk(48, 0xEE);
    ASSERT_EQ(write(s.kernel_fd, junk.data(), junk.size()), 48);
    // Nothing is closed or shut down before this join: the transport must give up on its own.
    s.thread.join();
    // An empty thread for the destructor to join, as in finish().
    s.thread = std::thread([] {});
    EXPECT_EQ(s.end, emu::usbip_end::malformed);
    EXPECT_NE(s.error.find("not a USB/IP command"), std::string::npos) << s.error;
}

TEST(usbip_connection, log_names_every_message) {
    served s(emu::device_spec{});
    kernel_side k(s.kernel_fd);
    k.submit(41, 0x03, 4, word(0x6BB6B66B));
    k.submit(42, 0x82, 4096);
    // By the time the unlink is handled the read has been answered, since its reply was ready
    // after the first write. Hence status 0 in the expected line, and three answers in all.
    k.unlink(43, 42);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(k.next().has_value());
    // The serving thread appends to the log, so it is joined before the log is searched.
    s.finish();
    for (const char *line : {"CMD_SUBMIT seq=41 ep=0x03 OUT len=4 flags=0x0 data=6bb6b66b",
                             "RET_SUBMIT seq=41 ep=0x03 status=0 actual=4",
                             "CMD_SUBMIT seq=42 ep=0x82 IN len=4096",
                             "RET_SUBMIT seq=42 ep=0x82 status=0 actual=4 data=6b55ceac", "CMD_UNLINK seq=43 unlink=42",
                             "RET_UNLINK seq=43 status=0"}) {
        EXPECT_NE(s.log.find(line), std::string::npos) << line << "\n" << s.log;
    }
}

// --------------------------------------------------------- recordings

// Every recording, served as the kernel would meet it: the kernel's own
// SET_CONFIGURATION first, then each recorded URB submitted in the order
// recorded; each must end exactly as recorded, byte for byte, and a URB
// recorded as cancelled must be answered only by its unlink.
std::vector<std::string> recordings() {
    std::vector<std::string> out;
    for (const auto &e : std::filesystem::directory_iterator(RECORDINGS_DIR)) {
        // A recording is a directory, and its name alone is kept: it becomes both the path in the
        // test and the test's name.
        if (e.is_directory()) out.push_back(e.path().filename().string());
    }
    // A directory is listed in no particular order; sorting gives the tests the same order on
    // every machine.
    std::sort(out.begin(), out.end());
    return out;
}

class replayed : public ::testing::TestWithParam<std::string> {};

TEST_P(replayed, served_as_recorded) {
    const std::string dir = std::string(RECORDINGS_DIR) + "/" + GetParam();
    usbmon::capture cap;
    std::string error;
    const bool ng = std::filesystem::exists(dir + "/session.pcapng");
    // The capture is read here on its own, besides being loaded into the model, so the test
    // decides from the records themselves what to send and what to expect.
    ASSERT_TRUE(usbmon::read(dir + (ng ? "/session.pcapng" : "/session.pcap"), cap, error)) << error;
    emu::recording_load rec = emu::load_recording(dir);
    ASSERT_TRUE(rec.model) << rec.error;
    // The model moves into `s` below, which keeps it alive to the end of the test; this pointer is
    // for asking it about mismatches afterwards.
    emu::replay_model *replay = rec.model.get();
    const int bus = rec.node.busnum, devnum = rec.node.devnum;
    served s(std::move(rec.model));
    kernel_side k(s.kernel_fd);
    // Stands for the kernel's own choice of configuration, which the transport answers without
    // asking the model. A SET_CONFIGURATION found in the recording then counts as the program's.
    k.control(1, set_configuration(1));
    ASSERT_EQ(k.next()->status, 0);

    // An URB id can come back for a later submission; storing it again makes the next completion
    // with that id match the newest one.
    std::map<std::uint64_t, std::uint32_t> seq_of;   // URB id -> seqnum
    std::uint32_t seq = 10;
    // Counts the completions compared, so that a recording from which everything was filtered out
    // does not pass as a success.
    int checked = 0;
    for (const usbmon::record &r : cap.records) {
        if (r.bus != bus || r.device != devnum) continue;
        // The two control requests that are replayed: SET_CONFIGURATION, and CLEAR_FEATURE
        // addressed to an endpoint.
        const bool standard = r.xfer == usbmon::control && r.has_setup &&
                              ((r.setup[0] == 0x00 && r.setup[1] == 9) || (r.setup[0] == 0x02 && r.setup[1] == 1));
        // A submission is skipped unless it is bulk or one of those two control requests. A
        // completion is skipped when no submission with its id was sent from here, for example one
        // whose start lies before the recording.
        if (r.type == 'S' ? r.xfer != usbmon::bulk && !standard : seq_of.count(r.id) == 0) continue;
        SCOPED_TRACE("record " + std::to_string(r.number) + ": " + r.text());
        if (r.type == 'S') {
            // The counter is raised first, so the recorded URBs get 11 and up, clear of the 1 used
            // for the configuration above.
            seq_of[r.id] = ++seq;
            if (r.xfer == usbmon::bulk) {
                // In a submission record the length is the buffer that was asked for; in a
                // completion, further down, it is the count that was transferred.
                k.submit(seq, r.ep, static_cast<int>(r.urb_len), r.data);
            } else {
                k.control(seq, bytes(r.setup.begin(), r.setup.end()));
            }
            continue;
        }
        const std::uint32_t s_seq = seq_of[r.id];
        // Both codes mark an URB that was cancelled. The unlink is sent where the recording has
        // the completion, so the read stays pending for as long as it did then.
        if (r.status == -ENOENT || r.status == -ECONNRESET) {
            // The offset keeps the unlink's own number apart from the submissions: cancelling 12
            // is sent as 100012.
            k.unlink(s_seq + 100000, s_seq);
            const std::optional<answer> a = k.next();
            ASSERT_TRUE(a.has_value()) << s.log;
            EXPECT_EQ(a->code, emu::usbip::ret_unlink);
            EXPECT_EQ(a->status, -ECONNRESET);
        } else {
            const std::optional<answer> a = k.next();
            ASSERT_TRUE(a.has_value()) << s.log;
            ASSERT_EQ(a->seqnum, s_seq) << s.log;
            EXPECT_EQ(a->status, r.status);
            EXPECT_EQ(a->actual, static_cast<int>(r.urb_len));
            if (r.in() && r.xfer == usbmon::bulk) {
                EXPECT_TRUE(a->data == r.data) << "data differ";
            }
        }
        ++checked;
    }
    EXPECT_GT(checked, 0);
    // The thread is joined before the model is asked, because until then the transport may still
    // be using it.
    s.finish();
    EXPECT_EQ(replay->mismatch(), "");
    // Transfers left over would mean that the model held recorded exchanges which this run never
    // reached.
    EXPECT_TRUE(replay->unused().empty());
}

INSTANTIATE_TEST_SUITE_P(usbip, replayed, ::testing::ValuesIn(recordings()),
                         [](const ::testing::TestParamInfo<std::string> &p) { return p.param; });

// --------------------------------------------------------- the program

// usbip_device started with `args`, and (`with_socket`) the kernel's end
// of the socket it serves, its own end passed as --fd.
struct program_run {
    std::unique_ptr<emu::child> program;
    // The test has to close it; it stays -1 when the program was started without a socket.
    int kernel = -1;
};

program_run start_program(std::vector<std::string> args, bool with_socket) {
    program_run p;
    int sv[2] = {-1, -1};
    if (with_socket) {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        // The program must not inherit the kernel's end. If it held a copy, closing this one in
        // the test would not bring it the end of the connection.
        fcntl(sv[0], F_SETFD, FD_CLOEXEC);
        args.push_back("--fd");
        // This end is left open across exec on purpose, and has the same number in the program as
        // here.
        args.push_back(std::to_string(sv[1]));
    }
    emu::child_options o;
    o.argv = {USBIP_DEVICE};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.stdin_pipe = false;
    p.program = std::make_unique<emu::child>(o);
    // With the copy in this process gone, the program is the sole holder of its end, so its exit
    // or shutdown shows as an end of file on the other side.
    if (with_socket) close(sv[1]);
    p.kernel = sv[0];
    return p;
}

// Its end: the exit status, 128 + the signal, or -1 (killed) after 10 s.
int wait_exit(program_run &p) { return p.program->wait(10000); }

struct usage_case {
    std::vector<std::string> args;
    std::string line;   // the first line on standard error, whole
};

class program_usage : public ::testing::TestWithParam<usage_case> {};

// The line that says what is wrong, then the usage, and 64.
TEST_P(program_usage, refused_with_64) {
    program_run p = start_program(GetParam().args, false);
    EXPECT_EQ(wait_exit(p), 64) << p.program->err();
    const std::string err = p.program->err();
    // Takes the first line with its newline. If there is no newline at all, find gives npos,
    // adding 1 makes it 0, and the empty string fails the comparison.
    EXPECT_EQ(err.substr(0, err.find('\n') + 1), "usbip_device: " + GetParam().line + "\n") << err;
    // The usage must begin right on the second line: "usbip_device: " has 14 characters and the
    // newline is one more, which makes 15 beyond the message itself.
    EXPECT_EQ(err.find("usage: usbip_device [--help] "), GetParam().line.size() + 15) << err;
}

const std::string not_a_fault = "not EP:N:KIND (stall, hang, unplug, overflow, zero-length) or EP:N:short:LEN";

// Options are given both as two arguments and joined by "=", and both forms must give the same
// message: --port 256 and --port=256 each end in "--port 256: not a number from 0 to 255". The
// numbers lie just outside their range, so the bounds themselves are tested.
INSTANTIATE_TEST_SUITE_P(
    usbip, program_usage,
    ::testing::Values(usage_case{{"--no-scatter-gather"}, "unknown option --no-scatter-gather"},
                      usage_case{{"--fault", "82:0:melt"}, "--fault 82:0:melt: " + not_a_fault},
                      usage_case{{"--fault", "82:x:stall"}, "--fault 82:x:stall: " + not_a_fault},
                      usage_case{{"--stream", "loud"}, "--stream loud: not frames, junk or silent"},
                      usage_case{{"--body-len", "-1"}, "--body-len -1: not a number from 0 to 16777216"},
                      usage_case{{"--product", "12345"}, "--product 12345: not a hexadecimal number from 0 to ffff"},
                      usage_case{{"--port"}, "--port needs a value"},
                      usage_case{{"--port", "256"}, "--port 256: not a number from 0 to 255"},
                      usage_case{{"--only-config-1=1"}, "--only-config-1 takes no value"},
                      usage_case{{"--replay", "/nonexistent", "--stream", "junk"}, "not with --replay: --stream"},
                      usage_case{{"extra"}, "unexpected argument extra"},
                      // The same with the value after "=", a value that is
                      // the next option, an empty one, a name cut short.
                      usage_case{{"--fault=82:0:melt"}, "--fault 82:0:melt: " + not_a_fault},
                      usage_case{{"--port=256"}, "--port 256: not a number from 0 to 255"},
                      usage_case{{"--body-len=-1"}, "--body-len -1: not a number from 0 to 16777216"},
                      usage_case{{"--replay=/nonexistent", "--stream=junk"}, "not with --replay: --stream"},
                      usage_case{{"--log", "--port", "1"}, "--log needs a value"},
                      usage_case{{"--port="}, "--port: the value is empty"},
                      usage_case{{"--por", "1"}, "unknown option --por"},
                      usage_case{{"--", "extra"}, "unknown option --"},
                      usage_case{{"--fd", "0"}, "--fd 0: not a socket"}));

// --help before anything wrong: the usage on standard output, 0.
TEST(usbip_program, help_prints_the_usage_and_ends_with_0) {
    // The last set has an unknown option behind --help: the help is given before the arguments
    // after it are judged.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--help"}, {"-h"}, {"--port", "1", "--help", "--frob"}}) {
        program_run p = start_program(args, false);
        EXPECT_EQ(wait_exit(p), 0) << args[0] << p.program->err();
        // rfind with position 0 can match at the very start only, so this asks whether the output
        // begins with the usage.
        EXPECT_EQ(p.program->out().rfind("usage: usbip_device [--help] ", 0), 0U) << args[0];
    }
}

TEST(usbip_program, serves_a_socket_with_its_device_options) {
    const std::string log = ::testing::TempDir() + "/usbip_program.log";
    // The log shows frame bytes: 0600 under umask 000, also over a log of another mode.
    std::ofstream(log) << "an older log\n";
    ASSERT_EQ(chmod(log.c_str(), 0644), 0);
    // With the mask cleared, a mode of 0600 can only come from the program. The mask belongs to
    // the whole process and is passed on at start, so it is put back as soon as the program is
    // running.
    const mode_t mask = umask(0);
    program_run p = start_program({"--fault=82:0:stall", "--product", "0a02", "--log", log}, true);
    umask(mask);
    kernel_side k(p.kernel);
    ASSERT_TRUE(p.program->wait_output("\n", 10000)) << p.program->err();
    EXPECT_EQ(p.program->out(), "usbip_device: attached\n");
    k.control(1, setup(0x80, 6, 0x0100, 0, 18));
    const std::optional<answer> d = k.next();
    ASSERT_TRUE(d.has_value());
    ASSERT_EQ(d->data.size(), 18u);
    // The product number is in bytes 10 and 11 of the device descriptor, low byte first: 02 0A is
    // 0x0A02, the value given as --product 0a02.
    EXPECT_EQ(d->data[10] | d->data[11] << 8, 0x0A02);
    k.submit(2, 0x03, 4, word(0x6BB6B66B));
    // The write on 0x03 succeeds because the fault is set for 0x82; it also makes a reply ready,
    // so the read after it fails through the fault alone.
    EXPECT_EQ(k.next()->status, 0);
    k.submit(3, 0x82, 4096);
    EXPECT_EQ(k.next()->status, -EPIPE);   // --fault 82:0:stall
    // Ends the connection between two messages, which is a clean end for the program. The log is
    // read after its exit, when it is complete.
    close(p.kernel);
    EXPECT_EQ(wait_exit(p), 0) << p.program->err();
    std::ifstream f(log);
    std::stringstream text;
    text << f.rdbuf();
    // -32 is -EPIPE on Linux, the status the stalled read was given above.
    EXPECT_NE(text.str().find("RET_SUBMIT seq=3 ep=0x82 status=-32 actual=0"), std::string::npos) << text.str();
    struct stat st {};
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    // The mask 07777 keeps the permission bits together with the set-id and sticky bits, so the
    // mode must be 0600 and nothing more.
    EXPECT_EQ(st.st_mode & 07777, 0600U);
}

// The log is a new file at its name, whatever stood there: an older log
// or a link, to another file or to nowhere, is replaced and never written
// through (the link's target keeps its content and mode, a missing one is
// not made). It is written as the messages come: a run killed outright
// leaves the lines up to then.
TEST(usbip_program, its_log_replaces_what_stands_at_its_name) {
    const std::string dir = ::testing::TempDir() + "/usbip_program_log";
    // Whatever an earlier run left here would spoil the count of directory entries at the end of
    // each case.
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(std::filesystem::create_directory(dir));
    const std::string log = dir + "/device.log", other = dir + "/other", nowhere = dir + "/nowhere";
    struct before {
        const char *name;
        // Puts in place what stands at the log's name before the program starts. It runs after the
        // old log is gone and the other file has been written anew.
        std::function<void()> lay;
        bool killed;
    };
    const std::vector<before> cases = {
        {"an_older_log", [&] { std::ofstream(log) << "an older log\n"; }, false},
        {"a_link_to_another_file", [&] { ASSERT_EQ(symlink(other.c_str(), log.c_str()), 0); }, false},
        {"a_link_to_nowhere", [&] { ASSERT_EQ(symlink(nowhere.c_str(), log.c_str()), 0); }, false},
        {"a_link_and_the_run_killed", [&] { ASSERT_EQ(symlink(other.c_str(), log.c_str()), 0); }, true},
    };
    for (const before &c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the log of the case before, or a link itself and not what it points to, so that
        // symlink() finds the name free.
        unlink(log.c_str());
        // Written again for every case, so damage done through a link in one case cannot carry
        // over to the next.
        std::ofstream(other) << "another file\n";
        ASSERT_EQ(chmod(other.c_str(), 0644), 0);
        c.lay();
        program_run p = start_program({"--log", log}, true);
        kernel_side k(p.kernel);
        k.submit(2, 0x03, 4, word(0x6BB6B66B));
        // The answer has been read before the program is killed, so the exchange is finished and
        // its line must already be in the log file.
        ASSERT_EQ(k.next()->status, 0);
        if (c.killed) {
            p.program->signal(SIGKILL);
            // Waits for the killed program to be gone before its log is looked at. The status is
            // not checked, since it just says which signal ended it.
            wait_exit(p);
        } else {
            close(p.kernel);
            EXPECT_EQ(wait_exit(p), 0) << p.program->err();
        }
        // Closed after the kill in this case, so that the end of the connection cannot have let
        // the program finish its log in an orderly way.
        if (c.killed) close(p.kernel);
        struct stat st {};
        // lstat looks at the name itself; stat would follow a link that was left in place and
        // report the regular file behind it.
        ASSERT_EQ(lstat(log.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << "the log is not a file of its own";
        EXPECT_EQ(st.st_mode & 07777, 0600U);
        std::ifstream f(log);
        std::stringstream text;
        text << f.rdbuf();
        EXPECT_NE(text.str().find("RET_SUBMIT seq=2 ep=0x03 status=0"), std::string::npos) << text.str();
        std::ifstream o(other);
        std::stringstream kept;
        kept << o.rdbuf();
        EXPECT_EQ(kept.str(), "another file\n") << "written through the link";
        ASSERT_EQ(stat(other.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644U);
        EXPECT_NE(access(nowhere.c_str(), F_OK), 0) << "the link's missing target was made";
        // Nothing but the log and the other file is left in the folder.
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator(dir)) ++entries;
        // The log and the other file make two. A third entry would be a temporary file left
        // behind, or the missing target of the link created after all.
        EXPECT_EQ(entries, 2U);
    }
}

// A device node at the log's name (--log /dev/null) is written to as it is,
// not replaced by a file: a copy of /dev/null in the case's folder stands
// for it.
TEST(usbip_program, its_log_into_a_device_node_leaves_the_node) {
    if (geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
    const std::string dir = ::testing::TempDir() + "/usbip_program_log_node";
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(std::filesystem::create_directory(dir));
    const std::string node = dir + "/null";
    // Character device 1:3 is what /dev/null is on Linux, so what the program writes there
    // vanishes as it would in the real one.
    ASSERT_EQ(mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << std::strerror(errno);
    program_run p = start_program({"--log", node}, true);
    kernel_side k(p.kernel);
    k.submit(2, 0x03, 4, word(0x6BB6B66B));
    ASSERT_EQ(k.next()->status, 0);
    close(p.kernel);
    EXPECT_EQ(wait_exit(p), 0) << p.program->err();
    struct stat st {};
    ASSERT_EQ(lstat(node.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device node was replaced";
    // The device numbers are compared too: a node made anew with other numbers would still be a
    // character device.
    EXPECT_EQ(st.st_rdev, makedev(1, 3));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator(dir)) ++entries;
    EXPECT_EQ(entries, 1U) << "a temporary file was left beside the node";
    std::filesystem::remove_all(dir);
}

TEST(usbip_program, sigterm_ends_it_cleanly) {
    program_run p = start_program({}, true);
    // The signal is sent once the program says it is attached, so it meets a program that is
    // serving and not one still starting.
    ASSERT_TRUE(p.program->wait_output("attached\n", 10000)) << p.program->err();
    p.program->signal(SIGTERM);
    EXPECT_EQ(wait_exit(p), 0) << p.program->err();
    // Closed after the wait: the program must end within the 10 s although this side still holds
    // the connection open.
    close(p.kernel);
}

TEST(usbip_program, unplug_shuts_the_socket) {
    program_run p = start_program({"--fault", "82:0:unplug"}, true);
    kernel_side k(p.kernel);
    k.submit(1, 0x82, 4096);
    // The read gets no answer of any kind; the next thing to see on this side is the end of the
    // connection.
    EXPECT_TRUE(k.at_end());
    close(p.kernel);
    EXPECT_EQ(wait_exit(p), 0) << p.program->err();
}

TEST(usbip_program, replay_mismatch_is_80) {
    program_run p = start_program({"--replay", std::string(RECORDINGS_DIR) + "/happy_path"}, true);
    kernel_side k(p.kernel);
    // Differs from the recording at its first transfer. The mismatch must show in the exit status,
    // which is otherwise 0 for a connection closed between messages.
    k.submit(1, 0x03, 4, word(0x11111111));   // not the recorded first command
    close(p.kernel);
    EXPECT_EQ(wait_exit(p), 80) << p.program->err();
}

TEST(usbip_program, attach_without_vhci_fails_with_1) {
    // With the driver loaded, the program could attach a device to this machine for real, so the
    // test runs only where it is absent.
    if (access("/sys/devices/platform/vhci_hcd.0", F_OK) == 0) GTEST_SKIP() << "vhci-hcd is loaded here";
    program_run p = start_program({}, false);
    EXPECT_EQ(wait_exit(p), 1);
    // No line about being attached may have been printed before the failure.
    EXPECT_EQ(p.program->out(), "");
}

// --fd that is not a connected stream socket: the usage at once, nothing
// served, nothing said on standard output.
struct fd_case {
    const char *name;
    // Called in the test's process; the program inherits the descriptor under the same number,
    // which is why it must stay open across exec.
    std::function<int()> make;   // the descriptor to pass (not closed on exec), or -1 for none
    const char *why;
};

class program_fd : public ::testing::TestWithParam<fd_case> {};

TEST_P(program_fd, refused_with_64) {
    const fd_case &c = GetParam();
    const int fd = c.make();
    // 99 stands in when the case makes no descriptor, a number high enough not to be in use in the
    // program.
    program_run p = start_program({"--fd", std::to_string(fd >= 0 ? fd : 99)}, false);
    EXPECT_EQ(wait_exit(p), 64) << p.program->err();
    EXPECT_EQ(p.program->out(), "");
    EXPECT_NE(p.program->err().find(std::string("--fd ") + std::to_string(fd >= 0 ? fd : 99) + ": " + c.why),
              std::string::npos)
        << p.program->err();
    // Closed after the program has ended, so the descriptor was open here for the whole run.
    if (fd >= 0) close(fd);
}

int socket_pair_end(int type) {
    int sv[2];
    if (socketpair(AF_UNIX, type, 0, sv) != 0) return -1;
    // The socket passed no longer has a peer, but the type is still readable from it, and the
    // datagram case must be refused for its type.
    close(sv[1]);   // the other end closed: still a socket of this type
    return sv[0];
}

// The cases go one step further each time: a number that is not open, an open one that is no
// socket, a socket of the wrong type, and a stream socket without a peer. Each has a message of
// its own.
INSTANTIATE_TEST_SUITE_P(
    usbip, program_fd,
    ::testing::Values(fd_case{"not_open", [] { return -1; }, "not open"},
                      fd_case{"regular_file", [] { return open("/proc/self/cmdline", O_RDONLY); }, "not a socket"},
                      fd_case{"pipe",
                              [] {
                                  int pp[2];
                                  if (pipe(pp) != 0) return -1;
                                  close(pp[1]);
                                  return pp[0];
                              },
                              "not a socket"},
                      fd_case{"datagram_socket", [] { return socket_pair_end(SOCK_DGRAM); }, "not a stream socket"},
                      fd_case{"unconnected_socket", [] { return socket(AF_UNIX, SOCK_STREAM, 0); }, "not connected"}),
    case_name<fd_case>);

// The end of serving as the program's status, with the reason on standard
// error.
struct end_case {
    const char *name;
    bytes sent;   // then the kernel's side closes
    // 76 for a message that is wrong in itself, 74 for a connection that ended inside a message, 0
    // for one that ended between messages.
    int status;
    // Searched for in standard error; the empty string of the clean case is always found.
    const char *why;
};

class program_end : public ::testing::TestWithParam<end_case> {};

TEST_P(program_end, has_a_status_of_its_own) {
    const end_case &c = GetParam();
    program_run p = start_program({}, true);
    ASSERT_TRUE(p.program->wait_output("attached\n", 10000)) << p.program->err();
    kernel_side k(p.kernel);
    k.raw(c.sent);
    // The bytes already sent remain readable for the program after this close, so it meets them
    // first and the end of the connection after them.
    close(p.kernel);
    EXPECT_EQ(wait_exit(p), c.status) << p.program->err();
    EXPECT_NE(p.program->err().find(c.why), std::string::npos) << p.program->err();
}

// The same messages as in the hostile cases, seen from outside the program: there the transport's
// result is checked, here the exit status and the line on standard error made from it.
INSTANTIATE_TEST_SUITE_P(
    usbip, program_end,
    ::testing::Values(end_case{"a_read_longer_than_16_MiB", submit_header(3, 1, 1, 0x7fffffff), 76,
                               "usbip_device: malformed CMD_SUBMIT seq=3"},
                      end_case{"not_USB_IP", bytes(48, 0xEE), 76, "usbip_device: not a USB/IP command"},
                      end_case{"a_header_cut_short", part(submit_header(3, 1, 0, 2, get_status_device), 0, 30), 74,
                               "usbip_device: the connection ended 30 bytes into a 48-byte header"},
                      end_case{"an_OUT_submit_cut_short", submit_header(4, 0, 3, 1000) + bytes(10, 1), 74,
                               "usbip_device: the connection ended with 10 of the 1000 bytes"},
                      end_case{"whole_messages", submit_header(5, 0, 3, 4) + word(0x6BB6B66B), 0, ""}),
    case_name<end_case>);

// A kernel side that keeps sending and never reads: the program, held in
// sending its answers, still ends on a stop signal, as after a clean end.
class program_stop : public ::testing::TestWithParam<int> {};

TEST_P(program_stop, ends_while_its_answers_are_not_read) {
    program_run p = start_program({}, true);
    ASSERT_TRUE(p.program->wait_output("attached\n", 10000)) << p.program->err();
    // Lets the full connection show as EAGAIN instead of holding up the test.
    ASSERT_EQ(fcntl(p.kernel, F_SETFL, O_NONBLOCK), 0);
    bytes request = submit_header(1, 1, 0, 255, setup(0x80, 6, 0x0200, 0, 255));
    // Writes until the program takes no more twice, 300 ms apart: it is
    // then held in sending, not merely slow to read.
    for (int full = 0; full < 2;) {
        const ssize_t w = send(p.kernel, request.data(), request.size(), MSG_NOSIGNAL);
        if (w < 0 && errno == EAGAIN) {
            ++full;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            continue;
        }
        ASSERT_GT(w, 0) << std::strerror(errno);
        if (static_cast<std::size_t>(w) < request.size()) {
            // A message that was taken in part is finished before a new one starts; otherwise the
            // program would see a malformed header and end for that reason and not for the signal.
            request.erase(request.begin(), request.begin() + w);   // the rest of this one first
        } else {
            request = submit_header(1, 1, 0, 255, setup(0x80, 6, 0x0200, 0, 255));
        }
        full = 0;
    }
    p.program->signal(GetParam());
    // The kernel's side is closed after this wait, so it is the signal that ends the program and
    // not a send failing because the reader has gone.
    EXPECT_EQ(wait_exit(p), 0) << p.program->err();
    close(p.kernel);
}

std::string signal_name(const ::testing::TestParamInfo<int> &p) { return p.param == SIGTERM ? "SIGTERM" : "SIGINT"; }

INSTANTIATE_TEST_SUITE_P(usbip, program_stop, ::testing::Values(SIGTERM, SIGINT), signal_name);

// A stop detaches first: the kernel's side reads the end of the answers
// while the program still takes what it sends, and the program ends once
// that side has let go.
TEST(usbip_program, stop_detaches_then_waits_for_the_release) {
    program_run p = start_program({}, true);
    ASSERT_TRUE(p.program->wait_output("attached\n", 10000)) << p.program->err();
    kernel_side k(p.kernel);
    k.control(1, get_status_device);
    // Reading this answer leaves nothing unread in the connection, so that at_end() below meets
    // the end of file and not a leftover byte.
    ASSERT_TRUE(k.next().has_value());
    p.program->signal(SIGTERM);
    EXPECT_TRUE(k.at_end());
    const bytes m = submit_header(2, 1, 0, 2, get_status_device);
    // Succeeds while the program keeps its receiving side open. Had it closed the socket, the send
    // would fail with EPIPE; MSG_NOSIGNAL makes that an error to report and not a signal that ends
    // the test.
    EXPECT_EQ(send(p.kernel, m.data(), m.size(), MSG_NOSIGNAL), static_cast<ssize_t>(m.size()))
        << "the program had let go: " << std::strerror(errno);
    // Detached but not gone: the program stays until the close below, or until its own wait is
    // over, as sigterm_ends_it_cleanly keeps this side open and still sees it end.
    EXPECT_TRUE(p.program->running());
    close(p.kernel);
    EXPECT_EQ(wait_exit(p), 0) << p.program->err();
}

// Pending reads take memory only as their data comes: 32 reads of 16 MiB
// on the frame endpoint, which sends nothing before the stream is on.
TEST(usbip_program, pending_reads_take_no_memory_before_their_data) {
    program_run p = start_program({}, true);
    ASSERT_TRUE(p.program->wait_output("attached\n", 10000)) << p.program->err();
    kernel_side k(p.kernel);
    // 32 times 16 MiB is 512 MiB of declared buffers, with not a byte sent for them. Buffers
    // filled at submission would go far beyond the limit checked at the end.
    for (std::uint32_t seq = 1; seq <= 32; ++seq) k.submit(seq, 0x81, 1 << 24);
    k.control(100, get_status_device);
    const std::optional<answer> a = k.next();   // all 32 were taken in before this
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->seqnum, 100u);
    close(p.kernel);
    EXPECT_EQ(wait_exit(p), 0) << p.program->err();
    // Linux gives this figure in KiB, so the limit is 192 MiB: plenty for the program itself and
    // well below the 512 MiB asked for.
    EXPECT_LT(p.program->usage().ru_maxrss, 192L * 1024) << "KiB at most resident";
}

}  // namespace
