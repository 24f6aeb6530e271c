// The two strict UTF-8 readers (the engine's and the application's) must agree on every input,
// and the engine's repair must always give valid text that leaves valid text alone.
#include "utf8.h"
#include "engine/nativevpnbindings.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const bool engine = tessaway::corlith::isValidUtf8(text);
    if (engine != tessaway::isStrictUtf8(text))
        __builtin_trap();
    const std::string repaired = tessaway::corlith::validUtf8(text);
    if (!tessaway::corlith::isValidUtf8(repaired))
        __builtin_trap();
    if (engine && repaired != text)
        __builtin_trap();
    return 0;
}
