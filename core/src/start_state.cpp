/*
 * Reads and writes a machine start state as a run of tagged chunks, each an eight-byte header (a
 * tag zero-padded to four bytes, then a little-endian 32-bit length) followed by that many data
 * bytes. Loading first locates every required chunk by tag and exact length, so a missing one
 * returns an error before the machine is changed. It then copies the CPU, PPU and RAM contents,
 * resets the remaining PPU and controller state, and runs one frame. Writing emits the same
 * chunks, small ones first, to suit the loader's first-match search.
 */
#include "kvq/start_state.hpp"

#include "kvq/frame_loop.hpp"
#include "kvq/render_caches.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace kvq {

namespace {

// A chunk matches only with this tag and exactly this data length; a header with the same tag but
// another length is skipped.
struct ChunkLayout {
    std::string_view tag;
    uint32_t length;
};

// Searched in this order; the first one missing names the failure.
enum RequiredChunk { kPc, kA, kX, kY, kS, kP, kRam, kNtar, kPram, kSpra, kPpur, kRequiredCount };
// Entries follow RequiredChunk order, so at[kPc], at[kRam] and the rest index the right chunk.
constexpr std::array<ChunkLayout, kRequiredCount> kRequired = {{
    {"PC", 2},
    {"A", 1},
    {"X", 1},
    {"Y", 1},
    {"S", 1},
    {"P", 1},
    {"RAM", 2048},
    {"NTAR", 2048},
    {"PRAM", 32},
    {"SPRA", 256},
    {"PPUR", 4},
}};

// Optional chunks: an absent one loads as 0, both for the addresses and for fine X.
constexpr ChunkLayout kRadd = {"RADD", 2};
constexpr ChunkLayout kTadd = {"TADD", 2};
constexpr ChunkLayout kXoff = {"XOFF", 1};

uint16_t le16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t le32(const uint8_t *p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// Non-null only when find_chunk has checked that chunk.length data bytes fit inside bytes.
const uint8_t *find(std::span<const uint8_t> bytes, const ChunkLayout &chunk) {
    auto at = find_chunk(bytes, chunk.tag, chunk.length);
    return at ? bytes.data() + *at : nullptr;
}

uint16_t optional_u16(std::span<const uint8_t> bytes, const ChunkLayout &chunk) {
    const uint8_t *p = find(bytes, chunk);
    return p ? le16(p) : 0;
}

// The tag is copied into a zeroed four-byte field, so "PC" is stored as P, C, 0, 0, which is the
// same padding find_chunk searches for.
void put_chunk(std::vector<uint8_t> &out, std::string_view tag, std::span<const uint8_t> data) {
    uint8_t header[8] = {};
    std::memcpy(header, tag.data(), tag.size());
    const auto n = static_cast<uint32_t>(data.size());
    for (int i = 0; i < 4; ++i)
        header[4 + i] = static_cast<uint8_t>(n >> (8 * i));
    out.insert(out.end(), header, header + 8);
    out.insert(out.end(), data.begin(), data.end());
}

void put_u16_chunk(std::vector<uint8_t> &out, std::string_view tag, uint16_t v) {
    const uint8_t data[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
    put_chunk(out, tag, data);
}

void put_u8_chunk(std::vector<uint8_t> &out, std::string_view tag, uint8_t v) {
    put_chunk(out, tag, std::span<const uint8_t>(&v, 1));
}

} // namespace

// Every byte offset is tried, not only chunk boundaries, and the result is the offset just past
// the header. Input under eight bytes returns nullopt, which also keeps size - 8 from wrapping.
std::optional<size_t> find_chunk(std::span<const uint8_t> bytes, std::string_view tag,
                                 uint32_t length) {
    if (tag.size() > 4 || bytes.size() < 8)
        return std::nullopt;
    uint8_t want[4] = {};
    std::memcpy(want, tag.data(), tag.size());
    const size_t size = bytes.size();
    const uint8_t *b = bytes.data();
    for (size_t o = 0; o <= size - 8; ++o) {
        // Lengths are compared before any data is touched, and the data must fit,
        // so a hostile length can never make a caller read past the end.
        if (std::memcmp(b + o, want, 4) == 0 && le32(b + o + 4) == length &&
            length <= size - (o + 8))
            return o + 8;
    }
    return std::nullopt;
}

std::string missing_chunk_message(std::string_view tag, uint32_t length) {
    return "state field " + std::string(tag) + " with size " + std::to_string(length) +
           " was not found";
}

Status load_start_state(Machine &m, std::span<const uint8_t> bytes, FrameRunner run_one_frame) {
    // Too short to hold any header: reported as the first required chunk, matching what the search
    // below would say.
    if (bytes.size() < 8)
        return Error{missing_chunk_message("PC", 2)};
    std::array<const uint8_t *, kRequiredCount> at{};
    // The first chunk missing in kRequired order names the error.
    for (int i = 0; i < kRequiredCount; ++i) {
        at[i] = find(bytes, kRequired[i]);
        if (!at[i])
            return Error{missing_chunk_message(kRequired[i].tag, kRequired[i].length)};
    }

    m.cpu.pc = le16(at[kPc]);
    m.cpu.a = *at[kA];
    m.cpu.x = *at[kX];
    m.cpu.y = *at[kY];
    m.cpu.sp = *at[kS];
    m.cpu.p = *at[kP];

    // A RADD or TADD chunk of any length other than 2 counts as absent and gives 0.
    const uint16_t radd = optional_u16(bytes, kRadd);
    const uint16_t tadd = optional_u16(bytes, kTadd);
    const uint8_t *xoff = find(bytes, kXoff);

    Ppu &p = m.ppu;
    std::copy_n(at[kNtar], p.vram.size(), p.vram.begin());
    std::copy_n(at[kPram], p.palette.size(), p.palette.begin());
    // Rebuilt right after the palette copy so the caches match the loaded entries.
    rebuild_palette_caches(m);
    std::copy_n(at[kSpra], p.oam.size(), p.oam.begin());
    p.ctrl = at[kPpur][0];
    p.mask = at[kPpur][1];
    p.status = at[kPpur][2];
    p.oam_addr = at[kPpur][3];
    p.addr = radd;
    p.render_addr = radd;
    p.temp_addr = tadd;
    p.scroll_addr = tadd;
    p.first_write = true;
    p.fine_x = xoff ? *xoff : 0;
    p.horizontal_scroll_write_pending = false;
    p.nmi_pending = false;
    p.current_status_bar_split_x = 0;
    p.last_status_bar_split_x = 0;
    p.frame_dot = 0;
    p.next_event_dot = kVblankStartDot;
    // Nametable-select bit of ctrl plus the low scroll byte: ctrl bit 0 set with scroll_x_low 43
    // gives 256 + 43 = 299.
    p.scroll_x_px = static_cast<uint16_t>((p.ctrl & 1) * 256 + p.scroll_x_low);

    std::copy_n(at[kRam], m.ram.size(), m.ram.begin());

    m.extra_cycles = 0;
    m.controller_strobe = false;
    m.controller_state = 0;
    m.controller_shift = 0;

    // Cleared on both sides, so the frame runs on the register scroll and any override it sets
    // does not outlast the load.
    p.scroll_override_x_px.reset();
    run_one_frame(m, 0);
    p.scroll_override_x_px.reset();
    return {};
}

Status load_start_state(Machine &m, std::span<const uint8_t> bytes) {
    return load_start_state(m, bytes, run_frame);
}

std::vector<uint8_t> write_start_state(const Machine &m) {
    std::vector<uint8_t> out;
    // Exact final size: fourteen headers plus the data of PC, the five one-byte registers, PPUR,
    // RADD, TADD, XOFF, PRAM, SPRA, NTAR and RAM.
    out.reserve(14 * 8 + 2 + 5 + 4 + 2 + 2 + 1 + 32 + 256 + 2048 + 2048);
    // Small chunks first: the search finds the first matching header, and one
    // that happened to appear inside RAM or nametable data must not win.
    put_u16_chunk(out, "PC", m.cpu.pc);
    put_u8_chunk(out, "A", m.cpu.a);
    put_u8_chunk(out, "X", m.cpu.x);
    put_u8_chunk(out, "Y", m.cpu.y);
    put_u8_chunk(out, "S", m.cpu.sp);
    put_u8_chunk(out, "P", m.cpu.p);
    const uint8_t ppur[4] = {m.ppu.ctrl, m.ppu.mask, m.ppu.status, m.ppu.oam_addr};
    put_chunk(out, "PPUR", ppur);
    // The loader sets ppu.render_addr and ppu.scroll_addr from the same chunks,
    // so the data-port address and the temporary address are what carry over.
    put_u16_chunk(out, "RADD", m.ppu.addr);
    put_u16_chunk(out, "TADD", m.ppu.temp_addr);
    put_u8_chunk(out, "XOFF", m.ppu.fine_x);
    // These data lengths must equal the ones in kRequired, or the loader will not find the chunks.
    put_chunk(out, "PRAM", m.ppu.palette);
    put_chunk(out, "SPRA", m.ppu.oam);
    put_chunk(out, "NTAR", m.ppu.vram);
    put_chunk(out, "RAM", m.ram);
    return out;
}

} // namespace kvq
