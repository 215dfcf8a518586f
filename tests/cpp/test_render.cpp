// The renderers against the plain per-pixel reference on many random consoles
// and windows, the background cache under changes, crafted sprite and
// status-bar cases with hand-computed pixels, and a real game picture.
#include "kvq/bus.hpp"
#include "kvq/game_frame.hpp"
#include "kvq/internal_fault.hpp"
#include "kvq/palette.hpp"
#include "kvq/render.hpp"
#include "reference_render.hpp"
#include "test_support.hpp"

#include <atomic>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace kvq::test {
namespace {

struct Window {
    int row, col, width, height;
};

std::ostream &operator<<(std::ostream &os, const Window &w) {
    return os << "window (" << w.row << ", " << w.col << ", " << w.width << ", " << w.height << ")";
}

const Window kVisible = {8, 8, VISIBLE_FRAME_WIDTH, VISIBLE_FRAME_HEIGHT};
const Window kPicture = {0, 0, NES_WIDTH, NES_HEIGHT};
const Window kWindows[] = {
    kVisible,         kPicture,         {31, 3, 250, 2}, {29, 250, 6, 5}, {32, 0, 256, 1},
    {239, 255, 1, 1}, {197, 7, 33, 43}, {0, 0, 0, 0},    {100, 40, 0, 7}, {50, 60, 13, 0},
};

constexpr uint8_t kSentinel = 0xA5;
constexpr size_t kGuard = 37; // bytes past the window that must stay untouched

::testing::AssertionResult same_bytes(const std::vector<uint8_t> &actual,
                                      const std::vector<uint8_t> &expected) {
    if (actual.size() != expected.size())
        return ::testing::AssertionFailure()
               << "sizes " << actual.size() << " vs " << expected.size();
    for (size_t i = 0; i < actual.size(); ++i) {
        if (actual[i] != expected[i]) {
            return ::testing::AssertionFailure()
                   << "first difference at byte " << i << ": got " << int(actual[i])
                   << ", expected " << int(expected[i]);
        }
    }
    return ::testing::AssertionSuccess();
}

uint8_t gray_of(uint8_t colour) {
    return GRAY_PALETTE[colour & 0x3F];
}

std::vector<uint8_t> expected_gray(const Machine &m, const RefPicture &ref, const Window &w,
                                   size_t out_len) {
    // With the background off the whole buffer gets the backdrop, not only the window.
    std::vector<uint8_t> e(out_len, (m.ppu.mask & 0x08) ? kSentinel : gray_of(m.ppu.palette[0]));
    for (int j = 0; j < w.height; ++j)
        for (int i = 0; i < w.width; ++i)
            e[j * w.width + i] = gray_of(ref.at(w.col + i, w.row + j));
    return e;
}

std::vector<uint8_t> expected_rgb(const RefPicture &ref, const Window &w) {
    const size_t plane = size_t(w.width) * w.height;
    std::vector<uint8_t> e(3 * plane + kGuard, kSentinel);
    for (int j = 0; j < w.height; ++j) {
        for (int i = 0; i < w.width; ++i) {
            const uint32_t rgb = MASTER_RGB_PALETTE[ref.at(w.col + i, w.row + j)];
            e[j * w.width + i] = rgb >> 16;
            e[plane + j * w.width + i] = (rgb >> 8) & 0xFF;
            e[2 * plane + j * w.width + i] = rgb & 0xFF;
        }
    }
    return e;
}

std::vector<uint8_t> gray(const Machine &m, const Window &w) {
    std::vector<uint8_t> out(size_t(w.width) * w.height + kGuard, kSentinel);
    render_gray(m, out.data(), out.size(), w.row, w.col, w.width, w.height);
    return out;
}

std::vector<uint8_t> rgb(const Machine &m, const Window &w, bool split) {
    std::vector<uint8_t> out(3 * size_t(w.width) * w.height + kGuard, kSentinel);
    render_rgb_planar(m, out.data(), out.size(), w.row, w.col, w.width, w.height, split);
    return out;
}

std::vector<uint8_t> playfield(const Machine &m) {
    std::vector<uint8_t> frame(kVisibleFrameBytes, kSentinel);
    render_playfield_gray(m, frame.data());
    return frame;
}

std::vector<uint8_t> expected_playfield(const RefPicture &scrolled) {
    std::vector<uint8_t> e(kVisibleFrameBytes, kSentinel); // rows 0..31 are not written
    for (int l = 0; l < 192; ++l)
        for (int i = 0; i < 240; ++i)
            e[(32 + l) * 240 + i] = gray_of(scrolled.at(8 + i, 40 + l));
    return e;
}

// Every renderer on every window, plus the background query, against the reference.
void expect_matches_reference(const Machine &m) {
    const RefPicture scrolled = ref_picture(m, false);
    const RefPicture split = ref_picture(m, true);
    for (const Window &w : kWindows) {
        SCOPED_TRACE(::testing::Message() << w);
        std::vector<uint8_t> out = gray(m, w);
        EXPECT_TRUE(same_bytes(out, expected_gray(m, scrolled, w, out.size()))) << "gray";
        EXPECT_TRUE(same_bytes(rgb(m, w, true), expected_rgb(split, w))) << "rgb, split";
        EXPECT_TRUE(same_bytes(rgb(m, w, false), expected_rgb(scrolled, w))) << "rgb, no split";
    }
    const std::vector<uint8_t> want = expected_playfield(scrolled);
    EXPECT_TRUE(same_bytes(playfield(m), want)) << "playfield, drawn";
    EXPECT_TRUE(same_bytes(playfield(m), want)) << "playfield, from the cache";
    // The playfield as palette entries through the frame's colours (the
    // max-pool's sources).
    std::vector<uint8_t> entries(kVisibleFrameBytes, kSentinel);
    render_playfield_entries(m, entries.data());
    for (int l = 0; l < 192; ++l)
        for (int i = 0; i < 240; ++i) {
            const size_t at = (32 + l) * 240 + i;
            const uint8_t want_colour = scrolled.at(8 + i, 40 + l);
            ASSERT_LT(entries[at], 32) << "playfield entries, row " << l << " col " << i;
            ASSERT_EQ(palette_entry_colour(m, entries[at]), want_colour)
                << "playfield entries, row " << l << " col " << i;
        }

    for (int y : {0, 31, 32, 33, 120, 239}) {
        for (int x = 0; x < NES_WIDTH; ++x) {
            const RefBackground ref = ref_background(m, x, y, true);
            const BackgroundPixel got = background_pixel(m, x, y);
            ASSERT_EQ(got.palette_byte, m.ppu.palette[ref.entry]) << "x " << x << " y " << y;
            ASSERT_EQ(got.opaque, ref.opaque) << "x " << x << " y " << y;
        }
    }
}

Cartridge random_cartridge(std::mt19937 &rng, bool vertical_mirroring) {
    Cartridge cart = program_cartridge({0x4C, 0x00, 0x80}, 0x8000, vertical_mirroring);
    for (auto &b : cart.chr)
        b = rng();
    // Blank tiles give transparent background and sprite areas.
    for (int tile = 0; tile < 512; ++tile)
        if (rng() % 4 == 0)
            std::fill_n(cart.chr.begin() + tile * 16, 16, 0);
    return cart;
}

// A console in an arbitrary picture state: every field the renderers read is
// random, with the game's status-bar split set up in about a third of cases.
std::unique_ptr<Machine> random_machine(const Cartridge &cart, std::mt19937 &rng) {
    auto m = std::make_unique<Machine>(cart);
    Ppu &p = m->ppu;
    auto chance = [&](int n) { return rng() % n == 0; };
    for (auto &b : p.vram)
        b = rng();
    for (auto &b : p.oam)
        b = rng();
    if (chance(2)) {
        // Crowd the sprites onto a few rows so that the eight-per-row limit bites.
        const int base = rng() % 240;
        for (int i = 0; i < 64; ++i)
            p.oam[4 * i] = static_cast<uint8_t>(base + rng() % 12);
    }
    // Palette through the bus path (gray cache and dirty mask) or stored directly
    // and rebuilt, as a restore does.
    const bool through_bus = chance(2);
    for (uint8_t i = 0; i < 32; ++i) {
        const uint8_t value = rng();
        if (through_bus) {
            palette_write(*m, i, value);
        } else {
            p.palette[i] = value;
        }
    }
    p.ctrl = rng();
    p.mask = rng();
    if (!chance(4))
        p.mask |= 0x08;
    if (!chance(4))
        p.mask |= 0x10;
    p.scroll_x_px = chance(8) ? static_cast<uint16_t>(rng()) : rng() % 512;
    p.scroll_y_px = chance(8) ? static_cast<uint16_t>(rng()) : rng() % 256;
    if (chance(3))
        p.scroll_override_x_px = chance(2) ? static_cast<uint16_t>(rng()) : rng() % 512;
    p.last_status_bar_split_x = rng() % 257;
    if (chance(3)) {
        // 0x62 is the split backdrop too: only the low six bits are a colour.
        p.palette[0] = chance(2) ? 0x22 : 0x62;
        if (p.scroll_override_x_px) {
            p.scroll_override_x_px = 299;
        } else {
            p.scroll_x_px = 299;
        }
    }
    if (!through_bus || chance(2))
        rebuild_palette_caches(*m);
    else
        palette_write(*m, 0, p.palette[0]);
    return m;
}

TEST(Render, RandomConsolesMatchReference) {
    std::mt19937 rng(20240613);
    for (bool vertical : {false, true}) {
        for (int n = 0; n < 40; ++n) {
            SCOPED_TRACE(::testing::Message() << "vertical " << vertical << ", state " << n);
            const Cartridge cart = random_cartridge(rng, vertical);
            auto m = random_machine(cart, rng);
            expect_matches_reference(*m);
            if (HasFailure())
                return;
        }
    }
}

// One change to a console whose playfield is already cached.
struct Change {
    const char *name;
    std::function<void(Machine &)> apply;
};

const Change kChanges[] = {
    {"palette entry 1", [](Machine &m) { palette_write(m, 1, m.ppu.palette[1] ^ 0x11); }},
    {"palette entry 0", [](Machine &m) { palette_write(m, 0, m.ppu.palette[0] ^ 0x10); }},
    // Sprite colours are not part of the cached image but must still follow.
    {"palette entry 0x17", [](Machine &m) { palette_write(m, 0x17, m.ppu.palette[0x17] ^ 0x20); }},
    {"palette entry 14", [](Machine &m) { palette_write(m, 14, m.ppu.palette[14] ^ 0x31); }},
    {"one nametable byte", [](Machine &m) { m.ppu.vram[12 * 32 + 5] ^= 0x5A; }},
    {"one attribute byte", [](Machine &m) { m.ppu.vram[960 + 3 * 8 + 2] ^= 0xFF; }},
    {"horizontal scroll", [](Machine &m) { m.ppu.scroll_x_px += 3; }},
    {"vertical scroll", [](Machine &m) { m.ppu.scroll_y_px += 1; }},
    {"scroll override", [](Machine &m) { m.ppu.scroll_override_x_px = m.ppu.scroll_x_px + 8; }},
    {"background pattern table", [](Machine &m) { m.ppu.ctrl ^= 0x10; }},
    {"background off", [](Machine &m) { m.ppu.mask &= ~0x08; }},
};

TEST(Render, PlayfieldCacheFollowsEveryChange) {
    std::mt19937 rng(77);
    const Cartridge cart = random_cartridge(rng, false);
    for (const Change &change : kChanges) {
        SCOPED_TRACE(change.name);
        auto m = random_machine(cart, rng);
        m->ppu.mask |= 0x18;
        m->ppu.scroll_x_px = 0; // keeps the changed nametable bytes in view
        m->ppu.scroll_y_px = 0;
        m->ppu.scroll_override_x_px.reset();
        const std::vector<uint8_t> before = playfield(*m);
        ASSERT_TRUE(same_bytes(before, expected_playfield(ref_picture(*m, false))));
        change.apply(*m);
        const std::vector<uint8_t> want = expected_playfield(ref_picture(*m, false));
        ASSERT_FALSE(same_bytes(before, want)) << "the change must show in the playfield";
        EXPECT_TRUE(same_bytes(playfield(*m), want));
        std::vector<uint8_t> out = gray(*m, kVisible);
        EXPECT_TRUE(
            same_bytes(out, expected_gray(*m, ref_picture(*m, false), kVisible, out.size())));
    }
}

// The canvas is really used while it is current: a mark left in it shows up in
// the next frame, and is gone once the canvas is redrawn.
TEST(Render, UnchangedPlayfieldComesFromTheCache) {
    std::mt19937 rng(8);
    const Cartridge cart = random_cartridge(rng, true);
    auto m = random_machine(cart, rng);
    m->ppu.mask = 0x08; // background only, so the mark is not drawn over
    const std::vector<uint8_t> drawn = playfield(*m);
    // The entry under the first playfield pixel becomes one of another gray.
    uint8_t &entry = m->caches.canvas->entry(8 + m->ppu.scroll_x_px, 0);
    const uint8_t gray_before = drawn[32 * 240];
    uint8_t other = 0;
    while (m->caches.palette_gray[other % 4 ? other : 0] == gray_before) ++other;
    ASSERT_LT(other, 16) << "the palette must hold two grays";
    entry = other;
    std::vector<uint8_t> marked = drawn;
    marked[32 * 240] = m->caches.palette_gray[other % 4 ? other : 0];
    EXPECT_TRUE(same_bytes(playfield(*m), marked));
    m->ppu.scroll_y_px ^= 1;
    EXPECT_TRUE(same_bytes(playfield(*m), expected_playfield(ref_picture(*m, false))));
}

// A long life of one console: small changes between frames, with frames that
// change nothing (cache hits) in between; every picture must match the reference.
TEST(Render, CachesStayCurrentOverManyChanges) {
    std::mt19937 rng(4242);
    const Cartridge cart = random_cartridge(rng, true);
    auto m = random_machine(cart, rng);
    m->ppu.mask |= 0x18;
    for (int round = 0; round < 150; ++round) {
        SCOPED_TRACE(::testing::Message() << "round " << round);
        switch (rng() % 8) {
        case 0: palette_write(*m, rng() % 32, rng()); break;
        case 1: palette_write(*m, rng() % 4 * 4, rng()); break;
        case 2: m->ppu.vram[rng() % 2048] = rng(); break;
        case 3: m->ppu.scroll_x_px = rng() % 512; break;
        case 4: m->ppu.scroll_y_px = rng() % 240; break;
        case 5: m->ppu.ctrl ^= 0x10; break;
        default: break; // unchanged frame
        }
        const RefPicture scrolled = ref_picture(*m, false);
        ASSERT_TRUE(same_bytes(playfield(*m), expected_playfield(scrolled)));
        if (round % 5 == 0) {
            std::vector<uint8_t> out = gray(*m, kVisible);
            ASSERT_TRUE(same_bytes(out, expected_gray(*m, scrolled, kVisible, out.size())));
        }
    }
}

TEST(Render, ClonedConsoleDrawsLikeItsOrigin) {
    std::mt19937 rng(99);
    const Cartridge cart = random_cartridge(rng, false);
    auto m = random_machine(cart, rng);
    m->ppu.mask |= 0x18;
    const std::vector<uint8_t> original = playfield(*m);
    palette_write(*m, 2, m->ppu.palette[2] ^ 0x04); // left stale in the lookup table
    auto clone = std::make_unique<Machine>(*m);
    const std::vector<uint8_t> want = expected_playfield(ref_picture(*m, false));
    EXPECT_TRUE(same_bytes(playfield(*clone), want));
    EXPECT_TRUE(same_bytes(playfield(*m), want));
}

// Renderers take the console by shared reference: several threads drawing the
// same console, with a stale lookup table and an empty cache at the start, must
// neither deadlock nor see a half-refreshed table.
TEST(Render, ConcurrentRenderersAgree) {
    std::mt19937 rng(5);
    const Cartridge cart = random_cartridge(rng, false);
    auto m = random_machine(cart, rng);
    m->ppu.mask |= 0x18;
    for (int round = 0; round < 20; ++round) {
        palette_write(*m, 1 + round % 3, rng());
        palette_write(*m, 5 + round % 3, rng());
        const RefPicture ref = ref_picture(*m, false);
        const std::vector<uint8_t> want_pf = expected_playfield(ref);
        const std::vector<uint8_t> want_g =
            expected_gray(*m, ref, kVisible, kVisibleFrameBytes + kGuard);
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 5; ++i) {
                    const bool ok =
                        (t + i) % 2 ? playfield(*m) == want_pf : gray(*m, kVisible) == want_g;
                    if (!ok)
                        ++wrong;
                }
            });
        }
        for (auto &th : threads)
            th.join();
        ASSERT_EQ(wrong.load(), 0) << "round " << round;
    }
}

// A small hand-made scene. Tile 1 is solid pixel 1, tile 2 solid pixel 3, tile 3
// has only its top-left pixel set (pixel 2); tile 3 of the upper pattern table
// is solid pixel 2. The backdrop is colour 0x0F (gray 0).
class Scene : public ::testing::Test {
  protected:
    static constexpr uint8_t kBackdrop = 0x0F;
    static constexpr uint8_t kBackground1 = 0x21; // background sub-palette 0, pixel 1
    static constexpr uint8_t kSprite0[4] = {0, 0x16, 0x2A, 0x30};
    static constexpr uint8_t kSprite1[4] = {0, 0x12, 0x19, 0x27};

    void SetUp() override {
        Cartridge cart = program_cartridge({0x4C, 0x00, 0x80}, 0x8000, true);
        std::fill_n(cart.chr.begin() + 16, 8, 0xFF);
        std::fill_n(cart.chr.begin() + 32, 16, 0xFF);
        cart.chr[48 + 8] = 0x80;
        std::fill_n(cart.chr.begin() + 0x1000 + 48 + 8, 8, 0xFF);
        m = std::make_unique<Machine>(cart);
        palette_write(*m, 0, kBackdrop);
        palette_write(*m, 1, kBackground1);
        for (int v = 1; v < 4; ++v) {
            palette_write(*m, 16 + v, kSprite0[v]);
            palette_write(*m, 20 + v, kSprite1[v]);
        }
        for (int i = 0; i < 64; ++i)
            m->ppu.oam[4 * i] = 0xF0; // all hidden
        m->ppu.mask = 0x18;
    }

    void sprite(int i, int y, int tile, int attributes, int x) {
        uint8_t *o = &m->ppu.oam[4 * i];
        o[0] = y;
        o[1] = tile;
        o[2] = attributes;
        o[3] = x;
    }

    // The full picture as packed RGB (split on), after checking both RGB variants
    // and the gray picture against the reference.
    std::vector<uint32_t> colours() {
        const std::vector<uint8_t> planes = rgb(*m, kPicture, true);
        EXPECT_TRUE(same_bytes(planes, expected_rgb(ref_picture(*m, true), kPicture)));
        EXPECT_TRUE(
            same_bytes(rgb(*m, kPicture, false), expected_rgb(ref_picture(*m, false), kPicture)));
        const std::vector<uint8_t> grays = gray(*m, kPicture);
        EXPECT_TRUE(
            same_bytes(grays, expected_gray(*m, ref_picture(*m, false), kPicture, grays.size())));
        const size_t plane = size_t(NES_WIDTH) * NES_HEIGHT;
        std::vector<uint32_t> c(plane);
        for (size_t i = 0; i < plane; ++i)
            c[i] = uint32_t(planes[i]) << 16 | uint32_t(planes[plane + i]) << 8 |
                   planes[2 * plane + i];
        return c;
    }

    std::unique_ptr<Machine> m;
};

uint32_t at(const std::vector<uint32_t> &c, int x, int y) {
    return c[y * NES_WIDTH + x];
}
uint32_t rgb_of(uint8_t colour) {
    return MASTER_RGB_PALETTE[colour & 0x3F];
}

TEST_F(Scene, NineSpritesOnARowShowTheFirstEight) {
    for (int i = 0; i < 8; ++i)
        sprite(i, 49, 1, 0, 10 * i); // rows 50..57
    sprite(8, 53, 1, 1, 80);         // rows 54..61
    const std::vector<uint32_t> c = colours();
    EXPECT_EQ(at(c, 0, 50), rgb_of(kSprite0[1]));
    EXPECT_EQ(at(c, 77, 57), rgb_of(kSprite0[1]));
    EXPECT_EQ(at(c, 80, 50), rgb_of(kBackdrop));
    EXPECT_EQ(at(c, 84, 57), rgb_of(kBackdrop)) << "ninth sprite on rows 54..57";
    EXPECT_EQ(at(c, 84, 58), rgb_of(kSprite1[1])) << "alone again from row 58";
    EXPECT_EQ(at(c, 87, 61), rgb_of(kSprite1[1]));
    EXPECT_EQ(at(c, 84, 62), rgb_of(kBackdrop));
}

TEST_F(Scene, SpritesNearTheBottomEdge) {
    sprite(0, 239, 1, 0, 100);
    sprite(1, 231, 1, 0, 120);
    sprite(2, 238, 1, 0, 140);
    const std::vector<uint32_t> c = colours();
    for (int y = 0; y < NES_HEIGHT; ++y)
        ASSERT_EQ(at(c, 100, y), rgb_of(kBackdrop)) << "Y = 239, row " << y;
    EXPECT_EQ(at(c, 120, 231), rgb_of(kBackdrop));
    for (int y = 232; y < NES_HEIGHT; ++y)
        EXPECT_EQ(at(c, 120, y), rgb_of(kSprite0[1])) << "row " << y;
    EXPECT_EQ(at(c, 140, 238), rgb_of(kBackdrop));
    EXPECT_EQ(at(c, 140, 239), rgb_of(kSprite0[1]));
}

TEST_F(Scene, LowerIndexWinsAndBehindBackgroundHidesSpritesBelow) {
    sprite(3, 99, 2, 1, 30); // overlapping opaque sprites: 3 over 4
    sprite(4, 99, 1, 0, 34);
    // Opaque background under columns 64..71 of rows 96..103 (nametable row 12, column 8).
    m->ppu.vram[12 * 32 + 8] = 1;
    sprite(0, 99, 1, 0x20, 66); // behind the background, over columns 66..73
    sprite(5, 99, 2, 0, 60);    // in front, under sprite 0, columns 60..67
    const std::vector<uint32_t> c = colours();
    EXPECT_EQ(at(c, 32, 100), rgb_of(kSprite1[3]));
    EXPECT_EQ(at(c, 37, 100), rgb_of(kSprite1[3])) << "sprite 3 covers sprite 4";
    EXPECT_EQ(at(c, 39, 100), rgb_of(kSprite0[1]));
    EXPECT_EQ(at(c, 62, 100), rgb_of(kSprite0[3])) << "sprite 5 alone";
    EXPECT_EQ(at(c, 64, 100), rgb_of(kSprite0[3])) << "sprite 5 in front of the background";
    EXPECT_EQ(at(c, 66, 100), rgb_of(kBackground1)) << "background, not sprite 5, under sprite 0";
    EXPECT_EQ(at(c, 67, 100), rgb_of(kBackground1));
    EXPECT_EQ(at(c, 72, 100), rgb_of(kSprite0[1]))
        << "sprite 0 where the background is transparent";
}

TEST_F(Scene, FlipsAndSpritePatternTable) {
    sprite(0, 9, 3, 0x00, 16);  // top-left pixel at (16, 10)
    sprite(1, 19, 3, 0x40, 16); // flipped horizontally: (23, 20)
    sprite(2, 29, 3, 0x80, 16); // flipped vertically: (16, 37)
    sprite(3, 39, 3, 0xC0, 16); // both: (23, 47)
    std::vector<uint32_t> c = colours();
    const std::set<std::pair<int, int>> lit = {{16, 10}, {23, 20}, {16, 37}, {23, 47}};
    for (int y = 10; y < 48; ++y)
        for (int x = 16; x < 24; ++x)
            EXPECT_EQ(at(c, x, y), rgb_of(lit.count({x, y}) ? kSprite0[2] : kBackdrop))
                << x << ", " << y;

    m->ppu.ctrl |= 0x08; // tile 3 of the upper table is solid pixel 2
    c = colours();
    EXPECT_EQ(at(c, 20, 12), rgb_of(kSprite0[2]));
    m->ppu.mask &= ~0x10;
    c = colours();
    EXPECT_EQ(at(c, 20, 12), rgb_of(kBackdrop)) << "sprites off";
}

TEST_F(Scene, StatusBarSplitOnRow32) {
    // Row 32 of the left nametable is solid; the right one is empty. With S = 299
    // the scrolled row 32 reaches the left table again from column 213.
    for (int col = 0; col < 32; ++col)
        m->ppu.vram[4 * 32 + col] = 1;
    palette_write(*m, 0, 0x62); // colour 0x22 with a high bit set
    m->ppu.scroll_x_px = 299;
    m->ppu.last_status_bar_split_x = 100;
    sprite(0, 31, 1, 0x20, 10);  // behind the background on row 32, over columns 10..17
    sprite(1, 31, 1, 0x20, 150); // the same where the split does not reach
    const uint8_t backdrop = 0x22;

    const std::vector<uint32_t> c = colours(); // split on
    std::vector<uint8_t> planes = rgb(*m, {32, 0, 256, 1}, false);
    std::vector<uint8_t> grays = gray(*m, {32, 0, 256, 1});
    for (int x = 0; x < NES_WIDTH; ++x) {
        const bool solid_split = x < 100 || x >= 213;
        const bool solid_scrolled = x >= 213;
        const bool sprite_here = (x >= 10 && x < 18) || (x >= 150 && x < 158);
        // Behind-background sprites test the split background in every renderer.
        const uint8_t over_split = solid_split ? kBackground1 : kSprite0[1];
        EXPECT_EQ(at(c, x, 32), rgb_of(sprite_here   ? over_split
                                       : solid_split ? kBackground1
                                                     : backdrop))
            << "split, column " << x;
        const uint8_t scrolled = sprite_here      ? over_split
                                 : solid_scrolled ? kBackground1
                                                  : backdrop;
        EXPECT_EQ(planes[x], rgb_of(scrolled) >> 16) << "no split, column " << x;
        EXPECT_EQ(grays[x], gray_of(scrolled)) << "gray, column " << x;
    }
    EXPECT_EQ(at(c, 50, 33), rgb_of(backdrop)) << "only row 32 splits";

    m->ppu.last_status_bar_split_x = 0;
    EXPECT_EQ(at(colours(), 50, 32), rgb_of(backdrop));
}

TEST_F(Scene, BackgroundOffFillsWithTheBackdrop) {
    m->ppu.vram[0] = 1;
    m->ppu.mask = 0x10;
    sprite(0, 19, 1, 0x20, 40); // behind-background, but nothing to hide behind
    std::vector<uint8_t> out(100, kSentinel);
    render_gray(*m, out.data(), out.size(), 20, 38, 4, 3);
    for (size_t i = 0; i < out.size(); ++i) {
        const bool on_sprite = i < 12 && i % 4 >= 2;
        ASSERT_EQ(out[i], gray_of(on_sprite ? kSprite0[1] : kBackdrop)) << "byte " << i;
    }
    std::vector<uint8_t> planes = rgb(*m, {0, 0, 8, 1}, true);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(planes[16 + i], MASTER_RGB_PALETTE[kBackdrop] & 0xFF);
    EXPECT_EQ(planes[24], kSentinel);
    EXPECT_EQ(background_pixel(*m, 0, 0).opaque, false);
    EXPECT_EQ(background_pixel(*m, 0, 0).palette_byte, kBackdrop);
}

TEST_F(Scene, BackgroundPixelReportsTheStoredByte) {
    m->ppu.vram[0] = 2; // solid pixel 3 of sub-palette 0
    palette_write(*m, 3, 0xC5);
    EXPECT_EQ(background_pixel(*m, 3, 3).palette_byte, 0xC5);
    EXPECT_TRUE(background_pixel(*m, 3, 3).opaque);
    EXPECT_EQ(at(colours(), 3, 3), rgb_of(0x05));
    EXPECT_FALSE(background_pixel(*m, 8, 3).opaque);
    // Any coordinates are answered; columns wrap at 16 bits.
    EXPECT_EQ(background_pixel(*m, 0x10003, 3).palette_byte, 0xC5);
    background_pixel(*m, UINT64_MAX, UINT64_MAX);
}

TEST(Render, EveryPlayfieldWindowCopyMapsEachEntry) {
    // Windows starting at either canvas edge, mid-way and at the last column
    // (which reads the repeated columns to its right).
    std::mt19937 rng(5);
    std::vector<uint8_t> canvas(PlayfieldCanvas::kStride * kPlayfieldRows);
    for (auto &e : canvas) e = rng() % 16;
    uint8_t table[16];
    for (auto &t : table) t = rng();
    for (const auto &kernel : detail::map_window_kernels()) {
        if (!kernel.supported) continue;
        for (unsigned start : {0u, 1u, 17u, 272u, 273u, 511u}) {
            std::vector<uint8_t> got(kPlayfieldBytes), want(kPlayfieldBytes);
            kernel.run(canvas.data() + start, got.data(), table);
            for (int l = 0; l < kPlayfieldRows; ++l)
                for (int i = 0; i < kPlayfieldWidth; ++i)
                    want[l * kPlayfieldWidth + i] =
                        table[canvas[l * PlayfieldCanvas::kStride + start + i]];
            ASSERT_EQ(got, want) << kernel.name << " start " << start;
        }
    }
}

TEST(Render, WindowOutsideThePictureOrShortBufferIsAFault) {
    Machine m(program_cartridge({0x4C, 0x00, 0x80}));
    m.ppu.mask = 0x18;
    std::vector<uint8_t> out(64);
    EXPECT_THROW(render_gray(m, out.data(), out.size(), 0, 0, 8, 9), InternalFault);
    EXPECT_THROW(render_rgb_planar(m, out.data(), out.size(), 0, 0, 8, 8, true), InternalFault);
    EXPECT_THROW(render_gray(m, out.data(), out.size(), 236, 0, 8, 5), InternalFault);
    EXPECT_THROW(draw_sprites_gray(m, out.data(), out.size(), 0, 250, 8, 1), InternalFault);
}

// The real game after its title screen, walking right: every renderer matches
// the reference on a picture the game itself set up.
TEST(Render, GamePictureMatchesReference) {
    KVQ_REQUIRE_GAME(cart);
    auto m = std::make_unique<Machine>(cart);
    int frame = 0;
    for (int until : {400, 1000}) {
        for (; frame < until; ++frame) {
            const uint8_t buttons = (frame >= 200 && frame < 205) ? 0x08 : frame >= 260 ? 0x80 : 0;
            run_game_frame(*m, buttons);
        }
        SCOPED_TRACE(::testing::Message() << "after frame " << frame);
        ASSERT_TRUE(m->ppu.mask & 0x18) << "the game shows its picture";
        expect_matches_reference(*m);
        const std::vector<uint8_t> out = gray(*m, kVisible);
        EXPECT_GT(std::set<uint8_t>(out.begin(), out.begin() + kVisibleFrameBytes).size(), 3u);
    }
}

} // namespace
} // namespace kvq::test
