/*
 * Reads and writes the little-endian machine payload. PortableReader walks a byte span with a
 * cursor; each read consumes a fixed width and fails with a message naming the field, prefixed by
 * the flavour name. PortableWriter appends to a byte vector. write_machine_payload emits the
 * fields in a fixed order, and decode_payload reads them in that same order, so adding or moving a
 * field means changing both. restore_machine decodes into a heap copy of a template and checks
 * ranges; only then does it assign into the destination and rebuild that destination's render
 * caches.
 */
#include "kvq/portable_state.hpp"

#include "kvq/internal_fault.hpp"
#include "kvq/render_caches.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace kvq {

const char *portable_flavour_name(PortableFlavour flavour) {
    return flavour == PortableFlavour::Snapshot ? "portable snapshot" : "portable state";
}

// ---------------------------------------------------------------------------
// Reader

Error PortableReader::error(std::string_view text) const {
    // A short input gives messages such as "portable state is truncated at cpu.pc: need 2 bytes,
    // have 1".
    std::string message = portable_flavour_name(flavour_);
    message += ' ';
    message += text;
    return Error{std::move(message)};
}

Status PortableReader::take(std::string_view field, size_t width, const uint8_t *&at) {
    // Overflow is tested before the addition could wrap. A cursor past the end counts as nothing
    // remaining. On failure neither pos_ nor at changes. For example, with 3 bytes left and a
    // width of 4 the message says need 4, have 3.
    if (width > SIZE_MAX - pos_)
        return error(std::string(field) + " length overflow");
    const size_t remaining = pos_ < bytes_.size() ? bytes_.size() - pos_ : 0;
    if (width > remaining) {
        return error("is truncated at " + std::string(field) + ": need " + std::to_string(width) +
                     " bytes, have " + std::to_string(remaining));
    }
    at = bytes_.data() + pos_;
    pos_ += width;
    return {};
}

namespace {

template <class T> T load_le(const uint8_t *p) {
    // Byte i is shifted by 8*i, so the bytes 0x34 0x12 give 0x1234.
    T v = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
        v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
    return v;
}

} // namespace

Status PortableReader::read_u8(std::string_view field, uint8_t &out) {
    const uint8_t *at = nullptr;
    if (Status s = take(field, 1, at); !s)
        return s;
    out = *at;
    return {};
}

Status PortableReader::read_u16(std::string_view field, uint16_t &out) {
    const uint8_t *at = nullptr;
    if (Status s = take(field, 2, at); !s)
        return s;
    out = load_le<uint16_t>(at);
    return {};
}

Status PortableReader::read_u32(std::string_view field, uint32_t &out) {
    const uint8_t *at = nullptr;
    if (Status s = take(field, 4, at); !s)
        return s;
    out = load_le<uint32_t>(at);
    return {};
}

Status PortableReader::read_u64(std::string_view field, uint64_t &out) {
    const uint8_t *at = nullptr;
    if (Status s = take(field, 8, at); !s)
        return s;
    out = load_le<uint64_t>(at);
    return {};
}

Status PortableReader::read_bool(std::string_view field, bool &out) {
    const uint8_t *at = nullptr;
    if (Status s = take(field, 1, at); !s)
        return s;
    // The byte is consumed before the check, so a failed read still advances the cursor. Only 0
    // and 1 are accepted.
    if (*at > 1) {
        return error(std::string(field) + " has invalid boolean " + std::to_string(unsigned{*at}));
    }
    out = *at == 1;
    return {};
}

Status PortableReader::read_bytes(std::string_view field, size_t length,
                                  std::span<const uint8_t> &out) {
    const uint8_t *at = nullptr;
    if (Status s = take(field, length, at); !s)
        return s;
    // The span points into the reader's input, so it is valid only while those bytes live.
    out = std::span<const uint8_t>(at, length);
    return {};
}

Status PortableReader::expect_magic(std::string_view field, const PortableMagic &magic) {
    const uint8_t *at = nullptr;
    // The bytes are taken first, so a short input reports truncation rather than an invalid magic.
    if (Status s = take(field, magic.size(), at); !s)
        return s;
    if (std::memcmp(at, magic.data(), magic.size()) != 0)
        return error("has invalid " + std::string(field));
    return {};
}

Status PortableReader::finish() const {
    // Any unread byte fails the payload: two extra bytes give "has 2 trailing bytes".
    if (pos_ < bytes_.size())
        return error("has " + std::to_string(bytes_.size() - pos_) + " trailing bytes");
    return {};
}

// ---------------------------------------------------------------------------
// Writer

void PortableWriter::u16(uint16_t v) {
    // Writes the low byte first: 0x1234 becomes 34 12. u32 and u64 follow the same order.
    for (int i = 0; i < 2; ++i)
        bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void PortableWriter::u32(uint32_t v) {
    for (int i = 0; i < 4; ++i)
        bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void PortableWriter::u64(uint64_t v) {
    for (int i = 0; i < 8; ++i)
        bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void write_machine_payload(const Machine &m, bool done, PortableWriter &w) {
    const Ppu &p = m.ppu;
    // The reservation is added to the current size, so appending to a writer that already holds
    // data also avoids regrowth. The field order from here down must match decode_payload exactly.
    w.reserve(w.data().size() + kMachinePayloadSize);
    w.bytes(kMachineMagic);
    w.boolean(done);
    w.bytes(kCoreMagic);
    w.u8(m.cpu.a);
    w.u8(m.cpu.x);
    w.u8(m.cpu.y);
    w.u8(m.cpu.sp);
    w.u16(m.cpu.pc);
    w.u8(m.cpu.p);
    w.bytes(m.ram);
    w.u8(m.controller_state);
    w.u8(m.controller_shift);
    w.boolean(m.controller_strobe);
    w.u16(m.extra_cycles);
    w.u8(p.ctrl);
    w.u8(p.mask);
    w.u8(p.status);
    w.u8(p.oam_addr);
    w.bytes(p.oam);
    w.bytes(p.vram);
    w.bytes(p.palette);
    w.u8(p.data_buffer);
    w.u16(p.addr);
    w.u16(p.temp_addr);
    w.u16(p.scroll_addr);
    w.u16(p.render_addr);
    w.boolean(p.first_write);
    w.u8(p.fine_x);
    w.u16(p.scroll_x_px);
    w.u16(p.scroll_y_px);
    w.u8(p.scroll_x_low);
    // The optional value always takes a tag and two bytes. An absent value writes 0, the only
    // absent encoding the decoder accepts.
    w.u8(p.scroll_override_x_px ? 1 : 0);
    w.u16(p.scroll_override_x_px.value_or(0));
    // The dot counters never leave 0..89,342, so their low 32 bits carry them.
    w.u32(static_cast<uint32_t>(p.frame_dot));
    w.u32(static_cast<uint32_t>(p.next_event_dot));
    w.u64(p.frame);
    w.boolean(p.nmi_pending);
    w.boolean(p.horizontal_scroll_write_pending);
    w.u16(p.current_status_bar_split_x);
    w.u16(p.last_status_bar_split_x);
}

std::vector<uint8_t> write_machine_payload(const Machine &m, bool done) {
    PortableWriter w;
    write_machine_payload(m, done, w);
    return w.take();
}

// ---------------------------------------------------------------------------
// Restore

namespace {

// Returns the first failing Status. Fields read before the failure are already in the scratch
// machine, which is then discarded.
#define KVQ_TRY(expr)                                                                              \
    do {                                                                                           \
        if (Status kvq_status_ = (expr); !kvq_status_)                                             \
            return kvq_status_;                                                                    \
    } while (0)

template <size_t N>
Status read_array(PortableReader &r, std::string_view field, std::array<uint8_t, N> &out) {
    std::span<const uint8_t> run;
    KVQ_TRY(r.read_bytes(field, N, run));
    // This check guards the reader's contract of returning exactly the requested width.
    if (run.size() != N)
        internal_fault("portable reader returned the requested field width");
    std::copy(run.begin(), run.end(), out.begin());
    return {};
}

// Reads the payload into `m` (a copy of the template) and checks it.
Status decode_payload(std::span<const uint8_t> payload, Machine &m, bool &done) {
    // The State flavour makes every error here begin with "portable state".
    PortableReader r(payload, PortableFlavour::State);
    Ppu &p = m.ppu;

    KVQ_TRY(r.expect_magic("machine magic", kMachineMagic));
    KVQ_TRY(r.read_bool("machine.done", done));
    KVQ_TRY(r.expect_magic("core magic", kCoreMagic));

    KVQ_TRY(r.read_u8("cpu.a", m.cpu.a));
    KVQ_TRY(r.read_u8("cpu.x", m.cpu.x));
    KVQ_TRY(r.read_u8("cpu.y", m.cpu.y));
    KVQ_TRY(r.read_u8("cpu.sp", m.cpu.sp));
    KVQ_TRY(r.read_u16("cpu.pc", m.cpu.pc));
    KVQ_TRY(r.read_u8("cpu.p", m.cpu.p));
    KVQ_TRY(read_array(r, "ram", m.ram));
    KVQ_TRY(r.read_u8("controller_state", m.controller_state));
    KVQ_TRY(r.read_u8("controller_shift", m.controller_shift));
    KVQ_TRY(r.read_bool("controller_strobe", m.controller_strobe));
    KVQ_TRY(r.read_u16("extra_cycles", m.extra_cycles));

    KVQ_TRY(r.read_u8("ppu.ctrl", p.ctrl));
    KVQ_TRY(r.read_u8("ppu.mask", p.mask));
    KVQ_TRY(r.read_u8("ppu.status", p.status));
    KVQ_TRY(r.read_u8("ppu.oam_addr", p.oam_addr));
    KVQ_TRY(read_array(r, "ppu.oam", p.oam));
    KVQ_TRY(read_array(r, "ppu.vram", p.vram));
    KVQ_TRY(read_array(r, "ppu.palette", p.palette));
    KVQ_TRY(r.read_u8("ppu.data_buffer", p.data_buffer));
    KVQ_TRY(r.read_u16("ppu.addr", p.addr));
    KVQ_TRY(r.read_u16("ppu.temp_addr", p.temp_addr));
    KVQ_TRY(r.read_u16("ppu.scroll_addr", p.scroll_addr));
    KVQ_TRY(r.read_u16("ppu.render_addr", p.render_addr));
    KVQ_TRY(r.read_bool("ppu.first_write", p.first_write));
    KVQ_TRY(r.read_u8("ppu.fine_x", p.fine_x));
    KVQ_TRY(r.read_u16("ppu.scroll_x_px", p.scroll_x_px));
    KVQ_TRY(r.read_u16("ppu.scroll_y_px", p.scroll_y_px));
    KVQ_TRY(r.read_u8("ppu.scroll_x_low", p.scroll_x_low));

    // The tag is judged before the value is read, so a bad tag wins over a
    // truncated value.
    uint8_t tag = 0;
    KVQ_TRY(r.read_u8("ppu.scroll_override_x_px.tag", tag));
    if (tag > 1)
        return r.error("ppu.scroll_override_x_px has invalid tag " + std::to_string(unsigned{tag}));
    uint16_t override_value = 0;
    KVQ_TRY(r.read_u16("ppu.scroll_override_x_px.value", override_value));
    // An absent override must carry 0, so each override value has exactly one encoding.
    if (tag == 1) {
        p.scroll_override_x_px = override_value;
    } else if (override_value != 0) {
        return r.error("ppu.scroll_override_x_px has a non-zero absent value");
    } else {
        p.scroll_override_x_px.reset();
    }

    // The counters are stored as 32 bits, so they are read into 32-bit locals and widened.
    uint32_t frame_dot = 0;
    uint32_t next_event_dot = 0;
    KVQ_TRY(r.read_u32("ppu.frame_dot", frame_dot));
    KVQ_TRY(r.read_u32("ppu.next_event_dot", next_event_dot));
    p.frame_dot = frame_dot;
    p.next_event_dot = next_event_dot;
    KVQ_TRY(r.read_u64("ppu.frame", p.frame));
    KVQ_TRY(r.read_bool("ppu.nmi_pending", p.nmi_pending));
    KVQ_TRY(r.read_bool("ppu.horizontal_scroll_write_pending", p.horizontal_scroll_write_pending));
    KVQ_TRY(r.read_u16("ppu.current_status_bar_split_x", p.current_status_bar_split_x));
    KVQ_TRY(r.read_u16("ppu.last_status_bar_split_x", p.last_status_bar_split_x));
    // Trailing bytes are reported before any range error.
    KVQ_TRY(r.finish());

    if (p.frame_dot >= kFrameDots)
        return r.error("ppu.frame_dot " + std::to_string(p.frame_dot) + " is outside the frame");
    // next_event_dot may equal kFrameDots, the frame-end event, while frame_dot must stay below
    // it. Split pixels may reach 256.
    if (p.next_event_dot > kFrameDots) {
        return r.error("ppu.next_event_dot " + std::to_string(p.next_event_dot) +
                       " is outside the frame");
    }
    if (p.current_status_bar_split_x > 256 || p.last_status_bar_split_x > 256)
        return r.error("has an invalid status-bar split pixel");
    return {};
}

#undef KVQ_TRY

} // namespace

// On any decode failure neither out nor done changes. The template supplies everything the payload
// does not carry, such as the image pointers.
Status restore_machine(std::span<const uint8_t> payload, const Machine &templ, Machine &out,
                       bool &done) {
    // A Machine is ~110 KB; the scratch copy lives on the heap so that worker
    // threads with small stacks can restore too.
    auto scratch = std::make_unique<Machine>(templ);
    bool scratch_done = false;
    if (Status s = decode_payload(payload, *scratch, scratch_done); !s)
        return s;

    // The destination keeps its own lock objects across the assignment. A lock
    // poisoned by an earlier fault guards caches that may be half written; that
    // is a broken invariant, not bad input, so fail before anything changes.
    if (out.caches.lut_lock.poisoned() || out.caches.background_lock.poisoned())
        internal_fault("renderer cache lock must be available during restore");

    // The palette and lookup caches are rebuilt from the restored palette, and the background
    // cache is cleared, after the copy; nothing cached in the scratch copy is kept.
    out = *scratch;
    rebuild_palette_caches(out);
    clear_background_cache(out);
    done = scratch_done;
    return {};
}

} // namespace kvq
