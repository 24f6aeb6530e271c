#pragma once

namespace tessaway {

// Gives the screens' text fields (TwTextField) an accessibility interface of their own, which
// in password mode reads one bullet (U+2022) per character where Qt Quick's reads the typed
// text in clear, and says it is a password edit. In normal mode it reads as Qt Quick's does:
// name, description, text, role, state, geometry and the focus action.
//
// Call once Qt Quick's module is loaded (after the first QML component that imports it is
// compiled) and before any field is created: factories are asked newest first, so this one
// then comes before Qt Quick's.
void installSecretFieldAccessible();

} // namespace tessaway
