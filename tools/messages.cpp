/*
 * Builds the one-line failure messages on standard error, passing paths and reasons through shown
 * so that a newline inside them cannot split a message.
 */
#include "messages.hpp"

#include <cstdio>
#include <cstring>

int report(int status, std::string_view what, std::string_view path, std::string_view reason) {
    std::string line = "nrom-run: ";
    line.append(what).append(" ").append(shown(path)).append(": ").append(shown(reason));
    std::fprintf(stderr, "%s\n", line.c_str());
    return status;
}

int usage_error(std::string_view text) {
    std::fprintf(stderr, "nrom-run: %s\n", shown(text).c_str());
    return 2;
}

std::string shown(std::string_view path) {
    std::string out;
    for (unsigned char c : path) {
        // DEL is escaped along with the C0 controls; a newline, for example, prints as \x0A.
        if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string reason_of(int code) {
    return std::strerror(code);
}
