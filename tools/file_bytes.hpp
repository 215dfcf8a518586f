#pragma once
// Bounded reads of the files nrom-run is given.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// No valid image or state file comes near this size; a larger file is refused
// after reading one byte past it, so /dev/zero cannot fill the memory.
inline constexpr size_t kMaxFileBytes = size_t{1} << 20;

// Reads up to `n` bytes, stopping early only at the end of the file. Returns 0,
// or the errno of a failed read.
int read_up_to(int fd, uint8_t *buffer, size_t n, size_t &got);

// Reads the whole file into `out`. Returns "", or why it cannot be read.
std::string read_file_bytes(const std::string &path, std::vector<uint8_t> &out,
                            size_t limit = kMaxFileBytes);
