// The stored profile list reader: any text gives a list or an Error, and a list read back from
// its own stored form is the same list.
#include "profiles/error.h"
#include "profiles/profile.h"

#include <cstddef>
#include <cstdint>
#include <string>

using namespace tessaway;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    ProfileList profiles;
    try {
        profiles = profilesFromText(text);
    } catch (const Error &) {
        return 0;
    }
    const ProfileList again = profilesFromText(profilesToText(profiles));
    if (again.size() != profiles.size())
        __builtin_trap();
    for (size_t i = 0; i < profiles.size(); ++i) {
        if (!(*again[i] == *profiles[i]))
            __builtin_trap();
    }
    return 0;
}
