// The operator's view of a run: the tool captures on the emulated device,
// qx_view finds the device's row width by itself and draws the sheet.
#include "harness.h"
#include "scene.h"
#include "support.h"

namespace {

class capture_sheet : public harness::tool_test {};

int count_of(const std::string &text, const std::string &part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST_F(capture_sheet, a_run_on_the_emulated_device_ends_in_a_sheet_of_palm_background_and_difference) {
    const harness::run_result run_result = run(harness::run_spec{});
    ASSERT_EQ(run_result.status, 0) << run_result.err;

    const viewer_test::run_result v = viewer_test::run_view({"--pair", capture_dir});
    ASSERT_EQ(v.status, 0) << v.out << v.err;
    EXPECT_EQ(count_of(v.out, "\n  width: " + std::to_string(emu::scene_width) + " (score "), 2) << v.out;
    EXPECT_EQ(count_of(v.out, "  header: magic 1b b1 b1 1b, cnt 1, type 1\n"), 1) << v.out;
    EXPECT_EQ(count_of(v.out, "  header: magic 1b b1 b1 1b, cnt 2, type 1\n"), 1) << v.out;

    const viewer_test::png_picture s = viewer_test::read_png(path("qx_frames.png"));
    ASSERT_TRUE(s.ok) << s.error;
    const int w = emu::scene_width, gap = 8;
    ASSERT_EQ(s.width, gap + 3 * (w + gap));
    // The palm's middle (82, 165) and a corner of the surface (150, 10), in
    // each of the three pictures, which start 8 samples in and stand 168
    // apart.
    const int top = s.height - gap - 240;
    auto at = [&](int picture, int x, int y) { return s.at(gap + picture * (w + gap) + x, top + y); };
    EXPECT_GT(at(0, 82, 165), 150u) << "the palm in the palm frame";
    EXPECT_LT(at(1, 82, 165), 130u) << "no palm in the background";
    EXPECT_GT(at(2, 82, 165), 150u) << "the palm in the difference";
    EXPECT_LT(at(2, 150, 10), 90u) << "no surface in the difference";
    EXPECT_GT(at(1, 150, 10), 40u) << "the surface in the background";
}

}  // namespace
