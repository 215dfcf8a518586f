#pragma once
// The controller script of the frame mode, read as the frames consume it: byte k
// is the controller byte of frame k, frames past its end get 0.
#include <cstdint>
#include <string>
#include <vector>

class InputScript {
  public:
    InputScript() = default;
    InputScript(const InputScript &) = delete;
    InputScript &operator=(const InputScript &) = delete;
    ~InputScript();

    // Opens `path` (empty: no script) for a run of `frames` frames and reads its
    // first block, so that an unreadable file fails before the run. Returns "",
    // or why it cannot be read.
    std::string open(const std::string &path, uint64_t frames);

    // The byte of the next frame; false when the file cannot be read further
    // (`error()` tells why).
    bool next(uint8_t &byte);

    const std::string &error() const { return error_; }

  private:
    bool refill();

    int fd_ = -1;
    uint64_t unread_frames_ = 0; // frames whose byte has not been read yet
    std::vector<uint8_t> block_;
    size_t pos_ = 0;
    std::string error_;
};
