#include "utf8.h"

namespace tessaway::corlith {

namespace {

// Length of the well-formed sequence at text[i], or 0 when it is ill-formed; `subpart` receives
// the length of its maximal well-formed prefix (at least 1), the bytes one U+FFFD stands for.
size_t sequenceAt(std::string_view text, size_t i, size_t &subpart)
{
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b0 = byte(i);
    subpart = 1;
    if (b0 < 0x80)
        return 1;
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF; // range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF)
        len = 2;
    else if (b0 == 0xE0)
        len = 3, lo = 0xA0;
    else if (b0 == 0xED)
        len = 3, hi = 0x9F; // no surrogates
    else if (b0 >= 0xE1 && b0 <= 0xEF)
        len = 3;
    else if (b0 == 0xF0)
        len = 4, lo = 0x90;
    else if (b0 == 0xF4)
        len = 4, hi = 0x8F; // nothing above U+10FFFF
    else if (b0 >= 0xF1 && b0 <= 0xF3)
        len = 4;
    else
        return 0; // 0x80-0xC1, 0xF5-0xFF never start a sequence
    for (size_t k = 1; k < len; ++k) {
        if (i + k >= text.size())
            return 0;
        const unsigned char b = byte(i + k);
        const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        if (!ok)
            return 0;
        subpart = k + 1;
    }
    return len;
}

} // namespace

bool isValidUtf8(std::string_view text)
{
    size_t subpart = 0;
    for (size_t i = 0; i < text.size();) {
        const size_t n = sequenceAt(text, i, subpart);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

std::string validUtf8(std::string_view text)
{
    if (isValidUtf8(text))
        return std::string(text);
    std::string out;
    out.reserve(text.size() + 16);
    size_t subpart = 0;
    for (size_t i = 0; i < text.size();) {
        const size_t n = sequenceAt(text, i, subpart);
        if (n) {
            out.append(text.substr(i, n));
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            i += subpart;
        }
    }
    return out;
}

} // namespace tessaway::corlith
