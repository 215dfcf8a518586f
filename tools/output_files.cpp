/*
 * Keeps outputs from clobbering inputs and writes them by replacement. refuse_shared_files checks
 * each output against every input and earlier output. An OutputFile goes through open, write,
 * close, then commit. For a regular or new target, bytes go to a temporary file beside it, and
 * commit renames that file over the target; otherwise the destructor deletes it. Only the first
 * error is kept, and report prints it.
 */
#include "output_files.hpp"

#include "messages.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// write flushes once the buffer holds this many bytes.
constexpr size_t kBufferBytes = 65536;

// The path with every symbolic link of its existing part resolved, so that
// "a/../b", "./b" and a link to b all name b.
std::string resolved(const std::string &path) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(path, ec);
    // Without a current directory, the path is compared as given.
    if (ec)
        return path;
    std::filesystem::path canonical = std::filesystem::weakly_canonical(p, ec);
    // weakly_canonical resolves only the part that exists; if it fails, the lexically normalized
    // absolute path is used instead.
    return (ec ? p.lexically_normal() : canonical).string();
}

struct FileKey {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string path;
};

FileKey key_of(const std::string &path) {
    FileKey key;
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) {
        key.exists = true;
        key.dev = st.st_dev;
        key.ino = st.st_ino;
    }
    key.path = resolved(path);
    return key;
}

// Existing files match by device and inode, which also catches hard links. Otherwise the resolved
// paths must match, so two outputs naming one file that does not yet exist still clash.
bool same_file(const FileKey &a, const FileKey &b) {
    if (a.exists && b.exists)
        return a.dev == b.dev && a.ino == b.ino;
    return a.path == b.path;
}

} // namespace

// Returns 0, or status 2 from usage_error at the first clash. Each output joins the list after its
// check, so later outputs are tested against it too.
int refuse_shared_files(const RunOptions &opt) {
    std::vector<NamedPath> earlier = files_read(opt);
    std::vector<FileKey> keys;
    for (const NamedPath &f : earlier)
        keys.push_back(key_of(*f.path));
    for (const NamedPath &out : files_written(opt)) {
        FileKey key = key_of(*out.path);
        for (size_t i = 0; i < earlier.size(); ++i) {
            if (!same_file(key, keys[i]))
                continue;
            std::string other = earlier[i].option;
            if (other.rfind("--", 0) != 0)
                other = "the " + other;
            return usage_error(std::string(out.option) + " " + *out.path + ": same file as " +
                               other + " " + *earlier[i].path);
        }
        earlier.push_back(out);
        keys.push_back(key);
    }
    return 0;
}

// An uncommitted temporary file is removed, so a run that stops early leaves the target as it was.
OutputFile::~OutputFile() {
    if (fd_ >= 0)
        ::close(fd_);
    if (!temp_.empty())
        ::unlink(temp_.c_str());
}

// A later failure returns false but never replaces the first code.
bool OutputFile::fail(int code) {
    if (!error_)
        error_ = code;
    return false;
}

bool OutputFile::open() {
    if (!wanted())
        return true;
    // A trailing slash names a folder, whether or not it exists.
    if (path_.back() == '/')
        return fail(EISDIR);
    // Because symbolic links are resolved first, the rename replaces the file a link points to,
    // not the link.
    target_ = resolved(path_);
    mode_t mode;
    struct stat st{};
    if (::stat(target_.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return fail(EISDIR);
        // Devices and pipes are written in place, with no temporary file, so commit has nothing to
        // rename. O_NOCTTY keeps a terminal from becoming the controlling terminal.
        if (!S_ISREG(st.st_mode)) {
            fd_ = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
            return fd_ >= 0 || fail(errno);
        }
        // Replacing a file the user may not write would bypass its permissions.
        if (::access(target_.c_str(), W_OK) != 0)
            return fail(errno);
        mode = st.st_mode & 07777;
    } else if (errno == ENOENT) {
        // umask is only readable by setting it, so it is restored at once; with 022, a new file
        // gets 0644.
        mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    } else {
        return fail(errno);
    }
    // Beside the target, so that the rename stays within one file system.
    std::filesystem::path target(target_);
    std::string name = target.parent_path().empty() ? "." : target.parent_path().string();
    name += "/.";
    name += target.filename().string();
    name += ".nrom-run-XXXXXX";
    fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0)
        return fail(errno);
    temp_ = name;
    // mkostemp creates the file with mode 0600, so the target's mode is applied here.
    if (::fchmod(fd_, mode) != 0)
        return fail(errno);
    buffer_.reserve(kBufferBytes);
    return true;
}

bool OutputFile::write(const void *data, size_t size) {
    if (!wanted())
        return true;
    // Without an open file, this records EBADF unless an earlier error is already held.
    if (fd_ < 0 || error_)
        return fail(EBADF);
    const char *bytes = static_cast<const char *>(data);
    buffer_.insert(buffer_.end(), bytes, bytes + size);
    return buffer_.size() < kBufferBytes || flush();
}

bool OutputFile::flush() {
    size_t done = 0;
    while (done < buffer_.size()) {
        // write may take only part of the buffer, so the loop resumes at `done`.
        ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(errno);
        done += static_cast<size_t>(n);
    }
    buffer_.clear();
    return true;
}

bool OutputFile::close() {
    if (!wanted())
        return true;
    if (fd_ < 0 || error_)
        return fail(EBADF);
    bool ok = flush();
    // fd_ is cleared before closing, so the destructor never closes it a second time.
    int fd = fd_;
    fd_ = -1;
    // A close error is recorded only when the flush succeeded.
    if (::close(fd) != 0 && ok)
        return fail(errno);
    return ok;
}

// Meant to follow close. A failed rename leaves the temporary file for the destructor to remove.
bool OutputFile::commit() {
    if (error_)
        return false;
    if (temp_.empty())
        return true;
    if (::rename(temp_.c_str(), target_.c_str()) != 0)
        return fail(errno);
    temp_.clear();
    return true;
}

int OutputFile::report() const {
    return ::report(1, std::string("cannot write ") + option_, path_, reason_of(error_));
}
