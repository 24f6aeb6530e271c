// Secrets (passwords, one-time passwords, certificates, cookies, the connect request) are
// overwritten before their memory is given back.
#pragma once

#include <openssl/crypto.h>

#include <optional>
#include <string>

namespace tessaway::corlith {

// Overwrites the whole buffer (up to its capacity) and empties the string.
inline void wipe(std::string &s)
{
    if (s.capacity())
        OPENSSL_cleanse(s.data(), s.capacity());
    s.clear();
}

inline void wipe(std::optional<std::string> &s)
{
    if (s)
        wipe(*s);
    s.reset();
}

// Overwrites every string value in a parsed JSON document (nlohmann::json and kin).
template<class Json>
void wipeStrings(Json &j)
{
    if (j.is_string())
        wipe(j.template get_ref<std::string &>());
    else if (j.is_structured())
        for (auto &v : j)
            wipeStrings(v);
}

// Wipes a string when the scope ends, whichever way it ends.
struct WipeOnExit {
    std::string &s;
    ~WipeOnExit() { wipe(s); }
};

} // namespace tessaway::corlith
