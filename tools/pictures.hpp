#pragma once
// --png / --png-gray: the visible frame of the console as PNG files.
#include "kvq/machine.hpp"

#include <cstdint>
#include <vector>

// The PNG file of the visible frame, in colour or gray; throws std::bad_alloc
// when memory runs out.
std::vector<uint8_t> picture_png(const kvq::Machine &m, bool gray);
