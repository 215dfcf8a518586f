#include "input_script.hpp"

#include "file_bytes.hpp"
#include "messages.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {
constexpr uint64_t kBlock = 65536;
}

InputScript::~InputScript() {
    if (fd_ >= 0)
        ::close(fd_);
}

std::string InputScript::open(const std::string &path, uint64_t frames) {
    if (path.empty())
        return "";
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0)
        return reason_of(errno);
    unread_frames_ = frames;
    // Even a run of 0 frames reads one block: a folder or unreadable file is
    // an error whatever the frame count.
    refill();
    return error_;
}

bool InputScript::refill() {
    block_.clear();
    pos_ = 0;
    if (fd_ < 0)
        return false;
    block_.resize(static_cast<size_t>(std::clamp<uint64_t>(unread_frames_, 1, kBlock)));
    size_t got = 0;
    int code = read_up_to(fd_, block_.data(), block_.size(), got);
    block_.resize(got);
    unread_frames_ -= std::min<uint64_t>(unread_frames_, got);
    if (code)
        error_ = reason_of(code);
    if (code || got == 0 || unread_frames_ == 0) {
        // The script has ended, failed, or given every byte the run needs.
        ::close(fd_);
        fd_ = -1;
    }
    return !block_.empty();
}

bool InputScript::next(uint8_t &byte) {
    if (pos_ == block_.size()) {
        if (!error_.empty())
            return false;
        refill();
        if (!error_.empty())
            return false;
    }
    byte = pos_ < block_.size() ? block_[pos_++] : 0;
    return true;
}
