// The lab's credentials as tests hand them to the engine: files in Base64, one-time passwords,
// the gateway certificate's fingerprints.
#pragma once

#include "engine_client.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <string>

namespace tessaway::e2e {

inline std::string base64File(const std::string &path)
{
    const std::string bytes = readFile(path);
    // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
    // terminating NUL: 4 bytes need 8 + 1, and the resize below drops the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                  reinterpret_cast<const unsigned char *>(bytes.data()), int(bytes.size()));
    out.resize(size_t(n));
    return out;
}

// RFC 4226 code for the lab's OTP secret at `counter`.
inline std::string hotp(uint64_t counter)
{
    const std::string hex = env("LAB_OTP_SECRET");
    std::string key;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        key += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    unsigned char msg[8];
    // The HMAC input is the counter in big-endian order, so the loop fills from the last byte:
    // counter 1 gives seven zero bytes, then 01.
    for (int i = 7; i >= 0; --i, counter >>= 8)
        msg[i] = static_cast<unsigned char>(counter & 0xff);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha1(), key.data(), int(key.size()), msg, sizeof msg, md, &len);
    // The offset is at most 15, so the four bytes read end at index 18, inside SHA-1's 20.
    const int o = md[len - 1] & 15;
    const uint32_t v = ((md[o] & 0x7fu) << 24) | (md[o + 1] << 16) | (md[o + 2] << 8) | md[o + 3];
    char buf[8];
    std::snprintf(buf, sizeof buf, "%06u", v % 1000000);
    return buf;
}

// Hashes the whole DER certificate; sha1sum prints 40 lowercase hex digits first, and the colons
// go between pairs, as in ab:12.
inline std::string serverSha1(bool colons, bool upper)
{
    const std::string out = run("openssl x509 -in " + env("LAB_DIR") + "/server.pem -outform DER | sha1sum");
    std::string hex = out.substr(0, 40), text;
    for (size_t i = 0; i < hex.size(); i += 2)
        text += (colons && i ? ":" : "") + hex.substr(i, 2);
    if (upper)
        for (auto &c : text)
            c = char(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Hashes only the public key, so a certificate reissued with the same key keeps this pin, unlike
// serverSha1.
inline std::string serverSpkiPin()
{
    const std::string out = run("openssl x509 -in " + env("LAB_DIR") +
                                "/server.pem -pubkey -noout | openssl pkey -pubin -outform DER | openssl dgst -sha256 -binary | base64");
    return "pin-sha256:" + out.substr(0, out.find('\n'));
}

} // namespace tessaway::e2e
