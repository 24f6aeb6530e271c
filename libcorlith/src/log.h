// The engine's own log: one process-wide sink, re-pointed by each connect request.
// Messages pass through a redactor first, so secrets registered for a connection never reach
// the file even when libopenconnect echoes them (HTTP bodies, cookies at trace level).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessaway::corlith {

enum class LogLevel { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };

LogLevel parseLogLevel(const std::string &text);

class Log {
public:
    // Default sink: standard error at Info.
    static void init();
    // Re-points the sink. An empty path logs to standard error; a file that cannot be opened
    // falls back to standard error with a warning.
    static void configure(LogLevel level, const std::string &path);
    static LogLevel level();
    static bool enabled(LogLevel level);
    static void write(LogLevel level, std::string_view message);
};

// Replaces every occurrence of the given secrets (also in their URL- and XML-encoded forms) and
// anything that looks like a cookie value with "<redacted>".
std::string redact(std::string message, const std::vector<std::string> &secrets);

void logf(LogLevel level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

} // namespace tessaway::corlith
