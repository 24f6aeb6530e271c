// Small text helpers of the session code (login forms, progress messages).
#pragma once

#include <algorithm>
#include <cctype>
#include <string>

namespace tessaway::corlith {

inline std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

// Case-insensitive: whether `needle` (lower case) occurs in `haystack`.
inline bool contains(const std::string &haystack, const char *needle)
{
    return lower(haystack).find(needle) != std::string::npos;
}

} // namespace tessaway::corlith
