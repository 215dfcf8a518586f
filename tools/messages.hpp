#pragma once
// Failure lines of nrom-run: every failure is one line on standard error.
#include <string>
#include <string_view>

// "nrom-run: <what> <path>: <reason>"; returns `status`.
int report(int status, std::string_view what, std::string_view path, std::string_view reason);

// "nrom-run: <text>"; returns 2, the status of bad usage.
int usage_error(std::string_view text);

// The path as printed: control characters escaped so the message stays on one line.
std::string shown(std::string_view path);

// The operating system's description of an errno value.
std::string reason_of(int code);
