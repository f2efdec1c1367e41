#include "checker.h"

#include "firmware.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include <sys/stat.h>
#include <time.h>

namespace harness {

std::vector<std::string> startup_lines() {
    return {"cmd 6bb6b66b[4] -> acce556b (4)", "cmd 6bb6b66c[4] -> acce556c (4)",
            "cmd 6bb6b66f[4] -> acce556f (4)", "cmd 6bb6b672[8] -> acce5572 (4)",
            "cmd 6bb6b673[4] -> acce5573 (4)"};
}

std::vector<std::string> typical_lines() {
    std::vector<std::string> l = startup_lines();
    l.insert(l.end(), {prompt_palm, saved_palm, prompt_background, saved_background, closing_line});
    return l;
}

std::string frame_file(std::uint32_t cnt, std::uint8_t type, int body_len) {
    std::string f = text(emu::frame_header(cnt, type, known::header_len));
    f += text(emu::frame_body(cnt, std::min(body_len, known::body_len)));
    f.resize(known::file_len, '\0');
    return f;
}

::testing::AssertionResult same_file(const std::string &got, const std::string &want) {
    if (got == want) return ::testing::AssertionSuccess();
    ::testing::AssertionResult r = ::testing::AssertionFailure();
    if (got.size() != want.size()) r << "size " << got.size() << " instead of " << want.size() << "; ";
    const std::size_t n = std::min(got.size(), want.size());
    std::size_t i = 0;
    while (i < n && got[i] == want[i]) ++i;
    if (i < n) {
        char b[96];
        std::snprintf(b, sizeof b, "first difference at byte %zu: %02x instead of %02x", i,
                      static_cast<unsigned char>(got[i]), static_cast<unsigned char>(want[i]));
        r << b;
    } else {
        r << "equal up to byte " << n;
    }
    return r;
}

void expect_device_stopped(const wire::view &v, std::int64_t stop_ns) {
    const std::vector<wire::halt_cleared> halts = wire::halts_cleared(v);
    ASSERT_EQ(halts.size(), 2U);
    EXPECT_EQ(halts[0].ep, 0x03);
    EXPECT_EQ(halts[1].ep, 0x82);
    std::int64_t halts_ns[2] = {};
    for (const usbmon::urb &u : v.session.urbs) {
        if (u.submitted && u.s.number == halts[0].record) halts_ns[0] = u.submit_ns();
        if (u.submitted && u.s.number == halts[1].record) halts_ns[1] = u.submit_ns();
    }
    EXPECT_GT(halts_ns[0], stop_ns) << "halts cleared before the stop";

    std::vector<wire::transfer> outs;
    for (const wire::transfer &t : wire::transfers(v, 0x03)) {
        if (!t.refused) outs.push_back(t);
    }
    ASSERT_FALSE(outs.empty());
    const wire::transfer &closing = outs.back();
    EXPECT_EQ(hex(closing.submit.data), "74b6b66b");
    EXPECT_EQ(std::count_if(outs.begin(), outs.end(), [](const wire::transfer &t) { return hex(t.submit.data) == "74b6b66b"; }), 1);
    EXPECT_GT(closing.submit.record, halts[1].record);
    EXPECT_GE(static_cast<double>(closing.submit.t_ns - halts_ns[1]) / 1e6, 100.0) << "pause before the closing command";

    std::vector<wire::transfer> replies;
    for (const wire::transfer &t : wire::transfers(v, 0x82)) {
        if (t.submit.record > closing.submit.record) replies.push_back(t);
    }
    ASSERT_EQ(replies.size(), 1U) << "reply read for the closing command";
    EXPECT_TRUE(replies[0].ended);
    EXPECT_EQ(replies[0].status, 0);
    EXPECT_EQ(hex(replies[0].data), "7455ceac");

    for (const wire::transfer &t : wire::transfers(v, 0x81)) {
        EXPECT_LT(t.submit.record, halts[0].record) << "frame read while closing";
    }
    for (const wire::halt_cleared &h : halts) EXPECT_NE(h.ep, 0x81);
}

// ------------------------------------------ what the wire says a run showed

namespace wire {

namespace {

using namespace known;

std::uint32_t le32(const emu::bytes &b, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        if (at + i < b.size()) v |= static_cast<std::uint32_t>(b[at + i]) << (8 * i);
    }
    return v;
}

std::int64_t timeout_ms(std::uint8_t ep) { return ep == 0x81 ? frame_timeout_ms : command_timeout_ms; }

// Copies what one read delivered over the start of the program's buffer.
void overlay(emu::bytes &buf, const emu::bytes &data) {
    std::copy_n(data.begin(), std::min(data.size(), buf.size()), buf.begin());
}

}  // namespace

const std::vector<command> &commands() {
    static const std::vector<command> c = {{0x6BB6B66B, 4}, {0x6BB6B66C, 4}, {0x6BB6B66F, 4},
                                           {0x6BB6B672, 8}, {0x6BB6B673, 4}, {0x6BB6B674, 4}};
    return c;
}

std::string error_name(int status) {
    switch (status > 0 ? -status : status) {
    case 0:
    case -EREMOTEIO:   // the short first piece of a split transfer
        return "";
    case -EPIPE: return "LIBUSB_ERROR_PIPE";
    case -ENOENT: return "LIBUSB_ERROR_TIMEOUT";   // discarded by libusb at its timeout
    case -ESHUTDOWN:
    case -ENODEV: return "LIBUSB_ERROR_NO_DEVICE";
    case -EOVERFLOW: return "LIBUSB_ERROR_OVERFLOW";
    default: return "LIBUSB_ERROR_IO";
    }
}

namespace {

// The clocks' offset as they stand now: CLOCK_REALTIME minus CLOCK_MONOTONIC.
std::int64_t clocks_offset_now() {
    timespec real{}, mono{};
    clock_gettime(CLOCK_REALTIME, &real);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    return (static_cast<std::int64_t>(real.tv_sec) - mono.tv_sec) * 1000000000LL + (real.tv_nsec - mono.tv_nsec);
}

// The view of one device: `want` chooses it in the records, and the trace's
// events are those of the test bed's device `index` (-1: every device's).
view read_device(const std::vector<usbmon::record> &records, const usbmon::choice &want,
                 const std::vector<emu::wire_event> &trace, int index, std::int64_t from_ns, std::int64_t to_ns) {
    view v;
    v.session = usbmon::within(usbmon::read_session(records, want), from_ns, to_ns);
    v.clock_offset_ns = clocks_offset_now();
    for (const emu::wire_event &e : trace) {
        if (index >= 0 && e.device != index) continue;
        if (e.what == emu::op::refused) v.refused.push_back({e.ep, e.length, e.status});
        if (e.what == emu::op::unplug) v.unplugged_idle = true;
    }
    return v;
}

// The test bed's index of the device the session read (-1: not one of the
// test bed's, or none).
int index_of(const emu::recording &rec, const usbmon::session &s) {
    for (std::size_t i = 0; i < rec.devices.size(); ++i) {
        if (rec.devices[i].bus == s.bus && rec.devices[i].device == s.device) return static_cast<int>(i);
    }
    return -1;
}

view read_recording(const emu::recording &rec, const std::vector<emu::wire_event> &trace, int device,
                    std::int64_t from_ns, std::int64_t to_ns) {
    if (rec.devices.empty()) return read_view(rec.records, trace, from_ns, to_ns);   // not the test bed's
    usbmon::choice want;
    int index = device;
    if (device >= 0) {
        want.bus = rec.devices.at(static_cast<std::size_t>(device)).bus;
        want.device = rec.devices.at(static_cast<std::size_t>(device)).device;
    } else {
        index = index_of(rec, usbmon::read_session(rec.records));
        if (index < 0 && rec.devices.size() == 1) index = 0;   // no traffic at all: the one device
    }
    view v = read_device(rec.records, want, trace, index, from_ns, to_ns);
    v.clock_offset_ns = rec.clock_offset_ns;
    return v;
}

}  // namespace

view read_view(const std::vector<usbmon::record> &records, const std::vector<emu::wire_event> &trace,
               std::int64_t from_ns, std::int64_t to_ns) {
    return read_device(records, {}, trace, -1, from_ns, to_ns);
}

view of(const run_result &r, int device) { return read_recording(r.recording, r.log, device, r.from_ns, r.to_ns); }
view of(const emu::testbed &bed, int device) {
    // The trace first: every record it places is in the recording then.
    const std::vector<emu::wire_event> trace = bed.log();
    return read_recording(bed.recorded(), trace, device, std::numeric_limits<std::int64_t>::min(),
                          std::numeric_limits<std::int64_t>::max());
}

std::int64_t monotonic_ns(const view &v, std::int64_t session_ns) { return session_ns - v.clock_offset_ns; }
std::int64_t session_ns(const view &v, std::int64_t monotonic_ns) { return monotonic_ns + v.clock_offset_ns; }

std::vector<std::string> frames_hex(const view &v) {
    std::vector<std::string> out;
    for (const transfer &t : transfers(v, 0x03)) {
        if (!t.refused) out.push_back(hex(t.submit.data));
    }
    return out;
}

std::vector<usbmon::urb> submitted(const view &v, std::uint8_t ep) {
    std::vector<usbmon::urb> out;
    for (const usbmon::urb &u : v.session.urbs) {
        if (u.submitted && !u.refused() && u.ep() == ep && u.xfer() == usbmon::bulk) out.push_back(u);
    }
    return out;
}

std::vector<std::int64_t> submit_times(const view &v, std::uint8_t ep) {
    std::vector<std::int64_t> out;
    for (const usbmon::urb &u : submitted(v, ep)) out.push_back(monotonic_ns(v, u.submit_ns()));
    return out;
}

std::vector<usbmon::urb> completed(const view &v, std::uint8_t ep) {
    std::vector<usbmon::urb> out;
    for (const usbmon::event &e : v.session.events) {
        const usbmon::urb &u = v.session.urbs[e.urb];
        if (e.end && u.ep() == ep && u.xfer() == usbmon::bulk && u.e.type == 'C') out.push_back(u);
    }
    return out;
}

std::vector<transfer> transfers(const view &v, std::uint8_t ep) {
    std::vector<transfer> out;
    for (const usbmon::transfer &x : usbmon::transfers(v.session, ep)) {
        const usbmon::urb &first = v.session.urbs[x.urbs.front()];
        transfer t;
        t.submit.t_ns = first.submit_ns();
        t.submit.record = first.s.number;
        t.submit.ep = ep;
        t.submit.length = static_cast<int>(first.length());
        t.submit.data = first.in() ? emu::bytes{} : first.data();
        t.submit.transfer = x.number;
        t.refused = x.refused;
        t.ended = x.ended;
        t.status = x.status;
        t.data = x.data;
        t.received = static_cast<int>(x.received);
        t.end_ns = x.end_ns;
        if (!x.refused) {
            for (std::size_t i : x.urbs) t.urb_lengths.push_back(static_cast<int>(v.session.urbs[i].length()));
            t.urbs_ended = x.urbs_ended;
        }
        out.push_back(t);
    }
    for (const refusal &r : v.refused) {
        if (r.ep != ep) continue;
        transfer t;
        t.submit.ep = ep;
        t.submit.length = r.length;
        t.submit.t_ns = t.end_ns = out.empty() ? 0 : out.back().end_ns;
        t.refused = true;
        t.status = r.status;
        out.push_back(t);
    }
    return out;
}

std::vector<halt_cleared> halts_cleared(const view &v) {
    std::vector<halt_cleared> out;
    for (const usbmon::urb &u : v.session.urbs) {
        if (!u.submitted || u.what != usbmon::request::clear_halt) continue;
        out.push_back({static_cast<std::uint8_t>(u.setup.index), u.ended ? -u.status() : 0, u.s.number});
    }
    return out;
}

std::vector<std::string> exchange_lines(const view &v) {
    const std::vector<transfer> outs = transfers(v, 0x03);
    const std::vector<transfer> ins = transfers(v, 0x82);
    std::vector<std::string> lines_out;
    std::size_t next_in = 0;
    for (std::size_t i = 0; i < outs.size(); ++i) {
        const transfer &w = outs[i];
        const command c = i < commands().size() ? commands()[i] : command{le32(w.submit.data, 0), w.submit.length};
        char line[96];
        const std::string werr = error_name(w.status);
        if (!w.refused && !w.ended) {
            std::snprintf(line, sizeof line, "(write of %08x never ended)", c.word);
        } else if (!werr.empty()) {
            std::snprintf(line, sizeof line, "WRITE %08x failed: %s", c.word, werr.c_str());
        } else if (next_in >= ins.size()) {
            std::snprintf(line, sizeof line, "(no reply read after %08x)", c.word);
        } else {
            const transfer &rd = ins[next_in++];
            const std::string rerr = error_name(rd.status);
            if (!rd.refused && !rd.ended) {
                std::snprintf(line, sizeof line, "(reply read after %08x never ended)", c.word);
            } else if (!rerr.empty()) {
                std::snprintf(line, sizeof line, "READ after %08x: %s", c.word, rerr.c_str());
            } else {
                std::snprintf(line, sizeof line, "cmd %08x[%d] -> %08x (%d)", c.word, c.len, le32(rd.data, 0),
                              rd.received);
            }
        }
        lines_out.emplace_back(line);
    }
    return lines_out;
}

std::vector<capture> captures(const view &v) {
    std::vector<capture> out;
    capture cur;
    for (const transfer &t : transfers(v, 0x81)) {
        if (t.submit.length == header_read_len) {
            cur.header_reads.push_back(t);
            continue;
        }
        cur.body_read = t;
        emu::bytes header(header_read_len, 0);
        for (const transfer &h : cur.header_reads) {
            overlay(header, h.data);
            const bool has_magic = h.received >= header_len &&
                                   std::equal(std::begin(magic), std::end(magic), h.data.begin());
            // libusb counts what arrived before babble; after a timeout,
            // stall or unplug it may not.
            const bool counted = h.status == 0 || h.status == -EOVERFLOW || h.status == -EREMOTEIO;
            if (has_magic && counted) {
                cur.found = true;
            } else if (has_magic) {
                cur.certain = false;
            }
        }
        emu::bytes body(body_read_len, 0);
        overlay(body, t.data);
        cur.file.assign(header.begin(), header.begin() + header_len);
        cur.file.insert(cur.file.end(), body.begin(), body.begin() + body_len);
        cur.cnt = le32(header, 4);
        cur.type = header[12];
        out.push_back(cur);
        cur = capture{};
    }
    return out;
}

bool unplugged(const view &v) { return v.session.unplugged() || v.unplugged_idle; }

}  // namespace wire

std::vector<std::string> exchange_lines(const std::string &out) {
    std::vector<std::string> r;
    for (const std::string &l : lines(out)) {
        if (l.rfind("cmd ", 0) == 0 || l.rfind("WRITE ", 0) == 0 || l.rfind("READ ", 0) == 0) r.push_back(l);
    }
    return r;
}


std::string short_body_warning(int received, const std::string &file) {
    return "usb_official: the device sent " + std::to_string(received) + " body bytes for " + file +
           "; the file holds " + std::to_string(known::body_len) + ", the rest zeros";
}

std::string bodiless_warning(const std::string &error, const std::string &file) {
    return "usb_official: no frame body for " + file + ": the body read brought no byte (" +
           (error.empty() ? std::string("a zero-length packet") : error) + "); the file holds the header and zeros";
}

std::string no_header_warning(const wire::capture &c, const std::string &file) {
    bool anything = c.body_read.received > 0;
    for (const wire::transfer &t : c.header_reads) anything = anything || t.received > 0;
    const std::string kept = anything ? "keeps what was read" : "holds zeros only";
    // A capture without a header read on the wire: the kernel refused them
    // all, the device being gone.
    const std::string last = c.header_reads.empty() ? "LIBUSB_ERROR_NO_DEVICE"
                                                    : wire::error_name(c.header_reads.back().status);
    if (last == "LIBUSB_ERROR_NO_DEVICE") {
        return "usb_official: no frame header for " + file + ": the device was gone (" + last + "); the file " + kept;
    }
    if (!last.empty()) {
        return "usb_official: no frame header in 20 reads, the last ended in " + last + "; " + file + " " + kept;
    }
    if (!anything) {
        return "usb_official: no frame header in 20 reads, and nothing was read at all; " + file + " holds zeros only";
    }
    return "usb_official: no frame header in 20 reads; " + file + " keeps what was read";
}

std::string capture_warning(const wire::capture &c, const std::string &file, bool *no_frame) {
    const bool bodiless = c.found && c.body_read.received == 0;
    if (no_frame != nullptr) *no_frame = !c.found || bodiless;
    if (!c.found) return no_header_warning(c, file);
    if (bodiless) return bodiless_warning(wire::error_name(c.body_read.status), file);
    if (c.body_read.received < known::body_len) return short_body_warning(c.body_read.received, file);
    return "";
}

std::string device_gone_warning_end(bool after_captures, bool frames_whole) {
    if (!after_captures) {
        return "): it was unplugged or lost its power. The run goes on to its end without it, and no frame it "
               "saves will hold an image: plug the device in again and start a new run";
    }
    if (frames_whole) {
        return "), after both frames were saved: they are whole; only the closing command did not complete. "
               "Plug the device in again before the next run";
    }
    return "), after the captures: the frames are as told above; the closing command did not complete. Plug "
           "the device in again before the next run";
}

void expect_promise_kept(const run_result &r, const std::string &capture_dir, std::int64_t elapsed_ns,
                         int slack_ms) {
    const wire::view v = wire::of(r);

    // The commands, in order: six submissions on 0x03, each accepted one
    // carrying its command frame.
    const std::vector<wire::transfer> outs = wire::transfers(v, 0x03);
    EXPECT_EQ(outs.size(), 6U) << "command frames submitted";
    for (std::size_t i = 0; i < outs.size() && i < wire::commands().size(); ++i) {
        if (outs[i].refused) continue;
        emu::bytes frame(static_cast<std::size_t>(wire::commands()[i].len), 0);
        for (std::size_t k = 0; k < 4; ++k) frame[k] = static_cast<std::uint8_t>(wire::commands()[i].word >> (8 * k));
        EXPECT_EQ(hex(outs[i].submit.data), hex(frame)) << "command frame " << i;
    }

    // Standard output: exactly the defined lines, each exchange as the wire
    // shows it went, each capture with the frame counter and type it saved.
    const std::vector<std::string> ex = wire::exchange_lines(v);
    const std::vector<wire::capture> caps = wire::captures(v);
    EXPECT_EQ(caps.size(), 2U) << "captures on the wire";
    const char *files[] = {"qx_hand.bin", "qx_bg.bin"};
    std::vector<std::string> want_out;
    for (std::size_t i = 0; i < 5 && i < ex.size(); ++i) want_out.push_back(ex[i]);
    const std::string prompts[] = {prompt_palm, prompt_background};
    for (std::size_t c = 0; c < 2; ++c) {
        want_out.emplace_back(prompts[c]);
        if (c < caps.size()) {
            want_out.push_back(std::string("saved ") + capture_subdir + "/" + files[c] +
                               " (cnt=" + std::to_string(caps[c].cnt) + " type=" + std::to_string(caps[c].type) + ")");
        }
    }
    for (std::size_t i = 5; i < ex.size(); ++i) want_out.push_back(ex[i]);
    EXPECT_EQ(lines(r.out), want_out);

    // Standard error: a warning for each capture that found no header, and
    // for each frame whose body fell short of the file; once, the word that
    // the device is gone, when it went.
    bool certain = true;
    bool no_frame = false;
    std::string want_err;
    for (std::size_t c = 0; c < caps.size() && c < 2; ++c) {
        certain = certain && caps[c].certain;
        const std::string file = std::string(capture_subdir) + "/" + files[c];
        // The search stops at the header it finds, or after 20 reads.
        if (caps[c].found) {
            EXPECT_LE(caps[c].header_reads.size(), static_cast<std::size_t>(known::header_reads_max)) << files[c];
        } else if (caps[c].certain) {
            EXPECT_EQ(caps[c].header_reads.size(), static_cast<std::size_t>(known::header_reads_max)) << files[c];
        }
        if (caps[c].certain) {
            // A frame without a header, or without a single body byte,
            // holds no frame.
            bool none = false;
            const std::string w = capture_warning(caps[c], file, &none);
            no_frame = no_frame || none;
            if (!w.empty()) want_err += w + "\n";
        }
    }
    // The device gone before or during the captures (a frame read met its
    // loss), or only while it was being stopped.
    bool gone_in_captures = caps.size() < 2;
    for (const wire::transfer &t : wire::transfers(v, 0x81)) {
        gone_in_captures = gone_in_captures || wire::error_name(t.status) == "LIBUSB_ERROR_NO_DEVICE";
    }
    std::string err;
    int gone_lines = 0;
    for (const std::string &l : lines(r.err)) {
        if (l.rfind(device_gone_warning_start, 0) == 0) {
            ++gone_lines;
            if (certain) {
                const std::string end = device_gone_warning_end(!gone_in_captures, !no_frame);
                EXPECT_TRUE(l.size() >= end.size() && l.compare(l.size() - end.size(), end.size(), end) == 0)
                    << "the word that the device is gone, for the moment it went: it should end in\n"
                    << end << "\n" << l;
            }
        } else {
            err += l + "\n";
        }
    }
    EXPECT_EQ(gone_lines, wire::unplugged(v) ? 1 : 0) << "the word that the device is gone\n" << r.err;
    if (certain) {
        EXPECT_EQ(err, want_err);
        EXPECT_EQ(r.status, no_frame ? 3 : 0)
            << "exit status (3: a frame file holds no frame; -1: killed at the test's time limit)";
    } else {
        for (const std::string &l : lines(err)) {
            EXPECT_TRUE(l.rfind("usb_official: no frame header ", 0) == 0 ||
                        l.rfind("usb_official: no frame body for ", 0) == 0 ||
                        l.rfind("usb_official: the device sent ", 0) == 0)
                << l;
        }
        EXPECT_TRUE(r.status == 0 || r.status == 3) << "exit status " << r.status;
    }

    // Both frame files: complete, private, and exactly what the wire gave;
    // nothing else left in the folder.
    for (std::size_t c = 0; c < 2; ++c) {
        const std::string p = capture_dir + "/" + files[c];
        bool ok = false;
        const std::string got = read_file(p, &ok);
        EXPECT_TRUE(ok) << p;
        EXPECT_EQ(got.size(), known::file_len) << p;
        struct stat st{};
        if (stat(p.c_str(), &st) == 0) {
            EXPECT_EQ(st.st_mode & 0777, 0600U) << p;
        }
        if (c < caps.size()) {
            EXPECT_TRUE(same_file(got, text(caps[c].file))) << p << " against what the wire gave";
        }
    }
    EXPECT_EQ(folder_entries(capture_dir), (std::vector<std::string>{"qx_bg.bin", "qx_hand.bin"}));

    // The end of the run: halts of 0x03 and 0x82 cleared after the last
    // capture and before the closing command, which is sent while the
    // device is there.
    if (!wire::unplugged(v)) {
        const std::vector<wire::halt_cleared> halts = wire::halts_cleared(v);
        ASSERT_EQ(halts.size(), 2U);
        EXPECT_EQ(halts[0].ep, 0x03);
        EXPECT_EQ(halts[1].ep, 0x82);
        EXPECT_EQ(halts[0].status, 0);
        EXPECT_EQ(halts[1].status, 0);
        // In the order of the records: times of a capture are microseconds.
        const std::vector<wire::transfer> frames = wire::transfers(v, 0x81);
        if (!frames.empty()) {
            EXPECT_LT(frames.back().submit.record, halts[0].record);
        }
        ASSERT_FALSE(outs.empty());
        EXPECT_FALSE(outs.back().refused);
        EXPECT_EQ(hex(outs.back().submit.data), "74b6b66b");
        EXPECT_GT(outs.back().submit.record, halts[1].record);
    }

    // No transfer outlives its timeout (by more than late_ms),
    // and the run takes no longer than its pauses and its transfers.
    std::int64_t on_wire_ns = 0;
    for (std::uint8_t ep : {std::uint8_t{0x03}, std::uint8_t{0x82}, std::uint8_t{0x81}}) {
        for (const wire::transfer &t : wire::transfers(v, ep)) {
            if (t.refused) continue;
            EXPECT_TRUE(t.ended) << "ep " << std::hex << int{ep} << std::dec << " transfer " << t.submit.transfer;
            const std::int64_t took = t.end_ns - t.submit.t_ns;
            EXPECT_LT(took / 1000000, wire::timeout_ms(ep) + late_ms)
                << "ep " << std::hex << int{ep} << std::dec << " transfer " << t.submit.transfer;
            on_wire_ns += took;
        }
    }
    EXPECT_GE(elapsed_ns / 1000000, known::pauses_ms);
    EXPECT_LT(elapsed_ns / 1000000, known::pauses_ms + on_wire_ns / 1000000 + slack_ms)
        << "on the wire " << on_wire_ns / 1000000 << " ms";
}

}  // namespace harness
