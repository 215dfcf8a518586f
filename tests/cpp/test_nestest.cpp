// The public processor test image, run from C000 in automation mode and
// compared with its reference trace over the documented opcodes.
#include "test_support.hpp"

#include <fstream>
#include <regex>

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
    const std::regex fields(R"(^([0-9A-F]{4}) .*A:([0-9A-F]{2}) X:([0-9A-F]{2}) Y:([0-9A-F]{2}) )"
                            R"(P:([0-9A-F]{2}) SP:([0-9A-F]{2}) .*CYC:(\d+))");
    std::string line;
    for (int n = 1; n <= 5003; ++n) {
        ASSERT_TRUE(std::getline(log, line)) << "log ends at line " << n;
        std::smatch f;
        ASSERT_TRUE(std::regex_search(line, f, fields)) << "line " << n << ": " << line;
        char ours[64];
        std::snprintf(ours, sizeof ours, "%04X %02X %02X %02X %02X %02X %llu", m.cpu.pc, m.cpu.a,
                      m.cpu.x, m.cpu.y, m.cpu.p, m.cpu.sp, static_cast<unsigned long long>(cycles));
        std::string want = f[1].str() + " " + f[2].str() + " " + f[3].str() + " " + f[4].str() +
                           " " + f[5].str() + " " + f[6].str() + " " + f[7].str();
        ASSERT_EQ(std::string(ours), want) << "line " << n << ": " << line;
        cycles += step(m);
    }
}

} // namespace
} // namespace kvq::test
