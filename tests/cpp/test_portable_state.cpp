// The portable machine state: the reader primitives, the payload layout, every
// refusal with its exact message and an untouched destination, and restores
// that continue exactly where the saved console stopped.
#include "kvq/frame_loop.hpp"
#include "kvq/game_frame.hpp"
#include "kvq/game_info.hpp"
#include "kvq/game_states.hpp"
#include "kvq/internal_fault.hpp"
#include "kvq/palette.hpp"
#include "kvq/portable_state.hpp"
#include "kvq/render.hpp"
#include "state_fixtures.hpp"

#include <cstring>
#include <functional>
#include <stdexcept>

namespace kvq::test {
namespace {

using Bytes = std::vector<uint8_t>;
// The core section's offset in the payload. Its own magic ("NROMST2") starts here.
constexpr size_t kCore = kCoreAt;

// ---------------------------------------------------------------------------
// Reader and writer primitives, in the snapshot flavour the envelope uses.

TEST(PortableReader, ReadsLittleEndianFieldsAndNamesTheFieldThatFails) {
    // The layout is 8 magic bytes, a u32 of all ones, a u8 of 7, and a u64 stored low byte first,
    // which reads back as 0x0102030405060708. Then comes a byte of 2 read as a boolean, and two
    // data bytes at positions 22 and 23.
    const Bytes bytes = {'R', 'O', 'V', 'U', 'D', 'I', '2', 0, 0xFF, 0xFF, 0xFF, 0xFF,
                         7,   8,   7,   6,   5,   4,   3,   2, 1,    2,    0xAA, 0xBB};
    PortableReader r(bytes, PortableFlavour::Snapshot);
    // The magic is compared over all 8 bytes, including the zero in the last position.
    ASSERT_TRUE(r.expect_magic("magic", {'R', 'O', 'V', 'U', 'D', 'I', '2', 0}));
    uint32_t index = 0;
    uint8_t action = 0;
    uint64_t rng = 0;
    ASSERT_TRUE(r.read_u32("active_state_index", index));
    EXPECT_EQ(index, 0xFFFFFFFFu);
    ASSERT_TRUE(r.read_u8("last_action", action));
    EXPECT_EQ(action, 7);
    ASSERT_TRUE(r.read_u64("rng_state", rng));
    EXPECT_EQ(rng, 0x0102030405060708ull);

    bool flag = false;
    Status s = r.read_bool("flag", flag);
    EXPECT_EQ(s.error(), "portable snapshot flag has invalid boolean 2");
    EXPECT_EQ(r.position(), 22u) << "a refused boolean is still consumed";

    uint32_t len = 0;
    EXPECT_EQ(r.read_u32("observation_len", len).error(),
              "portable snapshot is truncated at observation_len: need 4 bytes, have 2");
    EXPECT_EQ(r.position(), 22u) << "a truncated read must not move the cursor";
    std::span<const uint8_t> run;
    // A length of SIZE_MAX is refused as an overflow, not as a truncation. Neither this refusal
    // nor the finish refusal after it moves the cursor, as the successful 2-byte read shows.
    EXPECT_EQ(r.read_bytes("observation", SIZE_MAX, run).error(),
              "portable snapshot observation length overflow");
    EXPECT_EQ(r.finish().error(), "portable snapshot has 2 trailing bytes");
    ASSERT_TRUE(r.read_bytes("observation", 2, run));
    EXPECT_EQ(run.size(), 2u);
    EXPECT_EQ(run[1], 0xBB);
    EXPECT_TRUE(r.finish());
    EXPECT_EQ(r.read_u8("machine", action).error(),
              "portable snapshot is truncated at machine: need 1 bytes, have 0");
    // error() prefixes the message with the flavour's name, "portable snapshot" here and "portable
    // state" for the State flavour.
    EXPECT_EQ(r.error("rng_state must be non-zero").message,
              "portable snapshot rng_state must be non-zero");

    const Bytes wrong_magic = {'R', 'O', 'V', 'U', 'D', 'I', '2', 1};
    PortableReader bad(wrong_magic, PortableFlavour::State);
    EXPECT_EQ(bad.expect_magic("magic", {'R', 'O', 'V', 'U', 'D', 'I', '2', 0}).error(),
              "portable state has invalid magic");
}

TEST(PortableWriter, WritesLittleEndian) {
    PortableWriter w;
    w.u16(0x0102);
    w.u32(0x03040506);
    w.u64(0x0708090A0B0C0D0Eull);
    w.boolean(true);
    // Each value is written low byte first, and true becomes the single byte 1.
    EXPECT_EQ(w.data(), (Bytes{2, 1, 6, 5, 4, 3, 0x0E, 0x0D, 0x0C, 0x0B, 0x0A, 9, 8, 7, 1}));
}

struct StateTest : ::testing::Test {
    Cartridge cart = state_test_cartridge();
    std::unique_ptr<Machine> source = std::make_unique<Machine>(cart);
    std::unique_ptr<Machine> templ = std::make_unique<Machine>(cart);
    Bytes payload;

    void SetUp() override {
        fill_distinct(*source);
        // The second argument is the done flag written into the payload. Its byte is checked false
        // in PayloadLayout and read back true in the restore test.
        payload = write_machine_payload(*source, true);
    }
};

TEST_F(StateTest, PayloadLayout) {
    ASSERT_EQ(payload.size(), kMachinePayloadSize);
    size_t next = 0;
    // Fields must follow one another with no gap or overlap, each starting where the previous one
    // ended.
    for (const FieldAt &f : kPayloadLayout) {
        ASSERT_EQ(f.offset, next) << f.name;
        next = f.offset + f.size;
        // Every field of at most 8 bytes, other than a magic, must hold the value fill_distinct
        // gave it, read little-endian.
        if (f.size <= 8 && std::string_view(f.name).find("magic") == std::string_view::npos) {
            EXPECT_EQ(get_le(payload, f.offset, f.size), f.value) << f.name;
        }
    }
    ASSERT_EQ(next, kMachinePayloadSize);

    // The 8-byte comparison includes the string's terminating zero, the last magic byte.
    EXPECT_EQ(0, std::memcmp(payload.data(), "NROMGM2", 8));
    EXPECT_EQ(0, std::memcmp(payload.data() + kCore, "NROMST2", 8));
    EXPECT_TRUE(std::equal(source->ram.begin(), source->ram.end(),
                           payload.begin() + payload_field("ram").offset));
    EXPECT_TRUE(std::equal(source->ppu.oam.begin(), source->ppu.oam.end(),
                           payload.begin() + payload_field("ppu.oam").offset));
    EXPECT_TRUE(std::equal(source->ppu.vram.begin(), source->ppu.vram.end(),
                           payload.begin() + payload_field("ppu.vram").offset));
    EXPECT_TRUE(std::equal(source->ppu.palette.begin(), source->ppu.palette.end(),
                           payload.begin() + payload_field("ppu.palette").offset));

    // Absent override: tag 0, value 0; terminated flag false.
    source->ppu.scroll_override_x_px.reset();
    const Bytes plain = write_machine_payload(*source, false);
    // Byte 8, the first after the machine magic, holds the done flag.
    EXPECT_EQ(plain[8], 0);
    // Three bytes read from the tag's offset cover the tag and the bytes after it, all of which
    // must be zero.
    EXPECT_EQ(get_le(plain, payload_field("ppu.scroll_override_x_px.tag").offset, 3), 0u);
}

// ---------------------------------------------------------------------------
// Refusals. Each must leave the destination and the flag exactly as they were.

struct BadPayload {
    const char *what;
    std::function<void(Bytes &)> mutate;
    std::string message;
};

class RefusalTest : public StateTest {
  protected:
    void expect_refused(const Bytes &bytes, const std::string &message, const std::string &what) {
        SCOPED_TRACE(what);
        // The destination is given recognisable RAM, frame count and gray cache, then copied into
        // `before`. A refusal must leave every one of these as it was.
        auto out = std::make_unique<Machine>(cart);
        out->ram.fill(0x42);
        out->ppu.frame = 77;
        out->caches.palette_gray.fill(9);
        const auto before = std::make_unique<Machine>(*out);
        bool done = false;
        Status s = restore_machine(bytes, *templ, *out, done);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error(), message);
        EXPECT_FALSE(done);
        expect_same_state(*before, *out);
        // The gray palette cache is compared on its own as well.
        EXPECT_TRUE(before->caches.palette_gray == out->caches.palette_gray);
    }
};

TEST_F(RefusalTest, EveryTruncationPointNamesTheFieldItCuts) {
    for (const FieldAt &f : kPayloadLayout) {
        // Each field is cut at its first byte and at its last byte. For a 4-byte field at offset
        // 100, cuts at 100 and 103 report "have 0" and "have 3".
        for (size_t cut : {f.offset, f.offset + f.size - 1}) {
            const Bytes prefix(payload.begin(), payload.begin() + cut);
            expect_refused(prefix,
                           "portable state is truncated at " + std::string(f.name) + ": need " +
                               std::to_string(f.size) + " bytes, have " +
                               std::to_string(cut - f.offset),
                           "cut at " + std::to_string(cut));
        }
    }
}

TEST_F(RefusalTest, MalformedPayloads) {
    auto put = [](std::string_view name, uint64_t v) {
        // `put` builds a mutator that writes v into the named field. `bump` flips the lowest bit
        // of one byte.
        return [name, v](Bytes &b) { set_field(b, name, v); };
    };
    auto bump = [](size_t offset) { return [offset](Bytes &b) { b[offset] ^= 0x01; }; };
    // Several cases fix which check wins when two apply. The magic is checked before any
    // truncation, a tag before its value, and the trailing length before range checks. A field's
    // boolean error comes before a later truncation, and frame_dot before next_event_dot.
    const BadPayload cases[] = {
        {"one byte short", [](Bytes &b) { b.pop_back(); },
         "portable state is truncated at ppu.last_status_bar_split_x: need 2 bytes, have 1"},
        {"one byte long", [](Bytes &b) { b.push_back(0); }, "portable state has 1 trailing bytes"},
        {"many bytes long", [](Bytes &b) { b.resize(b.size() + 300, 0xEE); },
         "portable state has 300 trailing bytes"},
        {"done 2", put("machine.done", 2), "portable state machine.done has invalid boolean 2"},
        {"done 255", put("machine.done", 255),
         "portable state machine.done has invalid boolean 255"},
        {"strobe 2", put("controller_strobe", 2),
         "portable state controller_strobe has invalid boolean 2"},
        {"first_write 7", put("ppu.first_write", 7),
         "portable state ppu.first_write has invalid boolean 7"},
        {"nmi_pending 128", put("ppu.nmi_pending", 128),
         "portable state ppu.nmi_pending has invalid boolean 128"},
        {"scroll write pending 2", put("ppu.horizontal_scroll_write_pending", 2),
         "portable state ppu.horizontal_scroll_write_pending has invalid boolean 2"},
        {"machine magic first byte", bump(0), "portable state has invalid machine magic"},
        {"machine magic zero byte", bump(7), "portable state has invalid machine magic"},
        {"core magic first byte", bump(kCore), "portable state has invalid core magic"},
        {"core magic zero byte", bump(kCore + 7), "portable state has invalid core magic"},
        {"machine magic judged before the rest is missing",
         [](Bytes &b) {
             // Only the 8 magic bytes are kept, one of them changed. The magic is refused even
             // though every later field is missing.
             b.resize(8);
             b[3] = 0;
         },
         "portable state has invalid machine magic"},
        {"tag 2", put("ppu.scroll_override_x_px.tag", 2),
         "portable state ppu.scroll_override_x_px has invalid tag 2"},
        {"tag 255", put("ppu.scroll_override_x_px.tag", 255),
         "portable state ppu.scroll_override_x_px has invalid tag 255"},
        {"bad tag judged before its value is read",
         [](Bytes &b) {
             set_field(b, "ppu.scroll_override_x_px.tag", 2);
             // The payload ends where the value would begin, yet the tag's error is reported, not
             // a truncation.
             b.resize(payload_field("ppu.scroll_override_x_px.value").offset);
         },
         "portable state ppu.scroll_override_x_px has invalid tag 2"},
        {"absent override with a value",
         [](Bytes &b) {
             set_field(b, "ppu.scroll_override_x_px.tag", 0);
             set_field(b, "ppu.scroll_override_x_px.value", 5);
         },
         "portable state ppu.scroll_override_x_px has a non-zero absent value"},
        {"frame_dot at the frame length", put("ppu.frame_dot", 89342),
         "portable state ppu.frame_dot 89342 is outside the frame"},
        {"frame_dot all ones", put("ppu.frame_dot", 0xFFFFFFFF),
         "portable state ppu.frame_dot 4294967295 is outside the frame"},
        {"next_event_dot past the frame", put("ppu.next_event_dot", 89343),
         "portable state ppu.next_event_dot 89343 is outside the frame"},
        {"current split 257", put("ppu.current_status_bar_split_x", 257),
         "portable state has an invalid status-bar split pixel"},
        {"last split 65535", put("ppu.last_status_bar_split_x", 65535),
         "portable state has an invalid status-bar split pixel"},
        {"trailing bytes before range checks",
         [](Bytes &b) {
             // Both the out-of-range frame_dot and the extra byte are wrong. The trailing byte is
             // reported, so total length is judged before ranges.
             set_field(b, "ppu.frame_dot", 90000);
             b.push_back(0);
         },
         "portable state has 1 trailing bytes"},
        {"a bad boolean before a later truncation",
         [](Bytes &b) {
             // The invalid boolean is met while reading, before the truncated final field is
             // reached.
             set_field(b, "ppu.nmi_pending", 3);
             b.pop_back();
         },
         "portable state ppu.nmi_pending has invalid boolean 3"},
        {"frame_dot checked before next_event_dot",
         [](Bytes &b) {
             // frame_dot 89342 equals the frame length and is refused, while 89341 passes.
             // next_event_dot may equal 89342 but not 89343.
             set_field(b, "ppu.frame_dot", 89342);
             set_field(b, "ppu.next_event_dot", 89343);
         },
         "portable state ppu.frame_dot 89342 is outside the frame"},
    };
    for (const BadPayload &c : cases) {
        Bytes bytes = payload;
        c.mutate(bytes);
        expect_refused(bytes, c.message, c.what);
    }
}

TEST_F(StateTest, RangeEdgesAndOverrideTagsThatPass) {
    struct Edge {
        const char *what;
        std::function<void(Bytes &)> mutate;
        std::function<void(const Machine &, bool)> check;
    };
    const Edge edges[] = {
        {"last dot of the frame, event at the frame end",
         [](Bytes &b) {
             // The last valid dot, with the event exactly at the frame's end, is the inclusive
             // edge accepted for next_event_dot.
             set_field(b, "ppu.frame_dot", 89341);
             set_field(b, "ppu.next_event_dot", 89342);
         },
         [](const Machine &m, bool) {
             EXPECT_EQ(m.ppu.frame_dot, 89341u);
             EXPECT_EQ(m.ppu.next_event_dot, 89342u);
         }},
        {"both splits 256",
         [](Bytes &b) {
             // 256 is the highest split pixel accepted; 257 is refused.
             set_field(b, "ppu.current_status_bar_split_x", 256);
             set_field(b, "ppu.last_status_bar_split_x", 256);
         },
         [](const Machine &m, bool) {
             EXPECT_EQ(m.ppu.current_status_bar_split_x, 256);
             EXPECT_EQ(m.ppu.last_status_bar_split_x, 256);
         }},
        {"present override of 0",
         [](Bytes &b) { set_field(b, "ppu.scroll_override_x_px.value", 0); },
         [](const Machine &m, bool) { EXPECT_EQ(m.ppu.scroll_override_x_px, uint16_t{0}); }},
        {"absent override, not terminated",
         [](Bytes &b) {
             set_field(b, "ppu.scroll_override_x_px.tag", 0);
             set_field(b, "ppu.scroll_override_x_px.value", 0);
             set_field(b, "machine.done", 0);
         },
         [](const Machine &m, bool done) {
             EXPECT_FALSE(m.ppu.scroll_override_x_px.has_value());
             EXPECT_FALSE(done);
         }},
    };
    for (const Edge &e : edges) {
        SCOPED_TRACE(e.what);
        Bytes bytes = payload;
        e.mutate(bytes);
        auto out = std::make_unique<Machine>(cart);
        // The destination starts with an override of 9 and done set true, so a restore that left
        // either alone would fail the checks.
        out->ppu.scroll_override_x_px = 9;
        bool done = true;
        Status s = restore_machine(bytes, *templ, *out, done);
        ASSERT_TRUE(s.ok()) << s.error();
        e.check(*out, done);
    }
}

// ---------------------------------------------------------------------------
// Successful restores.

void expect_pictures_equal(const Machine &a, const Machine &b) {
    std::vector<uint8_t> ga(kVisibleFrameBytes), gb(kVisibleFrameBytes);
    render_gray(a, ga.data(), ga.size(), 8, 8, VISIBLE_FRAME_WIDTH, VISIBLE_FRAME_HEIGHT);
    render_gray(b, gb.data(), gb.size(), 8, 8, VISIBLE_FRAME_WIDTH, VISIBLE_FRAME_HEIGHT);
    EXPECT_TRUE(ga == gb) << "gray pictures differ";
    std::vector<uint8_t> ra(3 * kVisibleFrameBytes), rb(3 * kVisibleFrameBytes);
    // Both values of the last rendering argument are compared.
    for (bool split : {false, true}) {
        render_rgb_planar(a, ra.data(), ra.size(), 8, 8, VISIBLE_FRAME_WIDTH, VISIBLE_FRAME_HEIGHT,
                          split);
        render_rgb_planar(b, rb.data(), rb.size(), 8, 8, VISIBLE_FRAME_WIDTH, VISIBLE_FRAME_HEIGHT,
                          split);
        EXPECT_TRUE(ra == rb) << "RGB pictures differ, split " << split;
    }
    std::vector<uint8_t> pa(kVisibleFrameBytes, 0), pb(kVisibleFrameBytes, 0);
    // The playfield picture is drawn into zeroed buffers on both sides, so bytes it leaves
    // unwritten compare equal.
    render_playfield_gray(a, pa.data());
    render_playfield_gray(b, pb.data());
    EXPECT_TRUE(pa == pb) << "playfield pictures differ";
}

TEST_F(StateTest, RestoreReproducesEveryFieldAndRebuildsTheCaches) {
    // Fields outside the payload come from the template, whatever the source had.
    templ->fast_path_switches = 0x5;
    poke_prg(*templ, 0x100, 0x99);
    auto out = std::make_unique<Machine>(cart);
    // Stale caches show whether the restore rebuilds them or leaves them.
    out->caches.palette_gray.fill(1); // stale on purpose
    out->caches.background_valid = true;
    bool done = false;
    Status s = restore_machine(payload, *templ, *out, done);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_TRUE(done);
    expect_same_state(*source, *out);
    EXPECT_EQ(out->fast_path_switches, 0x5);
    EXPECT_EQ(out->prg[0x100], 0x99);
    EXPECT_EQ(out->image, templ->image);

    for (int i = 0; i < 32; ++i)
        ASSERT_EQ(out->caches.palette_gray[i], GRAY_PALETTE[source->ppu.palette[i] & 0x3F]) << i;
    for (int p = 0; p < 4; ++p) {
        for (unsigned byte = 0; byte < 256; ++byte) {
            uint32_t want = 0;
            for (unsigned k = 0; k < 4; ++k) {
                unsigned c = (byte >> (2 * k)) & 3;
                // Each byte packs four 2-bit pixel values, lowest first, and value 0 always maps
                // to shared entry 0. For example, p = 1 and byte 0x1B give entries 7, 6, 5 and 0
                // in bytes 0 to 3 of the word.
                want |= uint32_t{out->caches.palette_gray[c ? 4 * p + c : 0]} << (8 * k);
            }
            ASSERT_EQ(out->caches.lut[p * 256 + byte], want) << p << " " << byte;
        }
    }
    EXPECT_EQ(out->caches.dirty.load(), 0);
    // The background cache is marked invalid, so it must be redrawn from the restored state before
    // use.
    EXPECT_FALSE(out->caches.background_valid);

    // The destination may be the template itself; writing again gives the same bytes.
    bool again = false;
    // Here the destination serves as its own template. Re-encoding it with the restored flag must
    // reproduce the payload exactly.
    ASSERT_TRUE(restore_machine(payload, *out, *out, again).ok());
    EXPECT_EQ(write_machine_payload(*out, again), payload);
}

TEST_F(StateTest, RestoredConsoleDrawsTheSamePictures) {
    // fill_distinct sets the palette without its caches. The source's caches are rebuilt so its
    // pictures are drawn from its real palette.
    rebuild_palette_caches(*source); // the source's caches must describe its palette
    auto out = std::make_unique<Machine>(cart);
    bool done = false;
    ASSERT_TRUE(restore_machine(payload, *templ, *out, done).ok());
    expect_pictures_equal(*source, *out);
    // Clearing the override on both consoles compares the pictures drawn without it as well.
    source->ppu.scroll_override_x_px.reset();
    out->ppu.scroll_override_x_px.reset();
    expect_pictures_equal(*source, *out);
}

TEST_F(StateTest, PoisonedCacheLockIsAnInternalFault) {
    for (bool lut : {true, false}) {
        SCOPED_TRACE(lut ? "lookup-table lock" : "background lock");
        auto out = std::make_unique<Machine>(cart);
        RwLock &lock = lut ? out->caches.lut_lock : out->caches.background_lock;
        try {
            // A write guard unwinding through an exception poisons the lock, as the next assertion
            // checks.
            RwLock::WriteGuard guard(lock);
            throw std::runtime_error("fault while holding the lock");
        } catch (const std::runtime_error &) {
        }
        ASSERT_TRUE(lock.poisoned());
        bool done = false;
        // Bad input is still reported as such; only a decodable payload reaches the caches.
        Bytes truncated(payload.begin(), payload.end() - 1);
        // The truncated payload is refused with a status before any cache is touched. Only a
        // payload that decodes reaches the poisoned lock and throws.
        EXPECT_FALSE(restore_machine(truncated, *templ, *out, done).ok());
        EXPECT_THROW(restore_machine(payload, *templ, *out, done), InternalFault);
        EXPECT_FALSE(done);
        EXPECT_EQ(out->ram[0], 0xFF) << "a fault before the swap leaves the console alone";
    }
}

// ---------------------------------------------------------------------------
// On the game: save after 300 frames, restore in a fresh console, run 300 more.

TEST(PortableStateGame, RestoredConsoleContinuesFrameByFrame) {
    KVQ_REQUIRE_GAME(cart);
    auto straight = std::make_unique<Machine>(cart);
    std::vector<std::array<uint8_t, 2048>> rams;
    for (uint64_t f = 0; f < 600; ++f) {
        run_game_frame(*straight, play_buttons(f));
        // RAM after each frame of an uninterrupted run, used as the reference. Entry f holds RAM
        // after frame f + 1.
        rams.push_back(straight->ram);
    }

    auto first = std::make_unique<Machine>(cart);
    for (uint64_t f = 0; f < 300; ++f)
        run_game_frame(*first, play_buttons(f));
    // The payload is saved after 300 frames with done false.
    const Bytes saved = write_machine_payload(*first, false);

    auto fresh = std::make_unique<Machine>(cart);
    bool done = true;
    GameInfo info = power_on_game_info();
    // The fresh console is both template and destination. The game info starts at its power-on
    // value and must come out equal to what the saved RAM decodes to.
    Status s = restore_game_machine(saved, *fresh, *fresh, done, info);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_FALSE(done);
    EXPECT_EQ(info, decode_game_info(first->ram));
    expect_same_state(*first, *fresh);
    expect_pictures_equal(*first, *fresh);

    for (uint64_t f = 300; f < 600; ++f) {
        run_game_frame(*fresh, play_buttons(f));
        // Every continued frame must give the same RAM as the uninterrupted run at the same frame.
        ASSERT_TRUE(fresh->ram == rams[f]) << "RAM differs after frame " << f + 1;
    }
    // After 600 frames in total, the whole payloads and the pictures of both consoles must agree.
    EXPECT_EQ(write_machine_payload(*fresh, false), write_machine_payload(*straight, false));
    expect_pictures_equal(*straight, *fresh);
}

} // namespace
} // namespace kvq::test
