// Randomised decoding of mutated valid inputs, checked against small reference
// decoders written from the formats' tables: the message must be exactly the
// one the reference expects, a refused input changes nothing, an accepted one
// decodes to the reference's values. Each input sits in a heap block of exactly
// its size, so a sanitizer build catches any read past its end.
//
// Bounded by time: KVQ_FUZZ_SECONDS per decoder (default 5) and KVQ_FUZZ_SEED
// (default fixed, so that a plain run is reproducible).
#include "kvq/frame_loop.hpp"
#include "kvq/portable_state.hpp"
#include "kvq/render.hpp"
#include "kvq/snapshot.hpp"
#include "kvq/start_state.hpp"
#include "state_fixtures.hpp"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <random>
#include <string>

namespace kvq::test {
namespace {

using Bytes = std::vector<uint8_t>;

struct Budget {
    // A fixed default seed makes a plain run repeat the same inputs.
    uint64_t seed = 0x6B76715EEDull;
    double seconds = 5.0;
    // Even a zero-second budget still runs this many inputs per decoder.
    uint64_t min_inputs = 500;
};

// Environment values override the defaults. strtoull with base 0 accepts decimal, 0x hexadecimal
// or leading-zero octal, and text it cannot parse gives 0.
Budget budget() {
    Budget b;
    if (const char *s = std::getenv("KVQ_FUZZ_SEED"))
        b.seed = std::strtoull(s, nullptr, 0);
    if (const char *s = std::getenv("KVQ_FUZZ_SECONDS"))
        b.seconds = std::strtod(s, nullptr);
    return b;
}

// Runs `one` until the time is up (and at least min_inputs times).
template <class F> uint64_t run_for(const Budget &b, F &&one) {
    // Converts the double seconds into the clock's own duration type so it can be added to now().
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(b.seconds));
    uint64_t n = 0;
    // An ASSERT inside one returns only from that call. Checking HasFatalFailure is what stops the
    // loop at the first mismatch instead of running until the deadline.
    while (n < b.min_inputs || std::chrono::steady_clock::now() < deadline) {
        one(n);
        ++n;
        if (::testing::Test::HasFatalFailure())
            break;
    }
    return n;
}

// The input in a heap block of exactly its size.
struct ExactBuffer {
    // An empty input still gets a zero-length array. The copy is skipped so memcpy never gets a
    // possibly null source.
    explicit ExactBuffer(const Bytes &b) : data(new uint8_t[b.size()]), size(b.size()) {
        if (size)
            std::memcpy(data.get(), b.data(), size);
    }
    std::span<const uint8_t> span() const { return {data.get(), size}; }
    std::unique_ptr<uint8_t[]> data;
    size_t size;
};

// Every choice comes from one seeded generator, so a seed reproduces the whole input sequence. hot
// holds offsets where mutations are aimed half the time.
class Mutator {
  public:
    Mutator(uint64_t seed, std::vector<size_t> hot) : rng_(seed), hot_(std::move(hot)) {}

    // Returns 0 for n of 0 instead of dividing by zero. The modulo gives a slight bias toward
    // small values.
    uint64_t below(uint64_t n) { return n ? rng_() % n : 0; }

    uint8_t interesting() {
        static const uint8_t values[] = {0,    1,    2,    3,    4,    7,    8,
                                         0x10, 0x20, 0x40, 0x7F, 0x80, 0xFE, 0xFF};
        // sizeof gives 14 here because each element is one byte.
        return values[below(sizeof values)];
    }

    // With probability one half, picks a hot offset plus 0 to 3 and keeps it if it lies inside b.
    // Otherwise picks a uniform offset. For an empty b it returns 0, so callers that write must
    // check emptiness first.
    size_t offset(const Bytes &b) {
        if (!hot_.empty() && below(2) == 0) {
            size_t o = hot_[below(hot_.size())] + below(4);
            if (o < b.size())
                return o;
        }
        return below(b.size());
    }

    void mutate(Bytes &b) {
        // Applies one to three mutations, each chosen from nine kinds.
        const int n = 1 + static_cast<int>(below(3));
        for (int k = 0; k < n; ++k) {
            switch (below(9)) {
            case 0:
                if (!b.empty())
                    b[below(b.size())] ^= static_cast<uint8_t>(1u << below(8));
                break;
            case 1:
                if (!b.empty())
                    b[below(b.size())] = static_cast<uint8_t>(rng_());
                break;
            // Two of the nine cases share this branch, so interesting values are chosen twice as
            // often.
            case 2:
            case 3:
                if (!b.empty())
                    b[offset(b)] = interesting();
                break;
            // Truncates either at a possibly hot offset or to any length from 0 to the full size.
            case 4: b.resize(below(2) ? offset(b) : below(b.size() + 1)); break;
            case 5: {
                const size_t extra = 1 + below(16);
                for (size_t i = 0; i < extra; ++i)
                    b.push_back(static_cast<uint8_t>(rng_()));
                break;
            }
            // Removes 1 to 8 bytes, clipped at the end.
            case 6:
                if (!b.empty()) {
                    const size_t at = offset(b);
                    b.erase(b.begin() + at, b.begin() + std::min(b.size(), at + 1 + below(8)));
                }
                break;
            // Inserts 1 to 8 random bytes, all at the same position.
            case 7: {
                const size_t at = b.empty() ? 0 : offset(b);
                const size_t count = 1 + below(8);
                for (size_t i = 0; i < count; ++i)
                    b.insert(b.begin() + at, static_cast<uint8_t>(rng_()));
                break;
            }
            default: {
                // A multi-byte value at a field or header start (lengths, dots, splits).
                if (b.size() < 4)
                    break;
                const size_t at = std::min(offset(b), b.size() - 4);
                // Half the time a random 32-bit value. Otherwise 0 to 599, or 89000 to 89599, a
                // range that brackets the 89341 and 89342 frame limits checked in
                // reference_refusal.
                const uint32_t v = below(2) ? static_cast<uint32_t>(rng_())
                                            : static_cast<uint32_t>(below(600)) + 89000u * below(2);
                for (int i = 0; i < 4; ++i)
                    b[at + i] = static_cast<uint8_t>(v >> (8 * i));
                break;
            }
            }
        }
    }

  private:
    std::mt19937_64 rng_;
    std::vector<size_t> hot_;
};

// ---------------------------------------------------------------------------
// Machine payload

// The message the payload must be refused with, from the layout table alone
// ("" when it must be accepted).
std::string reference_refusal(const Bytes &b) {
    // Walks kPayloadLayout in table order, and the first field that fails decides the message, so
    // the decoder must check in the same order. A field the input does not fully reach gives a
    // truncation message; example: a 4-byte field at offset 100 in a 102-byte input gives "need 4
    // bytes, have 2". After all fields are present come trailing bytes, then the frame_dot,
    // next_event_dot and split limits.
    const std::string prefix = "portable state ";
    // Remembers the last Tag field. It relies on the tag preceding the override's value in the
    // table.
    uint64_t tag = 0;
    for (const FieldAt &f : kPayloadLayout) {
        if (b.size() < f.offset + f.size) {
            const size_t have = b.size() > f.offset ? b.size() - f.offset : 0;
            return prefix + "is truncated at " + f.name + ": need " + std::to_string(f.size) +
                   " bytes, have " + std::to_string(have);
        }
        const uint64_t v = get_le(b, f.offset, f.size);
        switch (f.kind) {
        case FieldAt::Magic: {
            // The magic at offset 0 must be the machine magic. Any other Magic field must be the
            // core magic.
            const PortableMagic &want = f.offset == 0 ? kMachineMagic : kCoreMagic;
            if (std::memcmp(b.data() + f.offset, want.data(), 8) != 0)
                return prefix + "has invalid " + f.name;
            break;
        }
        case FieldAt::Boolean:
            if (v > 1)
                return prefix + f.name + " has invalid boolean " + std::to_string(v);
            break;
        case FieldAt::Tag:
            if (v > 1)
                return prefix + "ppu.scroll_override_x_px has invalid tag " + std::to_string(v);
            tag = v;
            break;
        case FieldAt::Plain:
            if (std::string_view(f.name) == "ppu.scroll_override_x_px.value" && tag == 0 && v != 0)
                return prefix + "ppu.scroll_override_x_px has a non-zero absent value";
            break;
        }
    }
    if (b.size() > kMachinePayloadSize)
        return prefix + "has " + std::to_string(b.size() - kMachinePayloadSize) + " trailing bytes";
    // Only called after every field has passed the length check, so each read is in range.
    auto value = [&](const char *name) {
        const FieldAt &f = payload_field(name);
        return get_le(b, f.offset, f.size);
    };
    if (value("ppu.frame_dot") > 89341)
        return prefix + "ppu.frame_dot " + std::to_string(value("ppu.frame_dot")) +
               " is outside the frame";
    if (value("ppu.next_event_dot") > 89342) {
        return prefix + "ppu.next_event_dot " + std::to_string(value("ppu.next_event_dot")) +
               " is outside the frame";
    }
    if (value("ppu.current_status_bar_split_x") > 256 || value("ppu.last_status_bar_split_x") > 256)
        return prefix + "has an invalid status-bar split pixel";
    return "";
}

TEST(StateFuzz, MachinePayload) {
    const Budget b = budget();
    const Cartridge cart = state_test_cartridge();
    const auto templ = std::make_unique<Machine>(cart);
    auto out = std::make_unique<Machine>(cart);

    auto filled = std::make_unique<Machine>(cart);
    fill_distinct(*filled);
    // Three seeds: the filled console with done true, the untouched template with done false, and
    // the filled console without a scroll override, so both tag values occur.
    std::vector<Bytes> seeds = {write_machine_payload(*filled, true),
                                write_machine_payload(*templ, false)};
    filled->ppu.scroll_override_x_px.reset();
    seeds.push_back(write_machine_payload(*filled, false));

    std::vector<size_t> hot;
    // Aims mutations at the start of every field of at most 8 bytes, and at the last payload byte,
    // where truncation and trailing-byte boundaries lie.
    for (const FieldAt &f : kPayloadLayout)
        if (f.size <= 8)
            hot.push_back(f.offset);
    hot.push_back(kMachinePayloadSize - 1);
    Mutator mutate(b.seed, hot);

    // restore_machine writes this flag, so it is part of the state a refusal must leave unchanged.
    bool done = false;
    Bytes before = write_machine_payload(*out, done);
    uint64_t accepted = 0;
    const uint64_t inputs = run_for(b, [&](uint64_t) {
        Bytes input = seeds[mutate.below(seeds.size())];
        mutate.mutate(input);
        const ExactBuffer buffer(input);
        const std::string want = reference_refusal(input);

        // Decodes into out, using templ as the template.
        Status s = restore_machine(buffer.span(), *templ, *out, done);
        if (!want.empty()) {
            ASSERT_FALSE(s.ok()) << "accepted; expected: " << want;
            ASSERT_EQ(s.error(), want);
            ASSERT_EQ(write_machine_payload(*out, done), before) << "a refusal changed the console";
            return;
        }
        ASSERT_TRUE(s.ok()) << s.error();
        // Every accepted payload has exactly one encoding.
        ASSERT_EQ(write_machine_payload(*out, done), input);
        ++accepted;
        // Whatever was accepted must be safe to run and to draw.
        run_frame(*out, static_cast<uint8_t>(mutate.below(256)));
        if (accepted % 8 == 0) {
            static uint8_t gray[kVisibleFrameBytes];
            render_gray(*out, gray, sizeof gray, 8, 8, VISIBLE_FRAME_WIDTH, VISIBLE_FRAME_HEIGHT);
        }
        // The frame changed out, so the comparison state for the next refusal is taken again.
        before = write_machine_payload(*out, done);
    });
    std::cout << "[ StateFuzz ] machine payloads: " << inputs << " inputs, " << accepted
              << " accepted, seed " << b.seed << "\n";
    // Both counts must be positive, so the mutations must produce both accepted and refused
    // payloads.
    EXPECT_GT(accepted, 0u);
    EXPECT_GT(inputs - accepted, 0u);
}

// ---------------------------------------------------------------------------
// Start-state strings

struct RequiredChunk {
    const char *tag;
    uint32_t length;
};
// The loader's search order. The first entry it fails to find is the one its message names.
const RequiredChunk kRequiredChunks[] = {{"PC", 2},    {"A", 1},      {"X", 1},      {"Y", 1},
                                {"S", 1},     {"P", 1},      {"RAM", 2048}, {"NTAR", 2048},
                                {"PRAM", 32}, {"SPRA", 256}, {"PPUR", 4}};

// Data offset of the first (tag, length) record, by the plainest possible loop.
std::optional<size_t> reference_find(const Bytes &b, const char *tag, uint32_t length) {
    // Pads the tag to four zero bytes and tries every offset where a header fits. The end check
    // uses 64-bit arithmetic so a length of 0xFFFFFFFF cannot wrap. A header whose data runs past
    // the end is skipped and the scan goes on.
    char want[4] = {};
    std::memcpy(want, tag, std::strlen(tag));
    for (uint64_t o = 0; o + 8 <= b.size(); ++o) {
        if (std::memcmp(b.data() + o, want, 4) != 0)
            continue;
        if (get_le(b, o + 4, 4) != length)
            continue;
        if (o + 8 + uint64_t{length} <= b.size())
            return o + 8;
    }
    return std::nullopt;
}

int g_frames = 0;
// Counts calls without running the console, so loads with any register values stay cheap.
bool counting_runner(Machine &, uint8_t) {
    ++g_frames;
    return true;
}

TEST(StateFuzz, StartStateString) {
    const Budget b = budget();
    const Cartridge cart = state_test_cartridge();
    auto m = std::make_unique<Machine>(cart);

    auto filled = std::make_unique<Machine>(cart);
    fill_distinct(*filled);
    const Bytes written = write_start_state(*filled);
    std::vector<Bytes> seeds = {written, write_start_state(*m)};
    // The same chunks back to front, with junk between them, without the optional ones.
    Bytes reversed, required_only;
    std::vector<std::pair<size_t, size_t>> chunks; // (start, size) in `written`
    // Splits the writer's output into records by reading each header's length. This assumes the
    // records are back to back with no gaps.
    for (size_t o = 0; o < written.size();) {
        const size_t size = 8 + get_le(written, o + 4, 4);
        chunks.emplace_back(o, size);
        o += size;
    }
    for (size_t i = chunks.size(); i-- > 0;) {
        reversed.insert(reversed.end(), written.begin() + chunks[i].first,
                        written.begin() + chunks[i].first + chunks[i].second);
        // One junk byte follows each record, i * 31 cut to 8 bits.
        reversed.push_back(static_cast<uint8_t>(i * 31));
        const uint8_t *tag = &written[chunks[i].first];
        if (std::memcmp(tag, "RADD", 4) != 0 && std::memcmp(tag, "TADD", 4) != 0 &&
            std::memcmp(tag, "XOFF", 4) != 0) {
            required_only.insert(required_only.end(), written.begin() + chunks[i].first,
                                 written.begin() + chunks[i].first + chunks[i].second);
        }
    }
    seeds.push_back(reversed);
    seeds.push_back(required_only);

    std::vector<size_t> hot; // chunk headers and their length fields
    for (auto [start, size] : chunks) {
        hot.push_back(start);
        hot.push_back(start + 4);
    }
    // The XOR makes this test's mutation sequence differ from the other two tests run with the
    // same seed.
    Mutator mutate(b.seed ^ 0x9E3779B97F4A7C15ull, hot);

    Bytes before = write_machine_payload(*m, false);
    uint64_t accepted = 0;
    const uint64_t inputs = run_for(b, [&](uint64_t) {
        Bytes input = seeds[mutate.below(seeds.size())];
        mutate.mutate(input);
        const ExactBuffer buffer(input);

        std::string want;
        std::optional<size_t> at[11];
        // Fewer than 8 bytes cannot hold a header, so PC, first in the table, is the one named.
        if (input.size() < 8)
            want = missing_chunk_message("PC", 2);
        // Stops at the first required record missing in table order, matching the loader's single
        // error.
        for (int i = 0; i < 11 && want.empty(); ++i) {
            at[i] = reference_find(input, kRequiredChunks[i].tag, kRequiredChunks[i].length);
            if (!at[i])
                want = missing_chunk_message(kRequiredChunks[i].tag, kRequiredChunks[i].length);
        }

        g_frames = 0;
        Status s = load_start_state(*m, buffer.span(), counting_runner);
        if (!want.empty()) {
            ASSERT_FALSE(s.ok()) << "accepted; expected: " << want;
            ASSERT_EQ(s.error(), want);
            ASSERT_EQ(g_frames, 0);
            ASSERT_EQ(write_machine_payload(*m, false), before) << "a refusal changed the console";
            return;
        }
        ASSERT_TRUE(s.ok()) << s.error();
        ASSERT_EQ(g_frames, 1);
        // Each loaded field must come from the first matching record the reference finds, even
        // when later copies exist.
        auto data = [&](int i) { return input.data() + *at[i]; };
        ASSERT_EQ(m->cpu.pc, get_le(input, *at[0], 2));
        ASSERT_EQ(m->cpu.a, *data(1));
        ASSERT_EQ(m->cpu.x, *data(2));
        ASSERT_EQ(m->cpu.y, *data(3));
        ASSERT_EQ(m->cpu.sp, *data(4));
        ASSERT_EQ(m->cpu.p, *data(5));
        ASSERT_EQ(0, std::memcmp(m->ram.data(), data(6), 2048));
        ASSERT_EQ(0, std::memcmp(m->ppu.vram.data(), data(7), 2048));
        ASSERT_EQ(0, std::memcmp(m->ppu.palette.data(), data(8), 32));
        ASSERT_EQ(0, std::memcmp(m->ppu.oam.data(), data(9), 256));
        ASSERT_EQ(m->ppu.ctrl, data(10)[0]);
        ASSERT_EQ(m->ppu.oam_addr, data(10)[3]);
        const auto radd = reference_find(input, "RADD", 2);
        const auto tadd = reference_find(input, "TADD", 2);
        const auto xoff = reference_find(input, "XOFF", 1);
        // An optional record that is absent, or has a different length, leaves its field at zero.
        ASSERT_EQ(m->ppu.addr, radd ? get_le(input, *radd, 2) : 0);
        ASSERT_EQ(m->ppu.temp_addr, tadd ? get_le(input, *tadd, 2) : 0);
        ASSERT_EQ(m->ppu.fine_x, xoff ? input[*xoff] : 0);
        ++accepted;
        before = write_machine_payload(*m, false);
    });
    std::cout << "[ StateFuzz ] start-state strings: " << inputs << " inputs, " << accepted
              << " accepted, seed " << b.seed << "\n";
    EXPECT_GT(accepted, 0u);
    EXPECT_GT(inputs - accepted, 0u);
}

// ---------------------------------------------------------------------------
// Portable snapshots

constexpr uint32_t kFuzzObservationBytes = 24;
// Passed to the decoder below, so the reference's length and index rules use these same values.
constexpr size_t kFuzzCatalogSize = 3;

// The message a snapshot must be refused with ("" when it must be accepted):
// the header from its table, the machine payload through the payload's own
// reference, then the catalog rule.
std::string reference_snapshot_refusal(const Bytes &b) {
    // Checks in the decoder's order. For each header field it checks truncation, then the magic,
    // then a non-zero rng_state. After that: observation length must be 24, each section must fit,
    // there must be no trailing bytes, the machine payload is checked by the payload's own
    // reference (with its own prefix), and finally the index must be in range. The index is read
    // as int32, so 0xFFFFFFFF is -1 and is refused.
    const std::string prefix = "portable snapshot ";
    struct Field {
        const char *name;
        size_t offset, size;
    };
    static const Field header[] = {{"magic", 0, 8},          {"active_state_index", 8, 4},
                                   {"last_action", 12, 1},   {"rng_state", 13, 8},
                                   {"observation_len", 21, 4}, {"machine_len", 25, 4}};
    for (const Field &f : header) {
        if (b.size() < f.offset + f.size) {
            const size_t have = b.size() > f.offset ? b.size() - f.offset : 0;
            return prefix + "is truncated at " + f.name + ": need " + std::to_string(f.size) +
                   " bytes, have " + std::to_string(have);
        }
        if (f.offset == 0 && std::memcmp(b.data(), kSnapshotMagic.data(), 8) != 0)
            return prefix + "has invalid magic";
        if (f.offset == 13 && get_le(b, 13, 8) == 0)
            return prefix + "rng_state must be non-zero";
    }
    // Both lengths fit in 4 bytes because every header field passed its truncation check above.
    const uint64_t obs_len = get_le(b, 21, 4), machine_len = get_le(b, 25, 4);
    if (obs_len != kFuzzObservationBytes)
        return prefix + "observation length " + std::to_string(obs_len) +
               " does not match environment length " + std::to_string(kFuzzObservationBytes);
    size_t at = kSnapshotHeaderSize;
    // Checks the observation and then the machine section against what remains, advancing at past
    // each one.
    for (auto [name, len] : {std::pair{"observation", obs_len}, std::pair{"machine", machine_len}}) {
        const size_t have = b.size() > at ? b.size() - at : 0;
        if (len > have)
            return prefix + "is truncated at " + name + ": need " + std::to_string(len) +
                   " bytes, have " + std::to_string(have);
        at += len;
    }
    if (b.size() > at) return prefix + "has " + std::to_string(b.size() - at) + " trailing bytes";
    // The trailing-byte check has passed, so everything after the observation is exactly
    // machine_len bytes.
    const Bytes machine(b.begin() + kSnapshotHeaderSize + obs_len, b.end());
    if (std::string m = reference_refusal(machine); !m.empty()) return m;
    const int32_t index = static_cast<int32_t>(get_le(b, 8, 4));
    if (index < 0 || index >= static_cast<int32_t>(kFuzzCatalogSize))
        return prefix + "lane 0 has incompatible active_state_index " + std::to_string(index);
    return "";
}

TEST(StateFuzz, PortableSnapshot) {
    const Budget b = budget();
    const Cartridge cart = state_test_cartridge();
    auto lane = std::make_unique<Lane>(cart, 0);
    const SnapshotTarget target{*lane, 0, kFuzzObservationBytes, kFuzzCatalogSize, 7};

    // The first seed has a filled console and 24 observation bytes i * 7. The second seed sets
    // active_state_index to 0 and done to true, so both values of the lane flag occur.
    auto filled = std::make_unique<LiveSnapshot>(LiveSnapshot{*lane, {}, 2, 0x81, 0xABCDEF, 7});
    fill_distinct(filled->lane.machine);
    for (uint32_t i = 0; i < kFuzzObservationBytes; ++i) filled->observation.push_back(uint8_t(i * 7));
    std::vector<Bytes> seeds = {encode_snapshot(*filled)};
    filled->active_state_index = 0;
    filled->lane.done = true;
    seeds.push_back(encode_snapshot(*filled));

    // Aims mutations at each header field's start, at the two section starts, and at each small
    // payload field shifted by the header and the 24 observation bytes.
    std::vector<size_t> hot = {0, 8, 12, 13, 21, 25, kSnapshotHeaderSize,
                               kSnapshotHeaderSize + kFuzzObservationBytes};
    for (const FieldAt &f : kPayloadLayout)
        if (f.size <= 8) hot.push_back(kSnapshotHeaderSize + kFuzzObservationBytes + f.offset);
    Mutator mutate(b.seed, hot);

    uint64_t accepted = 0;
    const uint64_t inputs = run_for(b, [&](uint64_t) {
        Bytes input = seeds[mutate.below(seeds.size())];
        mutate.mutate(input);
        const ExactBuffer buffer(input);
        const std::string want = reference_snapshot_refusal(input);
        // The decoder returns a value instead of writing into a console, so a refusal needs only
        // its message checked.
        Result<LiveSnapshot> got = decode_snapshot(buffer.span(), target);
        if (!want.empty()) {
            ASSERT_FALSE(got.ok()) << "accepted; expected: " << want;
            ASSERT_EQ(got.error(), want);
            return;
        }
        ASSERT_TRUE(got.ok()) << got.error();
        // The identity comes from the target passed to decode, 7 on both sides.
        ASSERT_EQ(got->env_identity, 7u);
        // Re-encoding must reproduce the input, so each accepted snapshot has a single byte form.
        ASSERT_EQ(encode_snapshot(got.value()), input); // one encoding per snapshot
        ++accepted;
    });
    std::cout << "[ StateFuzz ] portable snapshots: " << inputs << " inputs, " << accepted
              << " accepted, seed " << b.seed << "\n";
    EXPECT_GT(accepted, 0u);
    EXPECT_GT(inputs - accepted, 0u);
}

} // namespace
} // namespace kvq::test
