#pragma once
// Small cartridges built in memory, and the game image when KVQ_ROM names it.
#include "kvq/cartridge.hpp"
#include "kvq/cpu.hpp"
#include "kvq/machine.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kvq::test {

// A 32 KiB PRG with `code` at `at` (>= 0x8000) and the reset vector pointing there.
inline Cartridge program_cartridge(const std::vector<uint8_t> &code, uint16_t at = 0x8000,
                                   bool vertical_mirroring = false) {
    Cartridge cart;
    cart.prg.assign(0x8000, 0xEA);
    for (size_t i = 0; i < code.size(); ++i) cart.prg[(at - 0x8000 + i) & 0x7FFF] = code[i];
    cart.prg[0x7FFC] = at & 0xFF;
    cart.prg[0x7FFD] = at >> 8;
    cart.chr.assign(0x2000, 0);
    cart.vertical_mirroring = vertical_mirroring;
    return cart;
}

// Changes one PRG byte of a console (offset into the 32 KiB view) on a private
// copy of its cartridge image, so that other consoles are not affected.
inline void poke_prg(Machine &m, size_t offset, uint8_t value) {
    auto image = std::make_shared<CartridgeImage>(*m.image);
    image->prg[offset] = value;
    image->refresh_opcodes();
    m.use_image(std::move(image));
}

inline std::unique_ptr<Machine> program_machine(const std::vector<uint8_t> &code,
                                                uint16_t at = 0x8000) {
    return std::make_unique<Machine>(program_cartridge(code, at));
}

// Fetches and executes one instruction; returns its cycles.
inline unsigned step(Machine &m) {
    uint8_t op = fetch_operand8(m);
    return execute_instruction(m, op);
}

// The supported image, or nullopt when KVQ_ROM is not set.
inline std::optional<Cartridge> game_cartridge() {
    const char *path = std::getenv("KVQ_ROM");
    if (!path || !*path) return std::nullopt;
    auto cart = load_cartridge(path);
    if (!cart) {
        ADD_FAILURE() << "KVQ_ROM=" << path << ": " << cart.error();
        return std::nullopt;
    }
    return std::move(cart.value());
}

#define KVQ_REQUIRE_GAME(cart)                                                                     \
    auto cart##_opt = ::kvq::test::game_cartridge();                                                \
    if (!cart##_opt) GTEST_SKIP() << "KVQ_ROM is not set: no game image to run";                  \
    const ::kvq::Cartridge &cart = *cart##_opt

} // namespace kvq::test
