// Start-state chunks: the byte-offset search, the loader's fields and its one
// error, the writer that makes catalog entries, and a loaded game that plays on.
#include "kvq/game_frame.hpp"
#include "kvq/game_info.hpp"
#include "kvq/game_states.hpp"
#include "kvq/palette.hpp"
#include "kvq/start_state.hpp"
#include "state_fixtures.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

namespace kvq::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds one record: four tag bytes, zero-padded when the tag is shorter and cut off past four,
// then the length as 32-bit little-endian, then the data. The optional length replaces only the
// header's length and leaves the data as given, so a header can claim more bytes than follow.
// Example: chunk("PC", {1, 2}) gives 'P','C',0,0,2,0,0,0,1,2, ten bytes.
Bytes chunk(std::string_view tag, const Bytes &data, std::optional<uint32_t> length = {}) {
    const uint32_t n = length.value_or(static_cast<uint32_t>(data.size()));
    Bytes out = data;
    const uint8_t header[8] = {
        static_cast<uint8_t>(tag.size() > 0 ? tag[0] : 0),
        static_cast<uint8_t>(tag.size() > 1 ? tag[1] : 0),
        static_cast<uint8_t>(tag.size() > 2 ? tag[2] : 0),
        static_cast<uint8_t>(tag.size() > 3 ? tag[3] : 0),
        static_cast<uint8_t>(n),
        static_cast<uint8_t>(n >> 8),
        static_cast<uint8_t>(n >> 16),
        static_cast<uint8_t>(n >> 24),
    };
    // The header goes in front of the data already copied into out.
    out.insert(out.begin(), header, header + 8);
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Each want is the data offset, just past the 8-byte header. "unaligned after junk" is 3 + 8 = 11.
// "wrong length skipped" is 10 bytes for the first record plus 8 = 18. "padding must be zero"
// fails because 'X','Y',0,0 is not 'X',0,0,0. "huge length" and "data one byte short" fail because
// the data runs past the end. A zero-length record ending exactly at the end still matches.
TEST(StartStateSearch, FindsTheFirstRecordWithTagAndLengthAtAnyOffset) {
    // The 0xEE filler can never form 'A',0,0,0. The record copied in at byte 21 of the RAM data is
    // therefore the only possible match for "A" with length 1.
    Bytes ram_with_inner(64, 0xEE);
    const Bytes inner = chunk("A", {7});
    std::copy(inner.begin(), inner.end(), ram_with_inner.begin() + 21);
    struct Case {
        const char *what;
        Bytes bytes;
        const char *tag;
        uint32_t length;
        std::optional<size_t> want;
    };
    const Case cases[] = {
        {"empty string", {}, "PC", 2, std::nullopt},
        {"record at the start", chunk("PC", {1, 2}), "PC", 2, 8},
        {"unaligned after junk", concat({{0xEE, 0xEE, 0xEE}, chunk("PC", {1, 2})}), "PC", 2, 11},
        {"wrong length skipped", concat({chunk("X", {1, 2}), chunk("X", {9})}), "X", 1, 18},
        {"only a wrong length", chunk("X", {1, 2}), "X", 1, std::nullopt},
        {"first of two matches", concat({chunk("A", {1}), chunk("A", {2})}), "A", 1, 8},
        {"header without its data", chunk("X", {}, 1), "X", 1, std::nullopt},
        {"data one byte short", chunk("PPUR", {1, 2, 3}, 4), "PPUR", 4, std::nullopt},
        {"huge length", chunk("RAM", {1, 2, 3}, 0xFFFFFFFF), "RAM", 0xFFFFFFFF, std::nullopt},
        {"padding must be zero", chunk("XY", {1}), "X", 1, std::nullopt},
        {"empty record ending the string", chunk("Q", {}), "Q", 0, 8},
        {"match inside another chunk's data", chunk("RAM", ram_with_inner), "A", 1, 8 + 21 + 8},
    };
    for (const Case &c : cases) {
        // A failing case is named by its what text.
        EXPECT_EQ(find_chunk(c.bytes, c.tag, c.length), c.want) << c.what;
    }
}

// A runner that records how the loader called it instead of emulating.
struct RunnerLog {
    // Counts runner calls. The loader must make exactly one on success and none on refusal.
    int frames = 0;
    // Starts at 0xFF, so the loader's buttons value of 0 is visibly written.
    uint8_t buttons = 0xFF;
    // Starts true, so a false proves the runner saw no scroll override during the loaded frame.
    bool override_present = true;
};
// Shared by every test here. SetUp and expect_refused reset it before each load.
RunnerLog g_runner;

// Stands in for the frame runner that load_start_state takes. It records the call count, the
// buttons and whether a scroll override was set, then sets one so the test can check that the
// loader removes it after the frame.
bool recording_runner(Machine &m, uint8_t buttons) {
    ++g_runner.frames;
    g_runner.buttons = buttons;
    g_runner.override_present = m.ppu.scroll_override_x_px.has_value();
    m.ppu.scroll_override_x_px = 7; // the loader must clear it again
    return true;
}

struct Chunk {
    std::string tag;
    Bytes data;
};

// Lists the eleven required records in the loader's search order, with PC stored little-endian and
// PPUR as ctrl, mask, status, oam_addr. The tests below index into it: 1 is A, 6 is RAM, 9 is
// SPRA.
std::vector<Chunk> required_chunks(const Machine &m) {
    return {
        {"PC", {static_cast<uint8_t>(m.cpu.pc), static_cast<uint8_t>(m.cpu.pc >> 8)}},
        {"A", {m.cpu.a}},
        {"X", {m.cpu.x}},
        {"Y", {m.cpu.y}},
        {"S", {m.cpu.sp}},
        {"P", {m.cpu.p}},
        {"RAM", Bytes(m.ram.begin(), m.ram.end())},
        {"NTAR", Bytes(m.ppu.vram.begin(), m.ppu.vram.end())},
        {"PRAM", Bytes(m.ppu.palette.begin(), m.ppu.palette.end())},
        {"SPRA", Bytes(m.ppu.oam.begin(), m.ppu.oam.end())},
        {"PPUR", {m.ppu.ctrl, m.ppu.mask, m.ppu.status, m.ppu.oam_addr}},
    };
}

// Writes the records back to back with no gap.
Bytes join(const std::vector<Chunk> &chunks) {
    Bytes out;
    for (const Chunk &c : chunks) {
        const Bytes b = chunk(c.tag, c.data);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

// The source gets distinct values in every field. The target gets non-default values in fields
// that the load must overwrite, reset or keep, so each of those three outcomes is visible after a
// load.
struct StartStateTest : ::testing::Test {
    Cartridge cart = state_test_cartridge();
    std::unique_ptr<Machine> source = std::make_unique<Machine>(cart);
    std::unique_ptr<Machine> target = std::make_unique<Machine>(cart);

    void SetUp() override {
        fill_distinct(*source);
        // State the load must overwrite or keep.
        Ppu &p = target->ppu;
        // Kept by the load; TheLoadedFrameRunsOnTheConsole expects 6 after one more frame.
        p.frame = 5;
        p.data_buffer = 0x33;
        // Kept, and combined with the loaded ctrl into scroll_x_px (256 + 0x40).
        p.scroll_x_low = 0x40;
        p.scroll_y_px = 17;
        p.addr = 0x1111;
        p.render_addr = 0x2222;
        p.temp_addr = 0x0333;
        p.scroll_addr = 0x0444;
        p.fine_x = 6;
        p.first_write = false;
        p.nmi_pending = true;
        p.horizontal_scroll_write_pending = true;
        p.current_status_bar_split_x = 12;
        p.last_status_bar_split_x = 13;
        // Both dots are reset by the load, to 0 and 341.
        p.frame_dot = 5000;
        p.next_event_dot = 7161;
        // Must be absent after any successful load.
        p.scroll_override_x_px = 99;
        target->extra_cycles = 513;
        target->controller_strobe = true;
        target->controller_state = 0x80;
        target->controller_shift = 0x0F;
        g_runner = RunnerLog{};
    }

    // A refused load must return exactly this message, make no runner call and leave the machine
    // equal to a copy taken just before the load.
    void expect_refused(const Bytes &bytes, const std::string &message, const std::string &what) {
        SCOPED_TRACE(what);
        const auto before = std::make_unique<Machine>(*target);
        g_runner = RunnerLog{};
        Status s = load_start_state(*target, bytes, recording_runner);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error(), message);
        EXPECT_EQ(g_runner.frames, 0);
        expect_same_state(*before, *target);
    }
};

TEST_F(StartStateTest, MissingChunksAreNamedInSearchOrder) {
    expect_refused({}, "state field PC with size 2 was not found", "empty string");
    // Seven bytes cannot hold even one 8-byte header, so the first field in search order, PC, is
    // named.
    expect_refused(Bytes(7, 0), "state field PC with size 2 was not found", "7 bytes");

    const std::vector<Chunk> all = required_chunks(*source);
    for (size_t skip = 0; skip < all.size(); ++skip) {
        // Reverse order: the chunks that follow in the search are already passed.
        std::vector<Chunk> rest;
        for (size_t i = all.size(); i-- > 0;)
            if (i != skip)
                rest.push_back(all[i]);
        expect_refused(join(rest),
                       "state field " + all[skip].tag + " with size " +
                           std::to_string(all[skip].data.size()) + " was not found",
                       "without " + all[skip].tag);
    }

    // With one byte removed, the RAM header says 2047, so no RAM record of length 2048 exists even
    // though most of its data is present.
    std::vector<Chunk> short_ram = all;
    short_ram[6].data.pop_back();
    expect_refused(join(short_ram), "state field RAM with size 2048 was not found",
                   "RAM of 2047 bytes");

    // Two missing: the first in search order is named.
    std::vector<Chunk> two_missing = all;
    // SPRA is erased first so that index 1 still points at A. Erasing A first would shift SPRA to
    // index 8.
    two_missing.erase(two_missing.begin() + 9); // SPRA
    two_missing.erase(two_missing.begin() + 1); // A
    expect_refused(join(two_missing), "state field A with size 1 was not found", "A and SPRA");
}

TEST_F(StartStateTest, LoadSetsTheStateAndRunsOneFrame) {
    // Headers inside RAM and nametable data: the writer must place the real
    // chunks so that the search meets them first.
    const Bytes fake_ppur = chunk("PPUR", {1, 2, 3, 4});
    // Planted at byte 100 of RAM, the fake header would be found first if the writer put RAM ahead
    // of PPUR.
    std::copy(fake_ppur.begin(), fake_ppur.end(), source->ram.begin() + 100);
    const Bytes fake_radd = chunk("RADD", {9, 9});
    std::copy(fake_radd.begin(), fake_radd.end(), source->ppu.vram.begin() + 7);
    // The string under test comes from the library's own writer.
    const Bytes bytes = write_start_state(*source);
    Status s = load_start_state(*target, bytes, recording_runner);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(g_runner.frames, 1);
    EXPECT_EQ(g_runner.buttons, 0);
    EXPECT_FALSE(g_runner.override_present);
    EXPECT_FALSE(target->ppu.scroll_override_x_px.has_value());

    const Machine &m = *target;
    const Ppu &p = m.ppu;
    EXPECT_EQ(m.cpu.pc, source->cpu.pc);
    EXPECT_EQ(m.cpu.a, source->cpu.a);
    EXPECT_EQ(m.cpu.x, source->cpu.x);
    EXPECT_EQ(m.cpu.y, source->cpu.y);
    EXPECT_EQ(m.cpu.sp, source->cpu.sp);
    EXPECT_EQ(m.cpu.p, source->cpu.p) << "taken as stored, bits 4 and 5 included";
    EXPECT_TRUE(m.ram == source->ram);
    EXPECT_TRUE(p.vram == source->ppu.vram);
    EXPECT_TRUE(p.palette == source->ppu.palette);
    EXPECT_TRUE(p.oam == source->ppu.oam);
    EXPECT_EQ(p.ctrl, source->ppu.ctrl);
    EXPECT_EQ(p.mask, source->ppu.mask);
    EXPECT_EQ(p.status, source->ppu.status);
    EXPECT_EQ(p.oam_addr, source->ppu.oam_addr);
    // The load sets render_addr from RADD just like addr, and scroll_addr from TADD just like
    // temp_addr.
    EXPECT_EQ(p.addr, source->ppu.addr);
    EXPECT_EQ(p.render_addr, source->ppu.addr);
    EXPECT_EQ(p.temp_addr, source->ppu.temp_addr);
    EXPECT_EQ(p.scroll_addr, source->ppu.temp_addr);
    EXPECT_EQ(p.fine_x, source->ppu.fine_x);

    // These fields have no chunk. The load resets them whatever the target held before.
    EXPECT_TRUE(p.first_write);
    EXPECT_FALSE(p.horizontal_scroll_write_pending);
    EXPECT_FALSE(p.nmi_pending);
    EXPECT_EQ(p.current_status_bar_split_x, 0);
    EXPECT_EQ(p.last_status_bar_split_x, 0);
    EXPECT_EQ(p.frame_dot, 0u);
    EXPECT_EQ(p.next_event_dot, 341u);
    EXPECT_EQ(p.scroll_x_px, 256 + 0x40) << "nametable bit of the loaded ctrl + kept scroll_x_low";
    EXPECT_EQ(m.extra_cycles, 0);
    EXPECT_FALSE(m.controller_strobe);
    EXPECT_EQ(m.controller_state, 0);
    EXPECT_EQ(m.controller_shift, 0);

    // Kept from the console's previous life.
    EXPECT_EQ(p.frame, 5u);
    EXPECT_EQ(p.data_buffer, 0x33);
    EXPECT_EQ(p.scroll_x_low, 0x40);
    EXPECT_EQ(p.scroll_y_px, 17);

    // The gray palette cache is rebuilt from the loaded palette, indexed by its low six bits, and
    // the dirty counter is left at zero.
    for (int i = 0; i < 32; ++i)
        ASSERT_EQ(m.caches.palette_gray[i], GRAY_PALETTE[p.palette[i] & 0x3F]) << i;
    EXPECT_EQ(m.caches.dirty.load(), 0);
}

TEST_F(StartStateTest, ChunkOrderAndSurroundingBytesDoNotMatter) {
    std::vector<Chunk> chunks = required_chunks(*source);
    // The optional records read as little-endian: RADD is 0x2ABC, TADD is 0x1234, XOFF is 5.
    chunks.push_back({"RADD", {0xBC, 0x2A}});
    chunks.push_back({"TADD", {0x34, 0x12}});
    chunks.push_back({"XOFF", {5}});
    const Bytes forward = join(chunks);

    std::vector<Chunk> reversed(chunks.rbegin(), chunks.rend());
    Bytes spaced;
    for (const Chunk &c : chunks) {
        // Three junk bytes precede each record, so no header sits at its usual offset.
        const Bytes b = concat({{0xAB, 0x00, 0x01}, chunk(c.tag, c.data)});
        spaced.insert(spaced.end(), b.begin(), b.end());
    }
    // Each load works on a fresh copy of the fixture target, so every result starts from the same
    // state.
    auto load = [&](const Bytes &bytes) {
        auto m = std::make_unique<Machine>(*target);
        Status s = load_start_state(*m, bytes, recording_runner);
        EXPECT_TRUE(s.ok()) << s.error();
        return m;
    };
    const auto want = load(write_start_state(*source));
    // The order-independence claim rests on these three strings: forward order, reversed order,
    // and records with junk between them all load the same state as the writer's string.
    for (const Bytes &bytes : {forward, join(reversed), spaced}) {
        const auto got = load(bytes);
        expect_same_state(*want, *got);
    }
}

TEST_F(StartStateTest, MissingOrMalformedOptionalChunksCountAsZero) {
    std::vector<Chunk> chunks = required_chunks(*source);
    const Bytes without = join(chunks);
    // The wrong lengths make these records unfindable by (tag, length). They count as absent, and
    // the five address fields become zero despite the target's earlier values.
    chunks.push_back({"RADD", {1, 2, 3}});
    chunks.push_back({"TADD", {1}});
    chunks.push_back({"XOFF", {1, 2}});
    const Bytes wrong_lengths = join(chunks);
    for (const Bytes &bytes : {without, wrong_lengths}) {
        auto m = std::make_unique<Machine>(*target);
        ASSERT_TRUE(load_start_state(*m, bytes, recording_runner).ok());
        EXPECT_EQ(m->ppu.addr, 0);
        EXPECT_EQ(m->ppu.render_addr, 0);
        EXPECT_EQ(m->ppu.temp_addr, 0);
        EXPECT_EQ(m->ppu.scroll_addr, 0);
        EXPECT_EQ(m->ppu.fine_x, 0);
    }
}

TEST_F(StartStateTest, TheLoadedFrameRunsOnTheConsole) {
    source->cpu.pc = 0x8000; // the spin loop; the loaded ctrl enables the vertical-blank handler
    // Read before writing so the expected value includes exactly one increment. The comparison
    // wraps at 8 bits through the cast.
    const uint8_t counter = source->ram[0x10];
    const Bytes bytes = write_start_state(*source);
    // No runner is passed here, and the frame actually executes: frame goes from the kept 5 to 6.
    ASSERT_TRUE(load_start_state(*target, bytes).ok());
    EXPECT_EQ(target->ppu.frame, 6u);
    EXPECT_EQ(target->ram[0x10], static_cast<uint8_t>(counter + 1)) << "one interrupt, one frame";
    EXPECT_FALSE(target->ppu.scroll_override_x_px.has_value());
}

// ---------------------------------------------------------------------------
// On the game: a start state written during play loads and plays on.

TEST(StartStateGame, StateWrittenDuringPlayLoadsAndContinues) {
    KVQ_REQUIRE_GAME(cart);
    auto playing = std::make_unique<Machine>(cart);
    // Plays 400 frames of the scripted buttons before writing the state.
    for (uint64_t f = 0; f < 400; ++f)
        run_game_frame(*playing, play_buttons(f));
    const GameInfo at_save = decode_game_info(playing->ram);
    ASSERT_GE(at_save.lives, 0) << "the script should be in play";
    const Bytes bytes = write_start_state(*playing);

    auto lane = std::make_unique<Machine>(cart);
    // done and info start at values the load must replace, so the later checks prove both were
    // written.
    bool done = true;
    GameInfo info = power_on_game_info();
    Status s = load_game_start_state(*lane, bytes, done, info);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_FALSE(done);
    // A fresh machine counts the one frame the load runs.
    EXPECT_EQ(lane->ppu.frame, 1u);
    EXPECT_EQ(info, decode_game_info(lane->ram));
    EXPECT_EQ(info.lives, at_save.lives);
    EXPECT_EQ(info.level_hi, at_save.level_hi);
    EXPECT_EQ(info.level_lo, at_save.level_lo);

    GameInfo before = info;
    // The same button script continues from frame 400. No frame may end the game, lives must not
    // change, the player must move right and the timer must fall.
    for (uint64_t f = 400; f < 600; ++f) {
        run_game_frame(*lane, play_buttons(f));
        const GameInfo after = decode_game_info(lane->ram);
        ASSERT_FALSE(frame_ends_game(before, after)) << "frame " << f;
        before = after;
    }
    EXPECT_EQ(before.lives, at_save.lives);
    EXPECT_GT(before.x_pos, info.x_pos + 64) << "running right should move the player on";
    EXPECT_LT(before.time, info.time) << "the level timer should run";

    // A bad string leaves the lane, its flag and its information alone.
    const Bytes damaged(bytes.begin(), bytes.begin() + 55); // registers only
    // A copy of the lane, with done and info set before the load, lets the test check that a
    // refusal leaves all three alone.
    const auto kept = std::make_unique<Machine>(*lane);
    done = true;
    const GameInfo kept_info = info;
    s = load_game_start_state(*lane, damaged, done, info);
    EXPECT_EQ(s.error(), "state field RAM with size 2048 was not found");
    EXPECT_TRUE(done);
    EXPECT_EQ(info, kept_info);
    expect_same_state(*kept, *lane);
}

} // namespace
} // namespace kvq::test
