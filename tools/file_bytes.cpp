/*
 * Loads a whole file into a vector with a size cap: read_file_bytes asks read_up_to for one byte
 * past the limit, and read_up_to loops over read until it has that count or reaches end of file.
 */
#include "file_bytes.hpp"

#include "messages.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

int read_up_to(int fd, uint8_t *buffer, size_t n, size_t &got) {
    got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, buffer + got, n - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return errno;
        if (r == 0)
            break;
        got += static_cast<size_t>(r);
    }
    return 0;
}

std::string read_file_bytes(const std::string &path, std::vector<uint8_t> &out, size_t limit) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return reason_of(errno);
    // The extra byte tells a file of exactly `limit` bytes (got == limit) from a longer one (got
    // == limit + 1).
    out.resize(limit + 1);
    size_t got = 0;
    int code = read_up_to(fd, out.data(), out.size(), got);
    ::close(fd);
    if (code)
        return reason_of(code);
    if (got > limit)
        return "larger than " + std::to_string(limit) + " bytes, more than any valid file";
    out.resize(got);
    return "";
}
