// The game itself, from power-on: the title screen, starting play, walking
// right. The pictures are written under the build folder to be looked at.
#include "kvq/game_frame.hpp"
#include "kvq/game_info.hpp"
#include "kvq/render.hpp"
#include "../../tools/png_write.hpp"
#include "test_support.hpp"

#include <filesystem>
#include <set>

namespace kvq::test {
namespace {

constexpr uint8_t kStart = 0x08;
constexpr uint8_t kRight = 0x80;
constexpr uint8_t kJump = 0x01;

size_t distinct_colours(const Machine &m) {
    std::vector<uint8_t> rgb(3 * kVisibleFrameBytes);
    render_rgb_planar(m, rgb.data(), rgb.size(), 8, 8, VISIBLE_FRAME_WIDTH, VISIBLE_FRAME_HEIGHT,
                      true);
    std::set<uint32_t> colours;
    for (size_t i = 0; i < kVisibleFrameBytes; ++i)
        colours.insert(rgb[i] << 16 | rgb[kVisibleFrameBytes + i] << 8 |
                       rgb[2 * kVisibleFrameBytes + i]);
    return colours.size();
}

void save_pictures(const Machine &m, const std::string &name) {
    std::filesystem::create_directories(KVQ_TEST_OUTPUT_DIR);
    std::string base = std::string(KVQ_TEST_OUTPUT_DIR) + "/" + name;
    std::vector<uint8_t> rgb(3 * kVisibleFrameBytes), gray(kVisibleFrameBytes);
    render_rgb_planar(m, rgb.data(), rgb.size(), 8, 8, VISIBLE_FRAME_WIDTH, VISIBLE_FRAME_HEIGHT,
                      true);
    render_gray(m, gray.data(), gray.size(), 8, 8, VISIBLE_FRAME_WIDTH, VISIBLE_FRAME_HEIGHT);
    EXPECT_TRUE(write_png_rgb_planar(base + ".png", rgb.data(), VISIBLE_FRAME_WIDTH,
                                     VISIBLE_FRAME_HEIGHT));
    EXPECT_TRUE(write_png_gray(base + "-gray.png", gray.data(), VISIBLE_FRAME_WIDTH,
                               VISIBLE_FRAME_HEIGHT));
}

TEST(Game, TitleScreenThenPlayFromPowerOn) {
    KVQ_REQUIRE_GAME(cart);
    auto m = std::make_unique<Machine>(cart);

    // The title screen: background shown over a filled nametable, in several colours.
    int frame = 0;
    auto filled_tiles = [&] {
        return std::count_if(m->ppu.vram.begin(), m->ppu.vram.begin() + 960,
                             [](uint8_t t) { return t != 0x24 && t != 0; });
    };
    for (; frame < 300; ++frame) {
        EXPECT_TRUE(run_game_frame(*m, 0));
        if ((m->ppu.mask & 0x08) && filled_tiles() > 100) break;
    }
    ASSERT_LT(frame, 300) << "no title screen within 300 frames";
    for (int i = 0; i < 30; ++i) run_game_frame(*m, 0);
    EXPECT_GE(distinct_colours(*m), 4u);
    save_pictures(*m, "title");
    EXPECT_EQ(m->ram[0x0770], 0) << "still on the title";

    // Start begins play: the game mode turns to 1 and the timer starts near 400.
    for (int i = 0; i < 5; ++i) run_game_frame(*m, kStart);
    for (int i = 0; i < 200 && m->ram[0x0770] != 1; ++i) run_game_frame(*m, 0);
    ASSERT_EQ(m->ram[0x0770], 1) << "Start did not begin play";
    for (int i = 0; i < 200; ++i) run_game_frame(*m, 0);
    GameInfo start = decode_game_info(m->ram);
    EXPECT_GE(start.lives, 1);
    EXPECT_LE(start.lives, 5);
    EXPECT_GT(start.time, 300);
    EXPECT_LE(start.time, 400);
    EXPECT_EQ(start.score, 0u);

    // Holding Right walks: the position and the scroll grow, the timer counts down.
    for (int i = 0; i < 150; ++i) run_game_frame(*m, i % 40 < 20 ? kRight : (kRight | kJump));
    GameInfo walked = decode_game_info(m->ram);
    EXPECT_GT(walked.x_pos, start.x_pos + 100);
    EXPECT_NE(walked.xscroll_lo, start.xscroll_lo);
    EXPECT_LT(walked.time, start.time);
    EXPECT_EQ(walked.lives, start.lives);
    EXPECT_GE(distinct_colours(*m), 6u);
    save_pictures(*m, "play");
}

} // namespace
} // namespace kvq::test
