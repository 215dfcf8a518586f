#pragma once
/**
 * Portable machine state: one console, and its lane's terminated flag, as a
 * fixed 4,458-byte little-endian payload that can leave the process and come
 * back into any console built from the same cartridge.
 *
 * Data flow: Machine -> write_machine_payload -> bytes -> restore_machine,
 * which decodes into a scratch copy of a template Machine, checks every field
 * and only then replaces the destination. The cartridge, the pattern table,
 * the fast-path switches and the render caches never travel: they come from the
 * template or are rebuilt.
 *
 * PortableReader and PortableWriter are the bounds-checked little-endian
 * primitives, shared with the portable snapshot that wraps this payload.
 */
#include "kvq/machine.hpp"
#include "kvq/result.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace kvq {

inline constexpr size_t kMachinePayloadSize = 4458;
inline constexpr size_t kCoreStateSize = 4449;

using PortableMagic = std::array<uint8_t, 8>;
inline constexpr PortableMagic kMachineMagic = {'N', 'R', 'O', 'M', 'G', 'M', '2', 0};
inline constexpr PortableMagic kCoreMagic = {'N', 'R', 'O', 'M', 'S', 'T', '2', 0};

// The word that starts every message of a reader: which format was malformed.
enum class PortableFlavour : uint8_t { State, Snapshot };

const char *portable_flavour_name(PortableFlavour flavour);

/**
 * A cursor over untrusted bytes. Every read names the field it reads and
 * returns its failure in the reader's flavour ("portable state is truncated at
 * cpu.pc: ..."). A read advances only when its bytes are there; a value check
 * that fails afterwards (boolean, magic) ends the decode anyway.
 */
class PortableReader {
  public:
    PortableReader(std::span<const uint8_t> bytes, PortableFlavour flavour)
        : bytes_(bytes), flavour_(flavour) {}

    Status read_u8(std::string_view field, uint8_t &out);
    Status read_u16(std::string_view field, uint16_t &out);
    Status read_u32(std::string_view field, uint32_t &out);
    Status read_u64(std::string_view field, uint64_t &out);
    // One byte that must be 0 or 1.
    Status read_bool(std::string_view field, bool &out);
    // A run of `length` bytes, viewed in place.
    Status read_bytes(std::string_view field, size_t length, std::span<const uint8_t> &out);
    // Eight bytes that must equal `magic`.
    Status expect_magic(std::string_view field, const PortableMagic &magic);
    // Succeeds only when every byte has been read.
    Status finish() const;

    size_t position() const { return pos_; }
    size_t size() const { return bytes_.size(); }

    // A failure in this reader's words: "{flavour} {text}".
    Error error(std::string_view text) const;

  private:
    Status take(std::string_view field, size_t width, const uint8_t *&at);

    std::span<const uint8_t> bytes_;
    size_t pos_ = 0;
    PortableFlavour flavour_;
};

// Appends little-endian fields to a growing byte buffer.
class PortableWriter {
  public:
    void reserve(size_t n) { bytes_.reserve(n); }
    void u8(uint8_t v) { bytes_.push_back(v); }
    void u16(uint16_t v);
    void u32(uint32_t v);
    void u64(uint64_t v);
    void boolean(bool v) { bytes_.push_back(v ? 1 : 0); }
    void bytes(std::span<const uint8_t> run) {
        bytes_.insert(bytes_.end(), run.begin(), run.end());
    }

    const std::vector<uint8_t> &data() const { return bytes_; }
    std::vector<uint8_t> take() { return std::move(bytes_); }

  private:
    std::vector<uint8_t> bytes_;
};

// Appends the machine payload of `m` with `done` as its terminated flag.
void write_machine_payload(const Machine &m, bool done, PortableWriter &w);
std::vector<uint8_t> write_machine_payload(const Machine &m, bool done);

/**
 * Decodes a machine payload against `templ` (a console of the same cartridge).
 * On success `out` is the template with every payload field replaced, its
 * palette caches rebuilt and its background cache empty, and `done` is the
 * payload's terminated flag. On failure neither `out` nor `done` changes.
 * `out` may be `templ` itself.
 */
Status restore_machine(std::span<const uint8_t> payload, const Machine &templ, Machine &out,
                       bool &done);

} // namespace kvq
