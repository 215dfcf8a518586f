#pragma once
// The game image named by KVQ_ROM, loaded once, or null when it is not set.
#include "kvq/cartridge.hpp"

#include <cstdlib>
#include <optional>

namespace kvq::bench {

inline const Cartridge *game() {
    static const std::optional<Cartridge> cart = []() -> std::optional<Cartridge> {
        const char *path = std::getenv("KVQ_ROM");
        if (!path || !*path)
            return std::nullopt;
        auto loaded = load_cartridge(path);
        if (!loaded)
            return std::nullopt;
        return std::move(loaded.value());
    }();
    return cart ? &*cart : nullptr;
}

} // namespace kvq::bench
