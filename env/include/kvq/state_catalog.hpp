#pragma once
// Named start states that episodes may begin from, fixed at construction.
#include <cstdint>
#include <string>
#include <vector>

namespace kvq {

struct CatalogEntry {
    std::string name;
    std::vector<uint8_t> data;
};

struct StateCatalog {
    std::vector<CatalogEntry> entries;

    bool empty() const { return entries.empty(); }
    size_t size() const { return entries.size(); }
};

} // namespace kvq
