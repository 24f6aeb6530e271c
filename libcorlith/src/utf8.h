// Texts that leave the engine (the closing message, the status report, the log) are UTF-8.
// libopenconnect copies raw bytes from the gateway (status lines, reason headers, DNS and domain
// fields) into its messages; these helpers make such text valid before anyone reads it.
#pragma once

#include <string>
#include <string_view>

namespace tessaway::corlith {

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or code points above
// U+10FFFF).
bool isValidUtf8(std::string_view text);

// `text` with every ill-formed sequence replaced by U+FFFD: each maximal subpart of an ill-formed
// sequence becomes one replacement character, as Unicode recommends. Valid text is returned as is.
std::string validUtf8(std::string_view text);

} // namespace tessaway::corlith
