// What a client certificate file chosen for a profile must be.
#pragma once

#include <QByteArray>

namespace tessaway {

// Whether the bytes are a PKCS#12 file (".p12", ".pfx"): their ASN.1 structure is one, whatever
// passphrase protects what is inside (nothing is decrypted).
bool isPkcs12File(const QByteArray &bytes);

} // namespace tessaway
