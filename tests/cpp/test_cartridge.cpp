// Image loading: the header parser on buffers, the loader on files.
#include "test_support.hpp"

#include <filesystem>
#include <sys/stat.h>
#include <fstream>

namespace kvq::test {
namespace {

// Builds an image in memory: a 16-byte header (the four magic bytes, the PRG and CHR bank counts,
// flags6, flags7, then eight zero bytes), then an optional trainer, the PRG banks, the CHR banks
// and `extra` trailing bytes.
std::vector<uint8_t> image(uint8_t prg_banks, uint8_t chr_banks, uint8_t flags6 = 0,
                           uint8_t flags7 = 0, size_t extra = 0) {
    // Bit 0x04 of flags6 places a 512-byte trainer between the header and PRG, so the expected
    // sizes include it. For example, image(1, 0, 0x04) is 16 + 512 + 16384 = 16912 bytes.
    size_t trainer = (flags6 & 0x04) ? 512 : 0;
    // For example, image(2, 1) is 16 + 32768 + 8192 = 40976 bytes, the size that the "truncated"
    // case expects.
    std::vector<uint8_t> bytes(16 + trainer + prg_banks * 16384 + chr_banks * 8192 + extra);
    const uint8_t header[8] = {0x4E, 0x45, 0x53, 0x1A, prg_banks, chr_banks, flags6, flags7};
    std::copy(header, header + 8, bytes.begin());
    // Each body byte is its offset times 7, cut to a byte. The slice checks can then see a start
    // that is off by even one byte.
    for (size_t i = 16; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
    return bytes;
}

TEST(Cartridge, HeaderErrors) {
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        const char *message;
    };
    auto bad_magic = image(1, 1);
    bad_magic[3] = 0x1B;
    auto short_by_one = image(2, 1);
    short_by_one.pop_back();
    auto trainer_short = image(1, 0, 0x04);
    trainer_short.pop_back();
    // The mapper number is the high nibble of flags6 with the high nibble of flags7 above it. So
    // 0x10 in flags6 gives 1, 0x10 in flags7 gives 16, and 0xF0 in both gives 255. For layout, the
    // cases refuse 3 or 0 PRG banks and 2 CHR banks.
    const Case cases[] = {
        {"empty", {}, "ROM is too small to contain an iNES header"},
        {"15 bytes", std::vector<uint8_t>(15, 0), "ROM is too small to contain an iNES header"},
        {"bad magic", bad_magic, "missing iNES magic bytes"},
        {"mapper 1", image(1, 1, 0x10),
         "only mapper 0 / NROM is supported in the first fast path, got mapper 1"},
        {"mapper 16", image(1, 1, 0x00, 0x10),
         "only mapper 0 / NROM is supported in the first fast path, got mapper 16"},
        {"mapper 255", image(1, 1, 0xF0, 0xF0),
         "only mapper 0 / NROM is supported in the first fast path, got mapper 255"},
        {"3 PRG banks", image(3, 1), "invalid mapper 0 / NROM layout: PRG banks=3, CHR banks=1"},
        {"0 PRG banks", image(0, 0), "invalid mapper 0 / NROM layout: PRG banks=0, CHR banks=0"},
        {"2 CHR banks", image(1, 2), "invalid mapper 0 / NROM layout: PRG banks=1, CHR banks=2"},
        {"truncated", short_by_one, "ROM is truncated: expected at least 40976 bytes, got 40975"},
        {"truncated trainer", trainer_short,
         "ROM is truncated: expected at least 16912 bytes, got 16911"},
    };
    // ASSERT_FALSE stops the whole test at the first case that parses, before error() is read on a
    // success. The case name goes with each message.
    for (const Case &c : cases) {
        auto cart = parse_ines(c.bytes);
        ASSERT_FALSE(cart.ok()) << c.name;
        EXPECT_EQ(cart.error(), c.message) << c.name;
    }
}

TEST(Cartridge, SlicesPrgChrAndMirroring) {
    // Bit 0x01 of flags6 asks for vertical mirroring. The four extra bytes must not change the
    // slices.
    auto bytes = image(2, 1, 0x01, 0x00, 4); // four trailing bytes are ignored
    auto cart = parse_ines(bytes);
    ASSERT_TRUE(cart.ok()) << cart.error();
    ASSERT_EQ(cart->prg.size(), 32768u);
    ASSERT_EQ(cart->chr.size(), 8192u);
    // PRG starts right after the 16-byte header, and CHR starts right after the 32 KiB of PRG.
    EXPECT_TRUE(std::equal(cart->prg.begin(), cart->prg.end(), bytes.begin() + 16));
    EXPECT_TRUE(std::equal(cart->chr.begin(), cart->chr.end(), bytes.begin() + 16 + 32768));
    EXPECT_TRUE(cart->vertical_mirroring);
    // The mask is the PRG size minus one: 0x7FFF for two banks and 0x3FFF for one, so a 16 KiB
    // image repeats across the address space.
    EXPECT_EQ(cart->prg_mask(), 0x7FFF);

    // Bit 0x01 is clear, so vertical_mirroring is false even with 0x02 and 0x08 set.
    auto trained = image(1, 0, 0x04 | 0x02 | 0x08);
    auto small = parse_ines(trained);
    ASSERT_TRUE(small.ok()) << small.error();
    EXPECT_EQ(small->prg.size(), 16384u);
    // The trainer is skipped: PRG begins at offset 16 + 512 = 528.
    EXPECT_EQ(small->prg[0], trained[528]);
    // An image with zero CHR banks still gets 8192 bytes of CHR, all zero.
    EXPECT_EQ(small->chr, std::vector<uint8_t>(8192, 0));
    EXPECT_FALSE(small->vertical_mirroring);
    EXPECT_EQ(small->prg_mask(), 0x3FFF);
}

class CartridgeFiles : public ::testing::Test {
  protected:
    // The process id in the name keeps separate test processes out of each other's folders.
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("kvq-cart-" + std::to_string(::getpid()));
    void SetUp() override { std::filesystem::create_directories(dir); }
    // remove_all deletes the folder and everything that the test wrote or created in it.
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string write(const std::string &name, const std::vector<uint8_t> &bytes) {
        auto path = dir / name;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the loader opens the path.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
        return path.string();
    }
};

TEST_F(CartridgeFiles, ReadFailuresCarryTheSystemText) {
    auto missing = load_cartridge((dir / "absent.nes").string());
    ASSERT_FALSE(missing.ok());
    // The text after the prefix is the system's own error string, here for a missing path and
    // below for a folder.
    EXPECT_EQ(missing.error(), "failed to read ROM: No such file or directory");
    auto folder = load_cartridge(dir.string());
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error(), "failed to read ROM: Is a directory");
}

TEST_F(CartridgeFiles, OnlyBoundedRegularFilesAreRead) {
    // A pipe nobody writes to would block the loader, a device would never
    // end, a huge file would be read whole: all are refused at once.
    auto fifo = (dir / "pipe.nes").string();
    // mkfifo must succeed, or the loop below would test a missing file instead of a pipe.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string &path : {fifo, std::string("/dev/zero")}) {
        auto cart = load_cartridge(path);
        ASSERT_FALSE(cart.ok()) << path;
        EXPECT_EQ(cart.error(), "failed to read ROM: Invalid argument") << path;
    }
    auto sparse = write("huge.nes", {});
    // 1 << 33 bytes (8 GiB) is reached by resizing, so no data is written, yet the loader must
    // refuse the file by its size alone.
    std::filesystem::resize_file(sparse, std::uintmax_t{1} << 33);
    auto huge = load_cartridge(sparse);
    ASSERT_FALSE(huge.ok());
    EXPECT_EQ(huge.error(), "failed to read ROM: File too large");
    // Trailing bytes up to the bound are still read (and change the digest).
    auto longer = load_cartridge(write("long.nes", std::vector<uint8_t>(1 << 20, 0)));
    ASSERT_FALSE(longer.ok());
    EXPECT_NE(longer.error().find("ROM SHA-256 mismatch"), std::string::npos);
}

TEST_F(CartridgeFiles, DigestIsCheckedBeforeTheHeader) {
    // A valid header with the wrong digest, and a file that is not an image at all.
    auto valid = image(2, 1);
    // Both the valid header and the three bytes fail on the digest, so the digest is checked
    // before any header or size rule.
    for (const auto &bytes : {valid, std::vector<uint8_t>{1, 2, 3}}) {
        auto cart = load_cartridge(write("x.nes", bytes));
        ASSERT_FALSE(cart.ok());
        EXPECT_EQ(cart.error(), "ROM SHA-256 mismatch: got " + sha256_hex(bytes) + ", expected " +
                                    kExpectedRomDigest);
    }
    EXPECT_EQ(sha256_hex(std::vector<uint8_t>{}),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // load_any_cartridge accepts the image that load_cartridge refused, so it does not demand the
    // expected digest.
    auto any = load_any_cartridge(write("y.nes", valid));
    EXPECT_TRUE(any.ok()) << any.error();
}

TEST_F(CartridgeFiles, TheSupportedImageLoadsAndAOneByteChangeDoesNot) {
    const char *rom = std::getenv("KVQ_ROM");
    // An unset or empty KVQ_ROM skips the test rather than failing it.
    if (!rom || !*rom) GTEST_SKIP() << "KVQ_ROM is not set: no game image to load";
    auto cart = load_cartridge(rom);
    ASSERT_TRUE(cart.ok()) << cart.error();
    EXPECT_EQ(cart->prg.size(), 32768u);

    std::ifstream in(rom, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    // Flipping the low bit of byte 100 is enough to change the digest. The successful load above
    // shows the file holds more than 100 bytes.
    bytes[100] ^= 1;
    auto changed = load_cartridge(write("changed.nes", bytes));
    ASSERT_FALSE(changed.ok());
    // rfind with position 0 returns 0 only when the message starts with the prefix.
    EXPECT_EQ(changed.error().rfind("ROM SHA-256 mismatch: got ", 0), 0u);
    EXPECT_NE(changed.error().find(std::string("expected ") + kExpectedRomDigest), std::string::npos);
}

} // namespace
} // namespace kvq::test
