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

} // namespace tessaway
