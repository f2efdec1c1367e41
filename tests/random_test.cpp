// Reliability against a randomized device: replies of any length, delays
// below and above the timeouts, junk before a frame, headers of odd length or
// none, bodies of any length, stalls, short and zero-length data, babble and
// now and then an unplug, all drawn from a seed. Whatever the device does,
// the run keeps the tool's promise (harness::expect_promise_kept).
//
// CI runs seeds 1 to 24, each a test case of its own. Other seeds:
//   QX_SEED=1234 build/tests/random_test --gtest_filter='seeds/random_device.*'
//                                                 replays the run of seed 1234
//   QX_SEEDS=200 [QX_SEED_FIRST=1] build/tests/random_test   seeds 1 to 200, one after another
//   scripts/soak 200 [FIRST]                      the same, many at a time
// A failure names its seed; the wire log of the run follows it.
#include <algorithm>
#include <cstdlib>

#include "harness.h"

using harness::run_result;
using harness::run_spec;

namespace {

constexpr std::uint64_t ci_seeds = 24;

std::uint64_t env_number(const char *name, std::uint64_t otherwise) {
    const char *v = std::getenv(name);
    if (v == nullptr || *v == '\0') return otherwise;
    return std::strtoull(v, nullptr, 10);
}

std::vector<std::uint64_t> seeds() {
    if (const std::uint64_t one = env_number("QX_SEED", 0); one != 0) return {one};
    const std::uint64_t first = env_number("QX_SEED_FIRST", 1);
    const std::uint64_t n = env_number("QX_SEEDS", ci_seeds);
    std::vector<std::uint64_t> out;
    for (std::uint64_t s = first; s < first + n; ++s) out.push_back(s);
    return out;
}

std::string seed_name(const ::testing::TestParamInfo<std::uint64_t> &p) { return "seed_" + std::to_string(p.param); }

run_spec random_run(std::uint64_t seed) {
    run_spec s;
    s.devices[0].random_seed = seed;
    // Large reads as one URB, or split by libusb, by seed.
    s.devices[0].scatter_gather = seed % 3 != 0;
    s.timeout_ms = 180000;
    return s;
}

std::string replay_hint(std::uint64_t seed) {
    return "seed " + std::to_string(seed) + "; replay with QX_SEED=" + std::to_string(seed) +
           " tests/random_test --gtest_filter=seeds/random_device.*";
}

class random_device : public harness::tool_test, public ::testing::WithParamInterface<std::uint64_t> {};

TEST_P(random_device, run_keeps_its_promise) {
    SCOPED_TRACE(replay_hint(GetParam()));
    const std::int64_t t0 = emu::now_ns();
    const run_result r = run(random_run(GetParam()));
    const std::int64_t elapsed = emu::now_ns() - t0;
    harness::expect_promise_kept(r, capture_dir, elapsed);
}

INSTANTIATE_TEST_SUITE_P(seeds, random_device, ::testing::ValuesIn(seeds()), seed_name);

// ------------------------------------------------------------ replaying

// What a run did, without its timing: the console, and, in the order they
// happened, every submission and completion the session shows, with its
// endpoint, length, outcome and data, and every discard, halt clearing,
// unplug and refused submission of the trace.
std::vector<std::string> shape(const run_result &r) {
    std::vector<std::string> out = harness::lines(r.out);
    const harness::wire::view v = harness::wire::of(r);
    std::vector<std::pair<std::size_t, std::string>> keyed;   // record n: 2n; an event after k records: 2k + 1
    for (const usbmon::event &e : v.session.events) {
        const usbmon::urb &u = v.session.urbs[e.urb];
        const usbmon::record &rec = e.end ? u.e : u.s;
        char b[96];
        std::snprintf(b, sizeof b, "%c ep=%02x len=%u status=%d xfer=%d ", rec.type, u.ep(), rec.urb_len, rec.status,
                      u.transfer);
        keyed.emplace_back(2 * rec.number, b + harness::hex(rec.data));
    }
    for (const emu::wire_event &e : r.log) {
        if (e.what != emu::op::refused && e.what != emu::op::discard && e.what != emu::op::clear_halt &&
            e.what != emu::op::unplug) {
            continue;
        }
        char b[96];
        std::snprintf(b, sizeof b, "%s ep=%02x len=%d status=%d xfer=%d", emu::op_name(e.what), e.ep, e.length,
                      e.status, e.transfer);
        keyed.emplace_back(2 * e.records + 1, b);
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    for (auto &k : keyed) out.push_back(std::move(k.second));
    return out;
}

class random_replay : public harness::tool_test, public ::testing::WithParamInterface<std::uint64_t> {};

// The same seed gives the same run, so that a seed a failure names can be
// looked into again. The two runs of the seed, and an ordinary run, go side
// by side, each against a device of its own.
TEST_P(random_replay, same_seed_same_run) {
    SCOPED_TRACE(replay_hint(GetParam()));
    const std::vector<run_result> runs = run_side_by_side({random_run(GetParam()), random_run(GetParam()), run_spec{}});
    ASSERT_EQ(runs.size(), 3U);
    const run_result &a = runs[0], &b = runs[1], &plain = runs[2];
    EXPECT_EQ(shape(a), shape(b));
    for (const char *f : {"/qx_hand.bin", "/qx_bg.bin"}) {
        bool ok = false;
        const std::string first = harness::read_file(a.capture_dir + f, &ok);
        EXPECT_TRUE(ok) << f;
        EXPECT_EQ(harness::read_file(b.capture_dir + f), first) << f;
    }
    // And the seed matters: a run differs from an ordinary one.
    EXPECT_NE(shape(a), shape(plain));
}

// Seeds whose runs have delays, odd frames and faults of several kinds.
INSTANTIATE_TEST_SUITE_P(seeds, random_replay, ::testing::Values(3, 7, 11), seed_name);

}  // namespace
