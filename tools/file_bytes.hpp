#pragma once
// Whole files in and out of nrom-run.
#include <cstdint>
#include <string>
#include <vector>

// Reads the whole file; false when it cannot be read.
bool read_file_bytes(const std::string &path, std::vector<uint8_t> &out);
