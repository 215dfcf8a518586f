// The public processor test image, run from C000 in automation mode and
// compared with its reference trace over the documented opcodes.
#include "test_support.hpp"

#include <fstream>
#include <string_view>

namespace kvq::test {
namespace {

TEST(Nestest, DocumentedOpcodesMatchTheReferenceTrace) {
    const char *dir = std::getenv("KVQ_NESTEST");
    if (!dir || !*dir) GTEST_SKIP() << "KVQ_NESTEST is not set: no processor test image";
    std::string folder = dir;
    auto cart = load_any_cartridge(folder + "/nestest.nes");
    ASSERT_TRUE(cart.ok()) << cart.error();
    std::ifstream log(folder + "/nestest.log");
    ASSERT_TRUE(log.good()) << "cannot read nestest.log";

    Machine m(*cart);
    m.cpu.pc = 0xC000;
    uint64_t cycles = 7;
    // The value after `key` in a trace line, up to the next space.
    auto field = [](std::string_view line, std::string_view key) -> std::string {
        size_t at = line.find(key);
        if (at == std::string_view::npos) return "?";
        line.remove_prefix(at + key.size());
        return std::string(line.substr(0, line.find(' ')));
    };
    std::string line;
    for (int n = 1; n <= 5003; ++n) {
        ASSERT_TRUE(std::getline(log, line)) << "log ends at line " << n;
        char ours[64];
        std::snprintf(ours, sizeof ours, "%04X %02X %02X %02X %02X %02X %llu", m.cpu.pc, m.cpu.a,
                      m.cpu.x, m.cpu.y, m.cpu.p, m.cpu.sp, static_cast<unsigned long long>(cycles));
        std::string want = line.substr(0, 4) + " " + field(line, " A:") + " " + field(line, " X:") +
                           " " + field(line, " Y:") + " " + field(line, " P:") + " " +
                           field(line, " SP:") + " " + field(line, "CYC:");
        ASSERT_EQ(std::string(ours), want) << "line " << n << ": " << line;
        cycles += step(m);
    }
}

} // namespace
} // namespace kvq::test
