#pragma once
// Internal faults are states that validation makes unreachable. They stop the
// current call: a report goes to standard error and an InternalFault is thrown,
// which the binding turns into its dedicated BaseException subclass.
#include <source_location>
#include <stdexcept>
#include <string>

namespace kvq {

class InternalFault : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] void internal_fault(const std::string &message,
                                 std::source_location where = std::source_location::current());

} // namespace kvq
