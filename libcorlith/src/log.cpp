/*
 * Keeps one log sink for the whole process, with its level and file behind one mutex. logf drops
 * what the level excludes, formats the rest and hands it to Log::write, which adds the time and
 * thread, passes the text through validUtf8 and flushes each line. Log::configure switches the
 * sink at any time, also while other threads log. redact works on strings alone and is not called
 * by logf or Log::write, so text that may hold secrets has to go through it first.
 */
#include "log.h"

#include "utf8.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <regex>
#include <sys/time.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/syscall.h>

namespace tessaway::corlith {

namespace {

// Guards g_level and g_file. It is not recursive: nothing that holds it may call logf.
std::mutex g_mutex;
LogLevel g_level = LogLevel::Info;
FILE *g_file = nullptr; // null: standard error

const char *levelName(LogLevel l)
{
    switch (l) {
    case LogLevel::Error: return "ERROR";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Info: return "INFO";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Trace: return "TRACE";
    }
    return "?";
}

// Finds a secret again in form bodies and URLs: "a b&" becomes "a%20b%26". The bytes are taken as
// unsigned, because isalnum and the hex index need values from 0 to 255.
std::string urlEncode(const std::string &s)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// One pass over the input, so the ampersands it inserts are not escaped again.
std::string xmlEscape(const std::string &s)
{
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

void replaceAll(std::string &text, const std::string &needle)
{
    // An empty needle is found at every position, and the loop would not end.
    if (needle.empty())
        return;
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos)) {
        text.replace(pos, needle.size(), "<redacted>");
        // The length of "<redacted>". Skipping it keeps a secret such as "act" from matching
        // inside the replacement itself.
        pos += 10;
    }
}

} // namespace

LogLevel parseLogLevel(const std::string &text)
{
    std::string t;
    for (char c : text)
        t += char(std::tolower(static_cast<unsigned char>(c)));
    if (t == "error" || t == "fatal" || t == "panic") return LogLevel::Error;
    if (t == "warn" || t == "warning") return LogLevel::Warn;
    if (t == "debug") return LogLevel::Debug;
    if (t == "trace") return LogLevel::Trace;
    // An unknown or empty level is no error and means Info.
    return LogLevel::Info;
}

void Log::init()
{
    std::lock_guard lock(g_mutex);
    if (g_file)
        std::fclose(g_file);
    g_file = nullptr;
    g_level = LogLevel::Info;
}

void Log::configure(LogLevel level, const std::string &path)
{
    // Remembered until the lock is released, because logf takes the same mutex. The warning goes
    // to standard error and, like any other, is dropped at level Error.
    bool failed = false;
    {
        std::lock_guard lock(g_mutex);
        if (g_file)
            std::fclose(g_file);
        g_file = nullptr;
        g_level = level;
        if (!path.empty()) {
            // The log tells who connected where and when: for root's eyes only, also when the
            // file was there before with wider rights.
            const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
            struct stat st{};
            // A regular file whose rights cannot be narrowed is not used: g_file stays null and
            // the log falls back to standard error.
            if (fd >= 0 && ::fstat(fd, &st) == 0 && (!S_ISREG(st.st_mode) || ::fchmod(fd, 0600) == 0))
                g_file = ::fdopen(fd, "a"); // a device or pipe keeps its rights
            // Once fdopen succeeds the FILE owns the descriptor; only without it is the descriptor
            // closed here.
            if (!g_file && fd >= 0)
                ::close(fd);
            failed = !g_file;
        }
    }
    if (failed)
        logf(LogLevel::Warn, "Cannot open the log file %s; logging to standard error", path.c_str());
}

LogLevel Log::level()
{
    std::lock_guard lock(g_mutex);
    return g_level;
}

bool Log::enabled(LogLevel level)
{
    std::lock_guard lock(g_mutex);
    // Smaller is more severe: at Info (2), Warn (1) passes and Debug (3) does not.
    return level <= g_level;
}

void Log::write(LogLevel level, std::string_view message)
{
    // The time is taken before the lock, so lines of threads that wait for each other can stand
    // slightly out of order.
    timeval tv{};
    gettimeofday(&tv, nullptr);
    tm t{};
    localtime_r(&tv.tv_sec, &t);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03ld", t.tm_year + 1900,
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, long(tv.tv_usec / 1000));
    // libopenconnect's messages may bring their own line end; fprintf below adds exactly one.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
        message.remove_suffix(1);
    const std::string text = validUtf8(message); // gateways' bytes included
    std::lock_guard lock(g_mutex);
    // Checked here too: callers may come without logf, and the level may have changed since logf
    // looked.
    if (level > g_level)
        return;
    FILE *out = g_file ? g_file : stderr;
    std::fprintf(out, "%s %-5s [%ld] %.*s\n", stamp, levelName(level), long(syscall(SYS_gettid)),
                 int(text.size()), text.data());
    // Each line leaves the process at once, so the last ones survive a crash.
    std::fflush(out);
}

// Looks for each secret as it is and as the protocol may carry it: "p&1" is also replaced as
// "p%261" and "p&amp;1".
std::string redact(std::string message, const std::vector<std::string> &secrets)
{
    for (const auto &s : secrets) {
        if (s.size() < 2)
            continue; // a one-character secret would shred the log and hides nothing
        replaceAll(message, s);
        replaceAll(message, urlEncode(s));
        replaceAll(message, xmlEscape(s));
    }
    // Session cookies travel as webvpn=..., Cookie: ... and in the XML <session-token>.
    static const std::regex cookie(
        R"((webvpn(?:c|context)?=|[Cc]ookie:\s*|<session-token>|<session-id>|X-DTLS-Master-Secret:\s*|X-DTLS12?-Session-ID:\s*|X-DTLS-Session-ID:\s*)([^;\s<]+))");
    // The marker stays and the value goes: "webvpn=abc; path=/" becomes "webvpn=<redacted>;
    // path=/". A value already replaced above starts with "<", which the pattern does not take, so
    // it is left alone.
    return std::regex_replace(message, cookie, "$1<redacted>");
}

void logf(LogLevel level, const char *fmt, ...)
{
    if (!Log::enabled(level))
        return;
    // Longer messages are cut at 2047 characters.
    char buf[2048];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    Log::write(level, buf);
}

} // namespace tessaway::corlith
