// The settings map inside the store file is read by a quick reader of its own, which unescapes
// the texts where they lie and hands anything it does not take to QJsonDocument. Whatever the
// decrypted text, the store must give what QJsonDocument alone gives: the same values, or the
// same error.
#include "profiles/error.h"
#include "profiles/keyprovider.h"
#include "profiles/securestore.h"
#include "support/storetest.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <map>
#include <memory>

using namespace tessaway;

namespace {

FileKey fixedKey()
{
    FileKey key;
    for (size_t i = 0; i < key.bytes.size(); ++i)
        key.bytes[i] = static_cast<unsigned char>(i * 11 + 3);
    return key;
}

class FixedKey final : public KeyProvider
{
public:
    std::optional<FileKey> load() override { return fixedKey(); }
    void save(const FileKey &) override {}
};

// A store file holding `plain`: the header the store writes, a nonce, the text sealed with
// AES-256-GCM under fixedKey() with the header as associated data, and the tag.
QByteArray sealed(const QByteArray &header, const QByteArray &plain)
{
    unsigned char nonce[12];
    RAND_bytes(nonce, sizeof nonce);
    QByteArray body(plain.size(), Qt::Uninitialized);
    unsigned char tag[16];
    const FileKey key = fixedKey();
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    const bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1
        && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, sizeof nonce, nullptr) == 1
        && EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.bytes.data(), nonce) == 1
        && EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char *>(header.constData()),
                             int(header.size())) == 1
        && EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(body.data()), &len,
                             reinterpret_cast<const unsigned char *>(plain.constData()), int(plain.size())) == 1
        && EVP_EncryptFinal_ex(ctx, nullptr, &len) == 1
        && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, sizeof tag, tag) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok)
        qFatal("sealing the test file failed");
    return header + QByteArray(reinterpret_cast<const char *>(nonce), sizeof nonce) + body
        + QByteArray(reinterpret_cast<const char *>(tag), sizeof tag);
}

// What QJsonDocument makes of `plain`: the map, or the phrase of the store's error.
struct Expected {
    std::map<QString, QString> values;
    QString error;
};

Expected byQJsonDocument(const QByteArray &plain)
{
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(plain, &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject())
        return {{}, QStringLiteral("holds content that is not a settings map")};
    Expected expected;
    const QJsonObject object = doc.object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!it.value().isString())
            return {{}, QStringLiteral("holds a setting that is not text")};
        expected.values.emplace(it.key(), it.value().toString());
    }
    return expected;
}

} // namespace

class TestStoreMap : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void readsAsQJsonDocumentDoes_data();
    void readsAsQJsonDocumentDoes();
    void textsComeBackAsWritten();

private:
    QTemporaryDir m_dir;
    QByteArray m_header;
};

void TestStoreMap::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // The header as the store writes it (magic and format version, 10 bytes).
    const QString path = m_dir.filePath(QStringLiteral("seed.store"));
    {
        SecureStore store(path, std::make_unique<FixedKey>());
        test::await(store.write(QStringLiteral("k"), QStringLiteral("v")));
    }
    QFile seed(path);
    QVERIFY(seed.open(QIODevice::ReadOnly));
    m_header = seed.read(10);
    QCOMPARE(m_header.left(8), QByteArray("TSWSTORE"));
}

void TestStoreMap::readsAsQJsonDocumentDoes_data()
{
    QTest::addColumn<QByteArray>("plain");
    // What the store writes itself.
    QTest::newRow("compact") << QByteArray(R"({"a":"x","b":"y"})");
    QTest::newRow("empty map") << QByteArray("{}");
    QTest::newRow("empty text") << QByteArray(R"({"a":""})");
    QTest::newRow("every escape") << QByteArray(R"({"a":"q\"\\\/\b\f\n\r\tz","b\"":"c"})");
    QTest::newRow("unicode escapes and raw UTF-8")
        << QByteArray(R"({"a":"\u00e9\u20AC\ud83d\ude00 )" "\xc3\xa9\xf0\x9f\x98\x80" R"("})");
    QTest::newRow("a list inside a text")
        << QByteArray(R"({"profiles":"[{\"name\":\"a\\\"b\",\"port\":443}]","theme":"dark"})");
    // Valid JSON in shapes the quick reader leaves to QJsonDocument, some after it has already
    // unescaped a text in place.
    QTest::newRow("white space") << QByteArray(" {\n\t\"a\" : \"x\\\"y\" ,\r\n \"b\":\"\" } ");
    QTest::newRow("repeated name after an escape") << QByteArray(R"({"a":"x\"y","a":"z\"w"})");
    QTest::newRow("lone high surrogate") << QByteArray(R"({"a":"x\"","b":"\ud800"})");
    QTest::newRow("lone low surrogate") << QByteArray(R"({"a":"\udc00"})");
    // Not a map of texts.
    QTest::newRow("number after an escaped text") << QByteArray(R"({"a":"x\"y","b":1})");
    QTest::newRow("nested object") << QByteArray(R"({"a":{"b":"c"}})");
    QTest::newRow("array") << QByteArray(R"(["a"])");
    QTest::newRow("truncated after an escape") << QByteArray(R"({"a":"x\"y")");
    QTest::newRow("trailing bytes") << QByteArray(R"({"a":"b"}x)");
    QTest::newRow("raw control character") << QByteArray("{\"a\":\"x\ny\"}");
    QTest::newRow("bad escape") << QByteArray(R"({"a":"\x"})");
    QTest::newRow("short unicode escape") << QByteArray(R"({"a":"\u12"})");
    QTest::newRow("invalid UTF-8") << QByteArray("{\"a\":\"\xff\xfe\"}");
    // Raw UTF-8 at the edges of what a decoder takes.
    QTest::newRow("four-byte UTF-8") << QByteArray("{\"a\":\"x\xf0\x9f\x98\x80\xf4\x8f\xbf\xbfy\"}");
    QTest::newRow("overlong UTF-8") << QByteArray("{\"a\":\"\xc0\xaf\"}");
    QTest::newRow("overlong three-byte UTF-8") << QByteArray("{\"a\":\"\xe0\x80\xaf\"}");
    QTest::newRow("encoded surrogate") << QByteArray("{\"a\":\"\xed\xa0\x80\"}");
    QTest::newRow("beyond U+10FFFF") << QByteArray("{\"a\":\"\xf4\x90\x80\x80\"}");
    QTest::newRow("truncated UTF-8") << QByteArray("{\"a\":\"x\xe2\x82\"}");
    QTest::newRow("continuation byte alone") << QByteArray("{\"a\":\"\x80\"}");
    QTest::newRow("empty") << QByteArray();
    // A long text (a long profile list) keeps the buffer it was read in; the others are copied.
    const QByteArray longText = QByteArray(R"(q\"\\\u00e9 )").repeated(50000); // 300 kB unescaped, escapes throughout
    QTest::newRow("long text first") << QByteArray("{\"p\":\"" + longText + "\",\"a\":\"x\"}");
    QTest::newRow("long text between")
        << QByteArray("{\"a\":\"x\\\"\",\"p\":\"" + longText + "\",\"b\":\"y\"}");
    QTest::newRow("long text last") << QByteArray("{\"a\":\"x\",\"p\":\"" + longText + "\"}");
    QTest::newRow("two long texts")
        << QByteArray("{\"p\":\"" + longText + "\",\"q\":\"" + longText + "zz\"}");
    QTest::newRow("long text's name repeated")
        << QByteArray("{\"p\":\"" + longText + "\",\"p\":\"short\"}");
    QTest::newRow("long text then a fault") << QByteArray("{\"p\":\"" + longText + "\",\"a\":1}");
}

void TestStoreMap::readsAsQJsonDocumentDoes()
{
    QFETCH(QByteArray, plain);
    const Expected expected = byQJsonDocument(plain);
    const QString path = m_dir.filePath(QStringLiteral("%1.store").arg(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-')));
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        const QByteArray bytes = sealed(m_header, plain);
        QCOMPARE(file.write(bytes), bytes.size());
    }
    SecureStore store(path, std::make_unique<FixedKey>());
    QStringList names{QStringLiteral("not there")};
    for (const auto &[name, value] : expected.values)
        names << name;
    for (const QString &name : names) {
        QFuture<std::optional<QString>> read = store.read(name);
        if (!expected.error.isEmpty()) {
            const std::optional<StoreError> failure = test::storeFailure(read);
            QVERIFY2(failure, qPrintable(name));
            QCOMPARE(int(failure->kind()), int(StoreError::Kind::corrupt));
            QVERIFY2(failure->message().contains(expected.error), qPrintable(failure->message()));
            continue;
        }
        const std::optional<QString> value = test::await(read);
        const auto it = expected.values.find(name);
        if (it == expected.values.end())
            QVERIFY2(!value, qPrintable(name));
        else
            QCOMPARE(value.value_or(QStringLiteral("<none>")), it->second);
    }
}

void TestStoreMap::textsComeBackAsWritten()
{
    // What the store writes, a new store on the same file reads back unchanged. QJsonDocument
    // drops a byte order mark at the start of a text; the store keeps it.
    const QString path = m_dir.filePath(QStringLiteral("roundtrip.store"));
    const std::map<QString, QString> written = {
        {QStringLiteral("bom"), QStringLiteral("\uFEFFname")},
        {QStringLiteral("\uFEFF"), QStringLiteral("\uFEFF")},
        {QStringLiteral("escapes"), QStringLiteral("q\"\\/\b\f\n\r\t\u0001\u2028 \u00e9 \U0001F600")},
        {QStringLiteral("empty"), QString()},
        {QStringLiteral("nul"), QString(QChar(0)) + QStringLiteral("x")},
        // Long enough to keep the buffer it is read in.
        {QStringLiteral("long"), QStringLiteral("[{\"name\":\"caf\u00e9 \\\"x\\\"\"},").repeated(20000)},
    };
    {
        SecureStore store(path, std::make_unique<FixedKey>());
        for (const auto &[name, value] : written)
            test::await(store.write(name, value));
    }
    {
        SecureStore store(path, std::make_unique<FixedKey>());
        for (const auto &[name, value] : written)
            QCOMPARE(test::await(store.read(name)).value_or(QStringLiteral("<none>")), value);
        // A write of another setting writes the long one as it was read.
        test::await(store.write(QStringLiteral("other"), QStringLiteral("y")));
    }
    SecureStore store(path, std::make_unique<FixedKey>());
    for (const auto &[name, value] : written)
        QCOMPARE(test::await(store.read(name)).value_or(QStringLiteral("<none>")), value);
    QCOMPARE(test::await(store.read(QStringLiteral("other"))).value_or(QString()), QStringLiteral("y"));
}

QTEST_GUILESS_MAIN(TestStoreMap)
#include "tst_storemap.moc"
