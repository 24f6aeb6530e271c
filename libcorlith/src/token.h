// A profile's soft token: the secret an administrator hands out, as base32 text or as an
// otpauth:// address, turned into what libopenconnect computes codes from.
#pragma once

#include "request.h"

#include <cstdint>
#include <string>

namespace tessaway::corlith {

struct TokenSecret {
    enum class Kind { Totp, Hotp } kind = Kind::Totp;
    std::string key;      // the secret as upper-case base32 without padding (a secret)
    std::string algorithm = "sha1"; // sha1, sha256, sha512
    uint64_t counter = 0; // HOTP: the counter of the next code

    // libopenconnect's token text: "[sha256:|sha512:]base32:KEY[,counter]" (a secret).
    std::string libraryText() const;
    void wipe();
};

// Bare base32 text (spaces, hyphens, lower case and '=' padding allowed) is a TOTP secret; an
// otpauth://totp/... or otpauth://hotp/... address gives the type and its secret, algorithm,
// digits, period and counter. libopenconnect computes 6-digit codes, TOTP every 30 seconds:
// an address asking for other digits or another period is refused. Throws Failure with a
// sentence that never quotes the secret.
TokenSecret parseTokenSecret(const std::string &text);

// The counter in the token text libopenconnect hands back after an HOTP code ("...,<counter>").
std::optional<uint64_t> counterOfLibraryText(const std::string &text);

} // namespace tessaway::corlith
