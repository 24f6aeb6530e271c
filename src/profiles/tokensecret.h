#pragma once

#include <QString>

#include <optional>

namespace tessaway {

// A profile's stored token secret with the counter the engine reported after an HOTP code:
// when `secret` is an otpauth://hotp address whose "counter" is a number below `counter`, the
// same address with that counter (everything else as it was); otherwise none (a TOTP secret,
// bare base32, or a counter that would go back).
std::optional<QString> withHotpCounter(const QString &secret, quint64 counter);

// The counter of an otpauth://hotp address; none for any other secret.
std::optional<quint64> hotpCounter(const QString &secret);

// What keeps `text` from being a token secret the engine computes codes from, in a few words
// that never quote it; "" when it is one (bare base32, or an otpauth://totp or otpauth://hotp
// address, read by the engine's rules) and for an empty text (which keeps the stored secret).
QString tokenSecretProblem(const QString &text);

} // namespace tessaway
