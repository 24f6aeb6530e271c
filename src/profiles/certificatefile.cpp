#include "certificatefile.h"

#include <openssl/pkcs12.h>

namespace tessaway {

bool isPkcs12File(const QByteArray &bytes)
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.constData());
    PKCS12 *p12 = d2i_PKCS12(nullptr, &p, long(bytes.size()));
    PKCS12_free(p12);
    return p12 != nullptr;
}

} // namespace tessaway
