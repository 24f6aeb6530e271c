/*
 * Turns the text of a soft token into a TokenSecret and back into the form libopenconnect reads.
 * parseTokenSecret trims the input and sends it either to parseAddress or straight to
 * normalBase32, which both paths use to check the key. Input that fails a check ends in refuse,
 * which throws. libraryText then writes the result out, and counterOfLibraryText reads the counter
 * back from such a text.
 */
#include "token.h"

#include "wipe.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace tessaway::corlith {

namespace {

// The cast matters: std::tolower is undefined for a negative char, which a non-ASCII byte can be.
std::string lowerText(std::string s)
{
    for (auto &c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// `why` goes into the message unchanged, so it must hold no part of the secret and bring its own
// full stop.
[[noreturn]] void refuse(const std::string &why)
{
    throw Failure("The token secret of the profile is not valid: " + why);
}

// Upper-case base32 without separators or padding; refuses anything else.
std::string normalBase32(const std::string &text)
{
    std::string out;
    // The result is never longer than the input, so `out` does not reallocate and leave part of
    // the key in freed memory.
    out.reserve(text.size());
    bool padding = false;
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (std::isspace(u) || c == '-')
            continue;
        if (c == '=') {
            padding = true;
            continue;
        }
        const char up = char(std::toupper(u));
        // Once a '=' was seen, only further '=', spaces and hyphens may follow. The number of '='
        // is not checked, because libraryText pads anew.
        if (padding || !((up >= 'A' && up <= 'Z') || (up >= '2' && up <= '7'))) {
            wipe(out);
            refuse("it is neither base32 text (letters A to Z, digits 2 to 7) nor an otpauth:// address.");
        }
        out += up;
    }
    // A base32 group of 8 characters carries 5 bytes; 1, 3 and 6 left over characters carry none.
    const size_t rest = out.size() % 8;
    // For example, 10 characters leave 2 and pass, while 9 leave 1 and are refused.
    if (out.empty() || rest == 1 || rest == 3 || rest == 6) {
        wipe(out);
        refuse("its base32 text is empty or cut short.");
    }
    return out;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = char(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// "%3D" becomes '=' (3 * 16 + 13 = 61). A '%' without two hex digits after it stays as it is.
std::string percentDecoded(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
            out += char(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
            i += 2;
        } else if (s[i] == '+') {
            out += ' ';
        } else {
            out += s[i];
        }
    }
    return out;
}

// Takes digits only, to the end of the text: "12x", "-1" and "" give nullopt. The largest uint64_t
// has 20 digits; from_chars reports those of that length that overflow.
std::optional<uint64_t> number(const std::string &s)
{
    uint64_t v = 0;
    if (s.empty() || s.size() > 20)
        return std::nullopt;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size())
        return std::nullopt;
    return v;
}

TokenSecret parseAddress(const std::string &text)
{
    // otpauth://TYPE/LABEL?PARAMETERS
    const std::string rest = text.substr(std::string("otpauth://").size());
    const size_t slash = rest.find('/');
    const size_t question = rest.find('?');
    // npos is the largest size_t, so min picks whichever separator comes first:
    // "totp/Me?secret=..." gives "totp".
    const std::string type = lowerText(rest.substr(0, std::min(slash, question)));
    TokenSecret t;
    if (type == "totp")
        t.kind = TokenSecret::Kind::Totp;
    else if (type == "hotp")
        t.kind = TokenSecret::Kind::Hotp;
    else
        refuse("an otpauth:// address must be of type totp or hotp.");
    if (question == std::string::npos)
        refuse("the otpauth:// address holds no secret.");

    bool haveCounter = false;
    std::string query = rest.substr(question + 1);
    const WipeOnExit wipeQuery{query};
    size_t pos = 0;
    // The last pair sets pos to size() + 1, which ends the loop: in "a=1&b=2" pos goes 0, 4, 8.
    while (pos <= query.size()) {
        const size_t amp = std::min(query.find('&', pos), query.size());
        const std::string pair = query.substr(pos, amp - pos);
        pos = amp + 1;
        if (pair.empty())
            continue;
        const size_t eq = pair.find('=');
        // Decoding comes after the split, so an encoded '&' or '=' inside a value does not cut it.
        const std::string name = lowerText(percentDecoded(pair.substr(0, eq)));
        std::string value = eq == std::string::npos ? "" : percentDecoded(pair.substr(eq + 1));
        const WipeOnExit wipeValue{value};
        if (name == "secret") {
            t.key = normalBase32(value);
        } else if (name == "algorithm") {
            const std::string a = lowerText(value);
            if (a != "sha1" && a != "sha256" && a != "sha512")
                refuse("the algorithm \"" + value.substr(0, 16) + "\" is none of SHA1, SHA256, SHA512.");
            t.algorithm = a;
        } else if (name == "digits") {
            if (value != "6")
                refuse("only tokens of 6-digit codes are supported.");
        } else if (name == "period") {
            if (value != "30")
                refuse("only tokens whose codes change every 30 seconds are supported.");
        } else if (name == "counter") {
            const auto c = number(value);
            if (!c)
                refuse("its counter is not a whole number.");
            t.counter = *c;
            haveCounter = true;
        }
        // issuer, image and the like do not change the codes.
    }
    if (t.key.empty())
        refuse("the otpauth:// address holds no secret.");
    // haveCounter tells a given counter of 0, which is valid, from a missing one.
    if (t.kind == TokenSecret::Kind::Hotp && !haveCounter) {
        t.wipe();
        refuse("an otpauth://hotp address must give its counter.");
    }
    return t;
}

} // namespace

std::string TokenSecret::libraryText() const
{
    std::string out = algorithm == "sha1" ? "" : algorithm + ":";
    out += "base32:" + key;
    // libopenconnect's base32 reader takes whole groups of 8 characters.
    while ((out.size() - out.find("base32:") - 7) % 8)
        out += '=';
    // The counter must come after the padding, which is counted from the end of "base32:". A
    // 10-character SHA1 key with counter 5 gives "base32:", the key, six '=' and ",5".
    if (kind == Kind::Hotp)
        out += "," + std::to_string(counter);
    return out;
}

void TokenSecret::wipe()
{
    // The qualified name is needed, as the member wipe() hides the free function here.
    tessaway::corlith::wipe(key);
}

TokenSecret parseTokenSecret(const std::string &raw)
{
    size_t b = 0, e = raw.size();
    while (b < e && std::isspace(static_cast<unsigned char>(raw[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(raw[e - 1])))
        --e;
    std::string text = raw.substr(b, e - b);
    const WipeOnExit wipeText{text};
    // Text shorter than 10 characters is compared as it is; empty text goes on to normalBase32,
    // which refuses it.
    if (lowerText(text.substr(0, 10)) == "otpauth://")
        return parseAddress(text);
    TokenSecret t;
    t.key = normalBase32(text);
    return t;
}

// "base32:ABCDEFGH,7" gives 7; a TOTP text has no comma and gives nullopt.
std::optional<uint64_t> counterOfLibraryText(const std::string &text)
{
    const size_t comma = text.rfind(',');
    if (comma == std::string::npos)
        return std::nullopt;
    return number(text.substr(comma + 1));
}

} // namespace tessaway::corlith
