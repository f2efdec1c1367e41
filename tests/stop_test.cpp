// Stopping on SIGINT, SIGTERM and SIGHUP: wherever the stop request comes
// (during the start-up sequence, at the palm prompt, in a header search, in
// the pause before the background), the tool starts nothing new, leaves
// every frame file either complete or as it was, still clears the halts of
// 0x03 and 0x82, sends the closing command and reads its reply, and then
// ends by the signal itself (130, 143 or 129 in a shell's $?), not by an
// exit status.
#include <algorithm>
#include <csignal>
#include <memory>
#include <regex>

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"

using emu::device_spec;
using emu::fault;
using emu::op;
using harness::wire::view;

namespace {

using harness::prompt_background;
using harness::prompt_palm;
const std::string &close_line = harness::closing_line;
const std::string close_frame = "74b6b66b";
const std::vector<std::string> startup_frames = {"6bb6b66b", "6cb6b66b", "6fb6b66b",
                                                 "72b6b66b00000000", "73b6b66b"};
const std::string &saved_hand = harness::saved_palm;
constexpr long long frame_file_size = harness::known::file_len;
constexpr std::int64_t ms = 1000000;

constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};
int exit_for(int sig) { return 128 + sig; }
const char *signal_name(int sig) { return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "SIGHUP"; }

double ms_between(std::int64_t from, std::int64_t to) { return static_cast<double>(to - from) / 1e6; }

// When a URB was submitted, and when it ended, on CLOCK_MONOTONIC.
std::int64_t submit_ns(const view &v, const usbmon::urb &u) { return harness::wire::monotonic_ns(v, u.submit_ns()); }
std::int64_t end_ns(const view &v, const usbmon::urb &u) { return harness::wire::monotonic_ns(v, u.end_ns()); }

// The URBs the session shows submitted on `ep` after the moment `after`
// (CLOCK_MONOTONIC).
std::vector<usbmon::urb> submits(const view &v, std::uint8_t ep, std::int64_t after = 0) {
    std::vector<usbmon::urb> r;
    for (const usbmon::urb &u : harness::wire::submitted(v, ep)) {
        if (submit_ns(v, u) > after) r.push_back(u);
    }
    return r;
}

// The URBs on `ep` that completed, in the order of their completions.
std::vector<usbmon::urb> completions(const view &v, std::uint8_t ep) { return harness::wire::completed(v, ep); }

// The first `n` start-up frames, then the closing frame.
std::vector<std::string> frames_then_close(std::size_t n) {
    std::vector<std::string> r(startup_frames.begin(), startup_frames.begin() + static_cast<long>(n));
    r.push_back(close_frame);
    return r;
}

// The console lines of the first `n` start-up exchanges.
std::vector<std::string> startup_lines(std::size_t n) {
    std::vector<std::string> all = harness::startup_lines();
    return {all.begin(), all.begin() + static_cast<long>(n)};
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bool is_exchange_line(const std::string &l) {
    static const std::regex exchange(
        "cmd [0-9a-f]{8}\\[[48]\\] -> [0-9a-f]{8} \\([0-9]+\\)|"
        "WRITE [0-9a-f]{8} failed: LIBUSB_ERROR_[A-Z_]+|"
        "READ after [0-9a-f]{8}: LIBUSB_ERROR_[A-Z_]+");
    return std::regex_match(l, exchange);
}

bool is_console_line(const std::string &l) {
    static const std::regex saved("saved qx/qx_(hand|bg)\\.bin \\(cnt=[0-9]+ type=[0-9]+\\)");
    return is_exchange_line(l) || std::regex_match(l, saved) || l == prompt_palm ||
           l == prompt_background;
}

using harness::folder_entries;

// What the device sends as frame `cnt`, as the tool saves it.
using harness::frame_file;

// A frame file left by an earlier run: the right size, but content no
// capture of this run would write.
std::string earlier_file(char fill) { return std::string(static_cast<std::size_t>(frame_file_size), fill); }

// A fixture that drives one run by hand: start, wait for a moment, signal,
// and look at what followed.
class stop_test : public harness::tool_test {
protected:
    void TearDown() override {
        if (child_ && bed_) remember(*child_, *bed_);
        child_.reset();
        bed_.reset();
        harness::tool_test::TearDown();
    }

    void start(const device_spec &spec) {
        mkdir(capture_dir.c_str(), 0700);
        bed_ = std::make_unique<emu::testbed>();
        bed_->add(spec);
        child_ = std::make_unique<emu::child>(*bed_, options());
    }

    // Waits until the session so far satisfies `pred`; false at the deadline.
    template <class Pred>
    bool wait_wire(Pred pred, int timeout_ms = 20000) {
        const std::int64_t deadline = emu::now_ns() + static_cast<std::int64_t>(timeout_ms) * ms;
        while (emu::now_ns() < deadline) {
            if (pred(harness::wire::of(*bed_))) return true;
            usleep(2000);
        }
        return pred(harness::wire::of(*bed_));
    }

    // Waits until at least `n` URBs were submitted on `ep`.
    bool wait_submits(std::uint8_t ep, std::size_t n) {
        return wait_wire([&](const view &v) { return submits(v, ep).size() >= n; });
    }

    void send(int sig) {
        const std::int64_t t = emu::now_ns();
        if (signal_ns_ == 0) signal_ns_ = t;
        child_->signal(sig);
    }

    // Waits for the exit and keeps what the run gave.
    void finish() {
        status_ = child_->wait(30000);
        exit_ns_ = emu::now_ns();
        view_ = harness::wire::of(*bed_);
        out_ = child_->out();
        err_ = child_->err();
        remember(*child_, *bed_);
    }

    // What every stopped run shows, whatever the moment of the stop:
    // the tool ended by `sig` (the first one); after the (first) signal the halts of
    // 0x03 and 0x82 were cleared, in that order, the closing frame went out
    // at least 100 ms later and its reply was read; nothing was read from
    // the frame endpoint after the halts were cleared; the console has
    // only well-formed lines, one per exchange, the last the closing one;
    // no temporary file is left in the capture folder.
    void expect_clean_stop(int sig) {
        EXPECT_EQ(status_, exit_for(sig));
        EXPECT_LT(ms_between(signal_ns_, exit_ns_), 3000.0) << "exit after the signal";

        EXPECT_EQ(child_->term_signal(), sig) << "ended by an exit status, not by the signal";
        harness::expect_device_stopped(view_, harness::wire::session_ns(view_, signal_ns_));
        const auto outs = submits(view_, 0x03);

        // Standard output: complete lines only, each a defined console line,
        // one line per command exchange, the closing exchange last.
        ASSERT_FALSE(out_.empty());
        EXPECT_EQ(out_.back(), '\n') << "unfinished last line";
        const auto got = harness::lines(out_);
        std::size_t exchanges = 0;
        for (const std::string &l : got) {
            EXPECT_TRUE(is_console_line(l)) << "stray line: " << l;
            if (is_exchange_line(l)) ++exchanges;
        }
        EXPECT_EQ(exchanges, outs.size()) << "one line per exchange";
        EXPECT_EQ(got.back(), close_line);

        for (const std::string &n : folder_entries(capture_dir)) {
            EXPECT_NE(n[0], '.') << "temporary file left: " << n;
        }
    }

    // A frame file saved by this run or left as it was before it: never
    // anything in between.
    void expect_file(const std::string &name, const std::string &want) {
        bool exists = false;
        const std::string got = harness::read_file(path(name), &exists);
        ASSERT_TRUE(exists) << name;
        EXPECT_EQ(got.size(), want.size()) << name;
        EXPECT_TRUE(got == want) << name << " has other content";
    }

    void expect_no_file(const std::string &name) {
        bool exists = true;
        harness::read_file(path(name), &exists);
        EXPECT_FALSE(exists) << name;
    }

    std::unique_ptr<emu::testbed> bed_;
    std::unique_ptr<emu::child> child_;
    std::int64_t signal_ns_ = 0;
    std::int64_t exit_ns_ = 0;
    int status_ = -1;
    view view_;   // the session, as the checker reads it
    std::string out_, err_;
};

// ------------------------------------------------------ at the palm prompt

class at_palm_prompt : public stop_test, public ::testing::WithParamInterface<int> {};

std::string name_of_signal(const ::testing::TestParamInfo<int> &p) { return signal_name(p.param); }

TEST_P(at_palm_prompt, ends_the_wait_captures_nothing_and_closes) {
    const int sig = GetParam();
    start(device_spec{});
    ASSERT_TRUE(child_->wait_output(prompt_palm, 20000));
    send(sig);
    finish();
    expect_clean_stop(sig);

    EXPECT_TRUE(submits(view_, 0x81).empty()) << "frame endpoint read";
    EXPECT_EQ(harness::wire::frames_hex(view_), frames_then_close(5));
    EXPECT_EQ(harness::lines(out_), concat(startup_lines(5), {prompt_palm, close_line}));
    EXPECT_EQ(err_, "");
    EXPECT_TRUE(folder_entries(capture_dir).empty());
}

INSTANTIATE_TEST_SUITE_P(signals, at_palm_prompt, ::testing::ValuesIn(stop_signals), name_of_signal);

// ------------------------------------- in the pause before the background

class in_background_pause : public stop_test, public ::testing::WithParamInterface<int> {};

TEST_P(in_background_pause, keeps_the_palm_frame_and_starts_no_background_capture) {
    const int sig = GetParam();
    start(device_spec{});
    child_->write_stdin("\n");
    ASSERT_TRUE(child_->wait_output(prompt_background, 20000));
    send(sig);
    finish();
    expect_clean_stop(sig);

    expect_file("qx_hand.bin", frame_file(1));
    expect_no_file("qx_bg.bin");
    EXPECT_TRUE(submits(view_, 0x81, signal_ns_).empty()) << "background capture started";
    EXPECT_EQ(submits(view_, 0x81).size(), 2U) << "palm header and body reads";
    EXPECT_EQ(harness::lines(out_),
              concat(startup_lines(5), {prompt_palm, saved_hand, prompt_background, close_line}));
    // Not even an abandoned capture: the stop ended the wait itself.
    EXPECT_EQ(err_, "");
    // The pause was cut short: the closing command follows the signal by
    // far less than the 3000 ms the pause would have taken.
    const auto outs = submits(view_, 0x03);
    ASSERT_FALSE(outs.empty());
    EXPECT_LT(ms_between(signal_ns_, submit_ns(view_, outs.back())), 2000.0);
}

INSTANTIATE_TEST_SUITE_P(signals, in_background_pause, ::testing::ValuesIn(stop_signals), name_of_signal);

// ------------------------------------------------------ in a header search

struct search_case {
    std::string name;
    int sig;
    device_spec device;
    bool background;           // the background capture searches; else the palm one
    std::size_t reads_seen;    // frame-endpoint reads submitted before the signal
};

void PrintTo(const search_case &c, std::ostream *os) { *os << c.name; }

class in_header_search : public stop_test, public ::testing::WithParamInterface<search_case> {};

TEST_P(in_header_search, abandons_the_capture_between_reads_and_keeps_the_earlier_file) {
    const search_case &c = GetParam();
    const std::string file = c.background ? "qx_bg.bin" : "qx_hand.bin";
    start(c.device);
    harness::write_file(path(file), earlier_file('E'));
    child_->write_stdin("\n");
    ASSERT_TRUE(wait_submits(0x81, c.reads_seen));
    send(c.sig);
    finish();
    expect_clean_stop(c.sig);

    // The read under way when the signal came was the last one: no further
    // header read, no body read.
    const auto reads = submits(view_, 0x81);
    EXPECT_EQ(reads.size(), c.reads_seen) << "frame reads after the signal";
    const auto body_reads = std::count_if(reads.begin(), reads.end(), [](const usbmon::urb &u) { return u.length() == 40000; });
    EXPECT_EQ(body_reads, c.background ? 1 : 0);

    expect_file(file, earlier_file('E'));
    EXPECT_NE(err_.find("usb_official: capture of qx/" + file + " abandoned"), std::string::npos) << err_;
    EXPECT_EQ(err_.find("no frame header"), std::string::npos) << err_;
    EXPECT_EQ(harness::lines(err_).size(), 1U) << err_;
    if (c.background) {
        expect_file("qx_hand.bin", frame_file(1));
        EXPECT_EQ(harness::lines(out_),
                  concat(startup_lines(5), {prompt_palm, saved_hand, prompt_background, close_line}));
    } else {
        expect_no_file("qx_bg.bin");
        EXPECT_EQ(harness::lines(out_), concat(startup_lines(5), {prompt_palm, close_line}));
    }
}

device_spec silent_stream() {
    device_spec d;
    d.stream = emu::stream_kind::silent;   // every header read times out after 1000 ms
    return d;
}

device_spec slow_junk() {
    device_spec d;
    d.stream = emu::stream_kind::junk;     // 64 bytes without the magic, every 300 ms
    d.rules = {{0x81, 0, -1, fault::none, 0, 300}};
    return d;
}

device_spec background_slow_empty() {
    device_spec d;                         // the palm frame as usual, then empty packets every 300 ms
    d.rules = {{0x81, 2, -1, fault::zero_length, 0, 300}};
    return d;
}

std::vector<search_case> search_cases() {
    std::vector<search_case> r;
    for (int sig : stop_signals) {
        const std::string s = std::string("_") + signal_name(sig);
        r.push_back({"palm_silent_stream_in_read_2" + s, sig, silent_stream(), false, 2});
        // Every read of a search is checked, not just some: the last one too,
        // after which no read comes that could look for the stop.
        for (std::size_t n : {1U, 2U, 3U, 20U}) {
            r.push_back({"palm_slow_junk_in_read_" + std::to_string(n) + s, sig, slow_junk(), false, n});
        }
        // The palm frame takes two reads, header and body.
        for (std::size_t n : {1U, 2U, 20U}) {
            r.push_back({"background_slow_empty_reads_in_read_" + std::to_string(n) + s, sig,
                         background_slow_empty(), true, 2 + n});
        }
    }
    return r;
}

INSTANTIATE_TEST_SUITE_P(cases, in_header_search, ::testing::ValuesIn(search_cases()), harness::by_name{});

// ------------------------------------------------------ in a body read

device_spec slow_palm_body() {
    device_spec d;                         // the palm frame's body arrives 500 ms after its read
    d.rules = {{0x81, 1, 1, fault::none, 0, 500}};
    return d;
}

struct frame_read_case {
    std::string name;
    int sig;
    int read;   // the palm capture's read that arrives 500 ms late: 0 the header's, 1 the body's
};

void PrintTo(const frame_read_case &c, std::ostream *os) { *os << c.name; }

class in_body_read : public stop_test, public ::testing::WithParamInterface<frame_read_case> {};

// A stop while the read that brings the header waits, or while the body
// read waits: the header is found, so the capture under way is finished and
// saved whole; only the background capture is not started.
TEST_P(in_body_read, finishes_and_saves_the_capture_under_way_and_starts_no_other) {
    const frame_read_case &c = GetParam();
    device_spec d;
    d.rules = {{0x81, c.read, 1, fault::none, 0, 500}};
    start(d);
    harness::write_file(path("qx_hand.bin"), earlier_file('E'));
    child_->write_stdin("\n");
    ASSERT_TRUE(wait_submits(0x81, static_cast<std::size_t>(c.read) + 1));
    send(c.sig);
    finish();
    expect_clean_stop(c.sig);

    const auto reads = submits(view_, 0x81);
    ASSERT_EQ(reads.size(), 2U);
    EXPECT_EQ(reads[1].length(), 40000U);
    const auto done = completions(view_, 0x81);
    ASSERT_EQ(done.size(), 2U);
    ASSERT_LT(signal_ns_, end_ns(view_, done[static_cast<std::size_t>(c.read)])) << "the signal came too late for this case";

    expect_file("qx_hand.bin", frame_file(1));
    expect_no_file("qx_bg.bin");
    EXPECT_EQ(harness::lines(out_), concat(startup_lines(5), {prompt_palm, saved_hand, close_line}));
    EXPECT_EQ(err_, "");
}

std::vector<frame_read_case> frame_read_cases() {
    std::vector<frame_read_case> r;
    for (const int sig : stop_signals) {
        const std::string s = std::string("_") + signal_name(sig);
        r.push_back({"in_the_header_read" + s, sig, 0});
        r.push_back({"in_the_body_read" + s, sig, 1});
    }
    return r;
}

INSTANTIATE_TEST_SUITE_P(signals, in_body_read, ::testing::ValuesIn(frame_read_cases()), harness::by_name{});

// ------------------------------------------- while the device is stopped

// A stop that comes once both frames are saved, while the closing command's
// reply waits: the run is complete, the device is stopped as always, and the
// tool then ends by the signal all the same.
class while_closing : public stop_test, public ::testing::WithParamInterface<int> {};

TEST_P(while_closing, the_run_ends_by_the_signal_after_the_closing_command) {
    const int sig = GetParam();
    device_spec d;
    d.rules = {{0x82, 5, 1, fault::none, 0, 500}};   // the closing command's reply, 500 ms late
    start(d);
    child_->write_stdin("\n");
    child_->close_stdin();
    ASSERT_TRUE(wait_submits(0x03, 6));
    send(sig);
    finish();
    const auto replies = completions(view_, 0x82);
    ASSERT_EQ(replies.size(), 6U);
    ASSERT_LT(signal_ns_, end_ns(view_, replies.back())) << "the signal came too late for this case";
    EXPECT_EQ(status_, exit_for(sig));
    EXPECT_EQ(child_->term_signal(), sig) << "ended by an exit status, not by the signal";
    EXPECT_EQ(harness::lines(out_), harness::typical_lines());
    expect_file("qx_hand.bin", frame_file(1));
    expect_file("qx_bg.bin", frame_file(2));
    EXPECT_EQ(err_, "");
}

INSTANTIATE_TEST_SUITE_P(signals, while_closing, ::testing::ValuesIn(stop_signals), name_of_signal);

// ------------------------------------------------ in the start-up sequence

struct startup_case {
    std::string name;
    int sig;
    std::vector<emu::rule> rules;
    bool after_reply;        // signal after reply `exchange` arrived; else after its command went out
    std::size_t exchange;    // 1..5
    int pause_ms;            // the pause that follows that exchange (0: none)
};

void PrintTo(const startup_case &c, std::ostream *os) { *os << c.name; }

class in_startup : public stop_test, public ::testing::WithParamInterface<startup_case> {};

TEST_P(in_startup, finishes_the_exchange_under_way_sends_no_further_command_and_closes) {
    const startup_case &c = GetParam();
    device_spec d;
    d.rules = c.rules;
    start(d);
    if (c.after_reply) {
        ASSERT_TRUE(wait_wire([&](const view &v) { return completions(v, 0x82).size() >= c.exchange; }));
    } else {
        ASSERT_TRUE(wait_submits(0x03, c.exchange));
    }
    send(c.sig);
    finish();
    expect_clean_stop(c.sig);

    const auto replies = completions(view_, 0x82);
    ASSERT_GE(replies.size(), c.exchange);
    const std::int64_t last_reply_ns = end_ns(view_, replies[c.exchange - 1]);
    if (!c.after_reply) {
        // The reply was held back, so the signal came while the exchange was under way.
        ASSERT_LT(signal_ns_, last_reply_ns) << "the signal came too late for this case";
    }

    EXPECT_EQ(harness::wire::frames_hex(view_), frames_then_close(c.exchange));
    EXPECT_EQ(harness::lines(out_), concat(startup_lines(c.exchange), {close_line}));
    EXPECT_TRUE(submits(view_, 0x81).empty()) << "frame endpoint read";
    EXPECT_EQ(err_, "");
    EXPECT_TRUE(folder_entries(capture_dir).empty());

    if (c.pause_ms > 0) {
        // The pause was cut short: without it only the 100 ms before the
        // closing command lie between the last reply and the closing frame.
        const auto outs = submits(view_, 0x03);
        EXPECT_LT(ms_between(last_reply_ns, submit_ns(view_, outs.back())), c.pause_ms + 100.0)
            << "the pause after exchange " << c.exchange << " ran to its end";
    }
}

std::vector<startup_case> startup_cases() {
    // A reply held back 500 ms leaves time to signal while its exchange is under way.
    auto slow_reply = [](int exchange) { return std::vector<emu::rule>{{0x82, exchange - 1, 1, fault::none, 0, 500}}; };
    std::vector<startup_case> r;
    for (int sig : stop_signals) {
        const std::string s = std::string("_") + signal_name(sig);
        r.push_back({"during_exchange_2" + s, sig, slow_reply(2), false, 2, 0});
        r.push_back({"during_exchange_4" + s, sig, slow_reply(4), false, 4, 300});
        r.push_back({"in_pause_after_exchange_4" + s, sig, {}, true, 4, 300});
        r.push_back({"during_exchange_5" + s, sig, slow_reply(5), false, 5, 500});
        r.push_back({"in_pause_after_exchange_5" + s, sig, {}, true, 5, 500});
    }
    return r;
}

INSTANTIATE_TEST_SUITE_P(cases, in_startup, ::testing::ValuesIn(startup_cases()), harness::by_name{});

// ---------------------------------------------- a second signal while stopping

enum class moment { palm_prompt, header_search, body_read };

struct second_case {
    std::string name;
    int first;
    int second;
    moment at;
    bool second_at_once;   // right after the first; else once the halt of 0x03 is cleared
};

void PrintTo(const second_case &c, std::ostream *os) { *os << c.name; }

class second_signal : public stop_test, public ::testing::WithParamInterface<second_case> {};

TEST_P(second_signal, changes_nothing_about_the_stop) {
    const second_case &c = GetParam();
    switch (c.at) {
    case moment::palm_prompt:
        start(device_spec{});
        ASSERT_TRUE(child_->wait_output(prompt_palm, 20000));
        break;
    case moment::header_search:
        start(slow_junk());
        harness::write_file(path("qx_hand.bin"), earlier_file('E'));
        child_->write_stdin("\n");
        ASSERT_TRUE(wait_submits(0x81, 2));
        break;
    case moment::body_read:
        start(slow_palm_body());
        harness::write_file(path("qx_hand.bin"), earlier_file('E'));
        child_->write_stdin("\n");
        ASSERT_TRUE(wait_submits(0x81, 2));
        break;
    }
    send(c.first);
    if (!c.second_at_once) {
        ASSERT_TRUE(wait_wire([](const view &v) {
            const auto halts = harness::wire::halts_cleared(v);
            return std::any_of(halts.begin(), halts.end(), [](const auto &h) { return h.ep == 0x03; });
        }));
    }
    send(c.second);
    finish();
    expect_clean_stop(c.first);

    EXPECT_EQ(harness::wire::frames_hex(view_), frames_then_close(5));
    // Each frame file is whole: the one this run saved, or the earlier one.
    switch (c.at) {
    case moment::palm_prompt:
        expect_no_file("qx_hand.bin");
        EXPECT_EQ(err_, "");
        break;
    case moment::header_search:
        expect_file("qx_hand.bin", earlier_file('E'));
        EXPECT_EQ(harness::lines(err_).size(), 1U) << err_;
        break;
    case moment::body_read:
        expect_file("qx_hand.bin", frame_file(1));
        EXPECT_EQ(err_, "");
        break;
    }
    expect_no_file("qx_bg.bin");
}

std::vector<second_case> second_cases(int first, int second) {
    const std::string s = std::string("_") + signal_name(first) + "_then_" + signal_name(second);
    std::vector<second_case> r = {
        {"at_prompt_second_while_closing" + s, first, second, moment::palm_prompt, false},
        {"in_header_search_second_while_closing" + s, first, second, moment::header_search, false},
        {"in_body_read_second_while_closing" + s, first, second, moment::body_read, false},
    };
    if (first == second) {
        // Two different signals pending together carry no order, so only a
        // repeated one can come "at once".
        r.push_back({"at_prompt_second_at_once" + s, first, second, moment::palm_prompt, true});
        r.push_back({"in_body_read_second_at_once" + s, first, second, moment::body_read, true});
    }
    return r;
}

std::vector<second_case> operator+(std::vector<second_case> a, const std::vector<second_case> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

INSTANTIATE_TEST_SUITE_P(cases, second_signal,
                         ::testing::ValuesIn(second_cases(SIGINT, SIGINT) + second_cases(SIGTERM, SIGTERM) +
                                             second_cases(SIGHUP, SIGHUP) + second_cases(SIGINT, SIGTERM) +
                                             second_cases(SIGTERM, SIGINT) + second_cases(SIGHUP, SIGINT) +
                                             second_cases(SIGINT, SIGHUP)),
                         harness::by_name{});

}  // namespace

// ------------------------------------- a stop signal the tool was told to ignore

class ignored_signal : public stop_test, public ::testing::WithParamInterface<int> {};

// Started with the signal ignored (nohup, a background job of a script), the
// tool keeps it ignored: the signal neither stops the run nor ends the tool.
TEST_P(ignored_signal, stays_ignored_and_the_run_goes_to_its_end) {
    const int sig = GetParam();
    mkdir(capture_dir.c_str(), 0700);
    bed_ = std::make_unique<emu::testbed>();
    bed_->add(device_spec{});
    emu::child_options o = options();
    o.argv = {"/bin/sh", "-c", std::string("trap '' ") + (signal_name(sig) + 3) + "; exec '" + harness::tool + "'"};
    child_ = std::make_unique<emu::child>(*bed_, o);
    ASSERT_TRUE(child_->wait_output(prompt_palm, 20000)) << child_->err();
    send(sig);
    child_->write_stdin("\n");
    ASSERT_TRUE(child_->wait_output(prompt_background, 20000)) << child_->err();
    send(sig);
    finish();

    EXPECT_EQ(status_, 0);
    EXPECT_EQ(child_->term_signal(), 0);
    EXPECT_EQ(harness::lines(out_), concat(startup_lines(5), {prompt_palm, saved_hand, prompt_background,
                                                              "saved qx/qx_bg.bin (cnt=2 type=1)", close_line}));
    expect_file("qx_hand.bin", frame_file(1));
    expect_file("qx_bg.bin", frame_file(2));
}

INSTANTIATE_TEST_SUITE_P(signals, ignored_signal, ::testing::ValuesIn(stop_signals), name_of_signal);

// ------------------------------------------------ a console that takes nothing

struct blocked_case {
    std::string name;
    int fd;    // the stream nobody reads: 1, standard output; 2, standard error
    int sig;
};

void PrintTo(const blocked_case &c, std::ostream *os) { *os << c.name; }

class blocked_console : public stop_test, public ::testing::WithParamInterface<blocked_case> {};

// A FIFO at `path` that is full and that nobody reads: the first write to
// it waits for ever. Returns its reading end, kept open and never read.
int full_fifo(const std::string &path) {
    if (mkfifo(path.c_str(), 0600) != 0) return -1;
    const int rd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const int wr = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (rd < 0 || wr < 0) return -1;
    const char block[4096] = {};
    for (std::size_t len : {sizeof block, std::size_t{1}}) {
        while (write(wr, block, len) > 0) {
        }
    }
    close(wr);
    return rd;
}

// Standard output (or standard error) is a pipe that nobody reads: the
// tool's console write waits, and a stop signal still stops the run, the
// device the tool's way, and ends the tool by the signal.
TEST_P(blocked_console, a_stop_signal_ends_the_run_while_a_console_write_waits) {
    const blocked_case &c = GetParam();
    const std::string fifo = dir + "/console";
    const int rd = full_fifo(fifo);
    ASSERT_GE(rd, 0) << fifo << ": " << std::strerror(errno);
    // Without its folder the frames cannot be saved, which standard error
    // says before the palm prompt.
    if (c.fd == 1) mkdir(capture_dir.c_str(), 0700);
    bed_ = std::make_unique<emu::testbed>();
    bed_->add(device_spec{});
    emu::child_options o = options();
    o.argv = {"/bin/sh", "-c", std::string("exec \"$0\" ") + (c.fd == 1 ? ">" : "2>") + "'" + fifo + "'",
              harness::tool};
    child_ = std::make_unique<emu::child>(*bed_, o);
    child_->write_stdin("\n");
    // The first console line follows the first reply; the first warning,
    // that of the folder, follows the last start-up reply.
    const std::uint8_t ep = 0x82;
    const std::size_t reads = c.fd == 1 ? 1 : 5;
    ASSERT_TRUE(wait_wire([&](const view &v) { return completions(v, ep).size() >= reads; }));
    usleep(300000);   // the write is under way, and waits
    send(c.sig);
    finish();
    close(rd);

    EXPECT_EQ(status_, exit_for(c.sig)) << "-1: still in the write at the test's time limit";
    EXPECT_EQ(child_->term_signal(), c.sig);
    harness::expect_device_stopped(view_, harness::wire::session_ns(view_, signal_ns_));
    if (c.fd == 1) {
        EXPECT_EQ(harness::wire::frames_hex(view_), frames_then_close(1));
    } else {
        EXPECT_EQ(harness::wire::frames_hex(view_), frames_then_close(5));
        EXPECT_EQ(submits(view_, 0x81).size(), 0U) << "no capture after the stop";
        EXPECT_EQ(harness::lines(out_), concat(startup_lines(5), {close_line}));
    }
    if (c.fd == 1) {
        EXPECT_TRUE(harness::folder_entries(capture_dir).empty()) << "a frame taken";
    }
}

INSTANTIATE_TEST_SUITE_P(signals, blocked_console,
                         ::testing::Values(blocked_case{"standard_output_sigterm", 1, SIGTERM},
                                           blocked_case{"standard_output_sigint", 1, SIGINT},
                                           blocked_case{"standard_error_sigterm", 2, SIGTERM}),
                         harness::by_name{});

// ------------------------------------------------------------ SIGQUIT

// Ctrl-\ asks for an immediate end with a core dump: SIGQUIT is no stop
// request, and the tool does not close the device first.
TEST_F(stop_test, sigquit_keeps_its_default_action) {
    mkdir(capture_dir.c_str(), 0700);
    bed_ = std::make_unique<emu::testbed>();
    bed_->add(device_spec{});
    emu::child_options o = options();
    o.argv = {"/bin/sh", "-c", std::string("ulimit -c 0; exec '") + harness::tool + "'"};
    child_ = std::make_unique<emu::child>(*bed_, o);
    ASSERT_TRUE(child_->wait_output(prompt_palm, 20000)) << child_->err();
    send(SIGQUIT);
    finish();
    EXPECT_EQ(child_->term_signal(), SIGQUIT);
    EXPECT_TRUE(emu::select(bed_->log(), op::clear_halt).empty());
    EXPECT_TRUE(harness::wire::halts_cleared(view_).empty());
    EXPECT_EQ(harness::wire::frames_hex(view_), std::vector<std::string>(startup_frames));
}
