/*
 * Reports a broken invariant: it prints the thread name, source location and message to stderr,
 * then throws InternalFault.
 */
#include "kvq/internal_fault.hpp"

#include <cstdio>
#include <pthread.h>

namespace kvq {

void internal_fault(const std::string &message, std::source_location where) {
    char name[32] = "?";
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::fprintf(stderr, "internal fault in thread '%s' at %s:%u: %s\n", name, where.file_name(),
                 static_cast<unsigned>(where.line()), message.c_str());
    throw InternalFault(message);
}

} // namespace kvq
