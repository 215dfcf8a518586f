#pragma once
// The validated game image: PRG (16 or 32 KiB), CHR (8 KiB, zeros when the image
// has none) and the mirroring flag. Read-only once loaded.
#include "kvq/result.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kvq {

struct Cartridge {
    std::vector<uint8_t> prg;
    std::vector<uint8_t> chr;
    bool vertical_mirroring = false;

    uint16_t prg_mask() const { return static_cast<uint16_t>(prg.size() - 1); }
};

// SHA-256 of the one supported image, as 64 lowercase hex characters.
extern const char *const kExpectedRomDigest;

// Header checks and slicing of an iNES image held in memory (no digest check).
Result<Cartridge> parse_ines(std::span<const uint8_t> bytes);

// Lowercase hex SHA-256 of a buffer.
std::string sha256_hex(std::span<const uint8_t> bytes);

// Reads the file, proves it is the supported image by its digest, then parses it.
Result<Cartridge> load_cartridge(const std::string &path);

// Reads the file and parses it without the digest check (test images).
Result<Cartridge> load_any_cartridge(const std::string &path);

} // namespace kvq
