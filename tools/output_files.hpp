#pragma once
// Outputs of nrom-run: nothing is written over a target until the whole run has
// succeeded, and no output may be a file the run reads or another output.
#include "run_options.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Refuses, as bad usage, an output that is the same file as the image, a file
// the run reads or another output: the same device and inode where the files
// exist, the same resolved path otherwise. Returns 0, or 2 after one line.
int refuse_shared_files(const RunOptions &opt);

// One output file. A regular (or missing) target gets a temporary file beside
// it, renamed into place by commit(); a device or pipe that already exists
// (/dev/null, /dev/stdout) cannot be replaced, so it is written directly. Every
// write and close is checked. An output with an empty path is not wanted and
// every call on it succeeds doing nothing.
class OutputFile {
  public:
    OutputFile(const char *option, const std::string &path) : option_(option), path_(path) {}
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;
    // Removes the temporary file of an output that was not committed.
    ~OutputFile();

    bool wanted() const { return !path_.empty(); }

    // Checks the target (its folder exists and is writable, it is not a folder)
    // and opens where the bytes go. Nothing is written to the target itself.
    bool open();
    bool write(const void *data, size_t size);
    bool write(std::string_view text) { return write(text.data(), text.size()); }
    // Writes out what is buffered and closes the file.
    bool close();
    // Renames the closed temporary file over the target.
    bool commit();

    // "nrom-run: cannot write <option> <path>: <reason>"; returns 1.
    int report() const;

  private:
    bool fail(int code);
    bool flush();

    const char *option_;
    std::string path_;
    std::string target_; // the path with every existing symbolic link resolved
    std::string temp_;   // the temporary file while it is not committed
    int fd_ = -1;
    int error_ = 0;
    std::vector<char> buffer_;
};
