// The session's own copies of the user's secrets (password, one-time password, client
// certificate, token secret) are overwritten when it ends, not only freed. Short secrets stay
// inside the session object's own storage (the strings' inline buffers), so the bytes it leaves
// behind can be read back from storage the test owns once the session is destroyed.
#include "session.h"

#include <QtTest>

#include <nlohmann/json.hpp>

#include <cstring>
#include <new>
#include <string>

using namespace tessaway::corlith;

namespace {

// At most 15 bytes each: within the strings' inline buffers.
const char *const kSecrets[] = {"pw-Zq81xKv", "otp-Zq82xKv", "Y2VydFpxODN4", "tok-Zq84xKv"};

bool holds(const unsigned char *storage, size_t size, const char *secret)
{
    const size_t n = std::strlen(secret);
    for (size_t i = 0; i + n <= size; ++i)
        if (std::memcmp(storage + i, secret, n) == 0)
            return true;
    return false;
}

} // namespace

class TestSessionWipe : public QObject {
    Q_OBJECT

private slots:
    void secretsWipedAtTheEnd()
    {
        const std::align_val_t alignment{alignof(Session)};
        auto *storage = static_cast<unsigned char *>(::operator new(sizeof(Session), alignment));
        std::memset(storage, 0, sizeof(Session));
        auto *session = new (storage) Session;
        // A login that ends at once (the certificate is not a PKCS#12 file; nobody listens on
        // the port anyway): the request's secrets are in the session until it is destroyed.
        std::string text = nlohmann::json{{"host", "127.0.0.1:1"},  {"username", "u"},         {"password", kSecrets[0]},
                                          {"secretKey", kSecrets[1]}, {"certificate", kSecrets[2]}, {"tokenSecret", kSecrets[3]}}
                               .dump();
        std::string closing;
        QVERIFY(!session->logIn(text.data(), closing));
        QVERIFY(!closing.empty());
        for (const char *secret : kSecrets)
            QVERIFY2(holds(storage, sizeof(Session), secret), secret); // where the test can see it
        session->~Session();
        QStringList left;
        for (const char *secret : kSecrets)
            if (holds(storage, sizeof(Session), secret))
                left << QString::fromLatin1(secret);
        ::operator delete(storage, alignment);
        QCOMPARE(left, QStringList());
    }
};

QTEST_GUILESS_MAIN(TestSessionWipe)
#include "tst_sessionwipe.moc"
