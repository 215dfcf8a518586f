#pragma once
// Errors are values: a Result holds either a value or the exact message text
// that the binding later turns into a Python exception.
#include <optional>
#include <string>
#include <utility>

namespace kvq {

struct Error {
    std::string message;
};

template <class T> class Result {
  public:
    Result(T value) : value_(std::move(value)) {}
    Result(Error error) : error_(std::move(error.message)) {}

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    T &value() { return *value_; }
    const T &value() const { return *value_; }
    T &operator*() { return *value_; }
    T *operator->() { return &*value_; }
    const std::string &error() const { return error_; }

  private:
    std::optional<T> value_;
    std::string error_;
};

// For operations that produce nothing but may fail.
class Status {
  public:
    Status() = default;
    Status(Error error) : failed_(true), error_(std::move(error.message)) {}
    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const std::string &error() const { return error_; }

  private:
    bool failed_ = false;
    std::string error_;
};

} // namespace kvq
