// Loading of the supported image: read, identify by SHA-256, then parse the
// iNES header of an NROM board.
#include "kvq/cartridge.hpp"
#include <algorithm>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kvq {

const char *const kExpectedRomDigest =
    "ec299b990e8bfee8ba46e3f61d63b2e1ae5b8a2e431de84e2e4bbd692dc53586";

std::string sha256_hex(std::span<const uint8_t> bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * length);
    for (unsigned i = 0; i < length; ++i) {
        text.push_back(hex[digest[i] >> 4]);
        text.push_back(hex[digest[i] & 15]);
    }
    return text;
}

Result<Cartridge> parse_ines(std::span<const uint8_t> bytes) {
    if (bytes.size() < 16) return Error{"ROM is too small to contain an iNES header"};
    if (bytes[0] != 0x4E || bytes[1] != 0x45 || bytes[2] != 0x53 || bytes[3] != 0x1A) {
        return Error{"missing iNES magic bytes"};
    }
    unsigned mapper = (bytes[7] & 0xF0) | (bytes[6] >> 4);
    if (mapper != 0) {
        return Error{"only mapper 0 / NROM is supported in the first fast path, got mapper " +
                     std::to_string(mapper)};
    }
    unsigned p = bytes[4];
    unsigned c = bytes[5];
    if (!(p == 1 || p == 2) || !(c == 0 || c == 1)) {
        return Error{"invalid mapper 0 / NROM layout: PRG banks=" + std::to_string(p) +
                     ", CHR banks=" + std::to_string(c)};
    }
    size_t trainer = (bytes[6] & 0x04) ? 512 : 0;
    size_t required = 16 + trainer + p * 16384 + c * 8192;
    if (bytes.size() < required) {
        return Error{"ROM is truncated: expected at least " + std::to_string(required) +
                     " bytes, got " + std::to_string(bytes.size())};
    }
    Cartridge cart;
    size_t prg_start = 16 + trainer;
    cart.prg.assign(bytes.begin() + prg_start, bytes.begin() + prg_start + p * 16384);
    if (c == 1) {
        size_t chr_start = prg_start + p * 16384;
        cart.chr.assign(bytes.begin() + chr_start, bytes.begin() + chr_start + 8192);
    } else {
        cart.chr.assign(8192, 0);
    }
    cart.vertical_mirroring = bytes[6] & 0x01;
    return cart;
}

namespace {

Error read_error(int code) { return Error{std::string("failed to read ROM: ") + std::strerror(code)}; }

// Any valid image is a few dozen KiB; nothing beyond this bound is read.
constexpr size_t kReadLimit = size_t{1} << 20;

// One pass over the file; the operating system's own description on failure.
// Only a regular file is read (a pipe or a device could be endless or never
// answer: opened without waiting, it is refused as an invalid argument), and
// only up to kReadLimit bytes (more is "File too large").
Result<std::vector<uint8_t>> read_file(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return read_error(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int code = errno;
        ::close(fd);
        return read_error(code);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return read_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    }
    std::vector<uint8_t> bytes;
    if (st.st_size > 0) bytes.reserve(std::min(static_cast<size_t>(st.st_size), kReadLimit + 1));
    uint8_t chunk[65536];
    while (bytes.size() <= kReadLimit) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            int code = errno;
            ::close(fd);
            return read_error(code);
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    ::close(fd);
    if (bytes.size() > kReadLimit) return read_error(EFBIG);
    return bytes;
}

} // namespace

Result<Cartridge> load_cartridge(const std::string &path) {
    auto bytes = read_file(path);
    if (!bytes) return Error{bytes.error()};
    std::string digest = sha256_hex(*bytes);
    if (digest != kExpectedRomDigest) {
        return Error{"ROM SHA-256 mismatch: got " + digest + ", expected " + kExpectedRomDigest};
    }
    return parse_ines(*bytes);
}

Result<Cartridge> load_any_cartridge(const std::string &path) {
    auto bytes = read_file(path);
    if (!bytes) return Error{bytes.error()};
    return parse_ines(*bytes);
}

} // namespace kvq
