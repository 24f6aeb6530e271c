// Keeps the store's file key in the Secret Service (gnome-keyring, KWallet...), spoken to over
// D-Bus with QtDBus on the session bus the application already holds. One item per store, in the
// default collection, Base64 text of the 32 key bytes, found by the application's name and the
// store's name. Earlier versions named the item by the store file's absolute path; such items are
// still read, and copied under the new name when found.
//
// Items are named as libsecret names them for the schema "com.brannox.demo.StoreKey" (which the
// versions that used libsecret did): the attribute "xdg:schema" holds the schema's name, both
// when saving and when searching, so keys saved by those versions are found, and `secret-tool
// lookup application tessaway store-name NAME` finds ours.
//
// The secret travels encrypted, in a session of the algorithm
// "dh-ietf1024-sha256-aes128-cbc-pkcs7": Diffie-Hellman in the 1024-bit MODP group of RFC 2409,
// HKDF-SHA256 of the shared secret to a 16-byte AES-128-CBC key, PKCS#7 padding, a random IV per
// secret. Our copies of the key, its text and the session's secrets are wiped after use (the
// D-Bus messages' own buffers are QtDBus's and libdbus's). Every call blocks the calling thread
// (the store's worker) with a time limit, except the wait for the person at an unlock prompt,
// which runs a local event loop on that thread.

#include "profiles/keyprovider.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QEventLoop>
#include <QFileInfo>
#include <QMap>
#include <QThread>
#include <QtDebug>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstring>
#include <mutex>

namespace tessaway {

namespace {

const QString serviceName = QStringLiteral("org.freedesktop.secrets");
const QString servicePath = QStringLiteral("/org/freedesktop/secrets");
const QString serviceInterface = QStringLiteral("org.freedesktop.Secret.Service");
const QString collectionInterface = QStringLiteral("org.freedesktop.Secret.Collection");
const QString sessionInterface = QStringLiteral("org.freedesktop.Secret.Session");
const QString promptInterface = QStringLiteral("org.freedesktop.Secret.Prompt");
const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
const QString noObject = QStringLiteral("/");

const QString encryptedAlgorithm = QStringLiteral("dh-ietf1024-sha256-aes128-cbc-pkcs7");
constexpr std::size_t sessionKeySize = 16;
constexpr std::size_t ivSize = 16;

// Every call but the prompt's wait. Generous: the first call may start the service (D-Bus
// activation), and the service may write its keyring file before it answers.
constexpr int callTimeoutMs = 25000;

const QString schemaName = QStringLiteral("com.brannox.demo.StoreKey");
const QString applicationName = QStringLiteral("tessaway");

using Attributes = QMap<QString, QString>;

void registerTypes()
{
    static std::once_flag once;
    std::call_once(once, [] { qDBusRegisterMetaType<Attributes>(); });
}

void wipe(QByteArray &bytes)
{
    if (!bytes.isEmpty())
        OPENSSL_cleanse(bytes.data(), static_cast<size_t>(bytes.size()));
}

// The Secret Service's secret: (session, parameters, value, content type).
struct Secret
{
    QDBusObjectPath session;
    QByteArray parameters;
    QByteArray value;
    QString contentType;

    Secret() = default;
    Secret(const Secret &) = delete;
    Secret &operator=(const Secret &) = delete;
    ~Secret()
    {
        wipe(parameters);
        wipe(value);
    }
};

const QDBusArgument &operator>>(const QDBusArgument &arg, Secret &s)
{
    arg.beginStructure();
    arg >> s.session >> s.parameters >> s.value >> s.contentType;
    arg.endStructure();
    return arg;
}

// A failed call: the D-Bus error's name and text.
struct CallError
{
    QString name;
    QString text;
};

CallError unexpectedAnswer()
{
    return {QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"),
            QStringLiteral("unexpected answer from the Secret Service")};
}

// A keyring that stays locked after it was asked to unlock: the person dismissed the prompt, or
// no prompt could be shown.
[[noreturn]] void throwStillLocked(const QString &keyring)
{
    const QString which = keyring.isEmpty() ? QStringLiteral("The keyring")
                                            : QStringLiteral("The keyring \"%1\"").arg(keyring);
    throw StoreError(StoreError::Kind::keyringLocked,
                     QStringLiteral("%1 that holds the key of the encrypted settings is locked, "
                                    "and it was not unlocked: the unlock prompt was dismissed or "
                                    "could not be shown. The settings were left as they are. "
                                    "Unlock the keyring (for example in the desktop's password "
                                    "manager or by logging in again) and start again.")
                         .arg(which));
}

StoreError failure(const QString &message, const CallError &error)
{
    const QString text = message.arg(error.text);
    // Some providers refuse with a "locked" text instead of an error code.
    if (error.name == QLatin1String("org.freedesktop.Secret.Error.IsLocked")
        || error.text.contains(QLatin1String("locked"), Qt::CaseInsensitive))
        return StoreError(StoreError::Kind::keyringLocked,
                          text + QStringLiteral(" Unlock the keyring and try again."));
    return StoreError(StoreError::Kind::keyringFailure, text);
}

StoreError noService(const QString &why)
{
    return StoreError(StoreError::Kind::noSecretService,
                      QStringLiteral("No Secret Service (such as gnome-keyring or KWallet) is "
                                     "running in this session, so the key of the encrypted "
                                     "settings cannot be read. Start one and try again. (%1)")
                          .arg(why));
}

// The unwrapped value of a D-Bus variant, as a `T`.
template <typename T>
T takeVariant(const QVariant &value)
{
    return qdbus_cast<T>(value.value<QDBusVariant>().variant());
}

// The 1024-bit MODP group of RFC 2409 (group 2), generator 2, and the HKDF of its shared secret.
// One exchange per session; the private exponent and the shared secret are wiped when done.
class DhExchange
{
public:
    DhExchange()
    {
        m_ctx = BN_CTX_secure_new();
        m_prime = BN_get_rfc2409_prime_1024(nullptr);
        m_private = BN_secure_new();
        BIGNUM *generator = BN_new();
        m_public = BN_new();
        // A 256-bit private exponent (its top bit set): more than twice the group's strength
        // (about 80 bits), and a quarter of the work of a full-length one on both exponentiations.
        bool ok = m_ctx && m_prime && m_private && generator && m_public
            && BN_priv_rand(m_private, privateBits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY)
            && BN_set_word(generator, 2);
        if (ok) {
            BN_set_flags(m_private, BN_FLG_CONSTTIME);
            ok = BN_mod_exp_mont_consttime(m_public, generator, m_private, m_prime, m_ctx, nullptr);
        }
        BN_free(generator);
        if (!ok)
            throw StoreError(StoreError::Kind::keyringFailure,
                             QStringLiteral("Making the keys for a session with the keyring "
                                            "failed (OpenSSL)."));
    }
    DhExchange(const DhExchange &) = delete;
    DhExchange &operator=(const DhExchange &) = delete;
    ~DhExchange()
    {
        BN_clear_free(m_private);
        BN_free(m_public);
        BN_free(m_prime);
        BN_CTX_free(m_ctx);
    }

    // Our public value, big-endian.
    QByteArray publicKey() const
    {
        QByteArray bytes(BN_num_bytes(m_public), Qt::Uninitialized);
        BN_bn2bin(m_public, reinterpret_cast<unsigned char *>(bytes.data()));
        return bytes;
    }

    // The session's AES key from the service's public value; false when that value is unusable.
    bool deriveKey(const QByteArray &peerBytes, std::array<unsigned char, sessionKeySize> &key) const
    {
        BIGNUM *peer = BN_bin2bn(reinterpret_cast<const unsigned char *>(peerBytes.constData()),
                                 static_cast<int>(peerBytes.size()), nullptr);
        BIGNUM *limit = BN_dup(m_prime);
        BIGNUM *shared = BN_secure_new();
        // The shared secret is written at the prime's full length, leading zero bytes kept: the
        // service derives its key from the same fixed-length form.
        const int length = BN_num_bytes(m_prime);
        unsigned char *secret = static_cast<unsigned char *>(OPENSSL_secure_malloc(static_cast<size_t>(length)));
        // The peer's value must lie in [2, p - 2].
        bool ok = peer && limit && shared && secret && BN_sub_word(limit, 1)
            && BN_cmp(peer, BN_value_one()) > 0 && BN_cmp(peer, limit) < 0
            && BN_mod_exp_mont_consttime(shared, peer, m_private, m_prime, m_ctx, nullptr)
            && BN_bn2binpad(shared, secret, length) == length;
        if (ok) {
            EVP_PKEY_CTX *kdf = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
            size_t keyLength = key.size();
            // No salt and no info: HKDF then uses a salt of zero bytes and an empty info.
            ok = kdf && EVP_PKEY_derive_init(kdf) > 0
                && EVP_PKEY_CTX_set_hkdf_md(kdf, EVP_sha256()) > 0
                && EVP_PKEY_CTX_set1_hkdf_key(kdf, secret, length) > 0
                && EVP_PKEY_derive(kdf, key.data(), &keyLength) > 0 && keyLength == key.size();
            EVP_PKEY_CTX_free(kdf);
        }
        if (secret)
            OPENSSL_secure_clear_free(secret, static_cast<size_t>(length));
        BN_clear_free(shared);
        BN_free(limit);
        BN_free(peer);
        return ok;
    }

private:
    static constexpr int privateBits = 256;

    BN_CTX *m_ctx = nullptr;
    BIGNUM *m_prime = nullptr;
    BIGNUM *m_private = nullptr;
    BIGNUM *m_public = nullptr;
};

// AES-128-CBC with PKCS#7 padding over `input`; none when it fails (for decryption: a wrong key
// or damaged data).
std::optional<QByteArray> aes128cbc(bool encrypt, const std::array<unsigned char, sessionKeySize> &key,
                                    const QByteArray &iv, const QByteArray &input)
{
    if (iv.size() != static_cast<qsizetype>(ivSize))
        return std::nullopt;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    QByteArray output(input.size() + static_cast<qsizetype>(ivSize), Qt::Uninitialized);
    int written = 0;
    int last = 0;
    const auto *in = reinterpret_cast<const unsigned char *>(input.constData());
    auto *out = reinterpret_cast<unsigned char *>(output.data());
    const auto *ivBytes = reinterpret_cast<const unsigned char *>(iv.constData());
    const bool ok = ctx
        && EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), ivBytes, encrypt ? 1 : 0) == 1
        && EVP_CipherUpdate(ctx, out, &written, in, static_cast<int>(input.size())) == 1
        && EVP_CipherFinal_ex(ctx, out + written, &last) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) {
        wipe(output);
        return std::nullopt;
    }
    output.resize(written + last);
    return output;
}

// The Secret Service on the session bus, through one session (opened on construction, closed on
// destruction). Throws noSecretService when there is no bus or nobody provides the service.
class SecretService
{
public:
    SecretService()
        : m_bus(QDBusConnection::sessionBus())
    {
        registerTypes();
        if (!m_bus.isConnected())
            throw noService(m_bus.lastError().message());
        openSession();
    }
    SecretService(const SecretService &) = delete;
    SecretService &operator=(const SecretService &) = delete;
    ~SecretService()
    {
        OPENSSL_cleanse(m_key.data(), m_key.size());
        closeSession();
    }

    // Calls `method` of `interface` on `path`; the reply's arguments, or the error.
    QList<QVariant> call(const QString &path, const QString &interface, const QString &method,
                         const QList<QVariant> &arguments, CallError *error)
    {
        auto message = QDBusMessage::createMethodCall(serviceName, path, interface, method);
        message.setArguments(arguments);
        const QDBusMessage reply = m_bus.call(message, QDBus::Block, callTimeoutMs);
        if (reply.type() == QDBusMessage::ReplyMessage)
            return reply.arguments();
        *error = {reply.errorName(), reply.errorMessage()};
        if (error->name.isEmpty())
            *error = {QStringLiteral("org.freedesktop.DBus.Error.Failed"),
                      QStringLiteral("no answer from the Secret Service")};
        return {};
    }

    // As above; throws `failure(message, error)` when the call fails or answers fewer than
    // `replies` arguments. `message` has "%1" for the error's text.
    QList<QVariant> callOrThrow(const QString &message, const QString &path,
                                const QString &interface, const QString &method,
                                const QList<QVariant> &arguments, int replies)
    {
        CallError error;
        QList<QVariant> reply = call(path, interface, method, arguments, &error);
        if (!error.name.isEmpty())
            throw failure(message, error);
        if (reply.size() < replies)
            throw failure(message, unexpectedAnswer());
        return reply;
    }

    // The paths of the unlocked and of the locked items with all these attributes.
    std::pair<QList<QDBusObjectPath>, QList<QDBusObjectPath>> search(const Attributes &attributes)
    {
        const QList<QVariant> reply = callOrThrow(
            QStringLiteral("Looking up the key of the encrypted settings in the keyring failed: %1"),
            servicePath, serviceInterface, QStringLiteral("SearchItems"),
            {QVariant::fromValue(attributes)}, 2);
        return {qdbus_cast<QList<QDBusObjectPath>>(reply[0]), qdbus_cast<QList<QDBusObjectPath>>(reply[1])};
    }

    // Asks the service to unlock `objects`; waits for the person at the prompt, if one is needed.
    // Returns false when the prompt was dismissed (or the service went away meanwhile), and when
    // the service refused, which `error` then says.
    bool unlock(const QList<QDBusObjectPath> &objects, CallError *error)
    {
        const QList<QVariant> reply = call(servicePath, serviceInterface, QStringLiteral("Unlock"),
                                           {QVariant::fromValue(objects)}, error);
        if (error->name.isEmpty() && reply.size() < 2)
            *error = unexpectedAnswer();
        if (!error->name.isEmpty())
            return false;
        const QDBusObjectPath prompt = qdbus_cast<QDBusObjectPath>(reply[1]);
        if (prompt.path().isEmpty() || prompt.path() == noObject)
            return true;
        return runPrompt(prompt, error);
    }

    // The secrets of `items` (unlocked ones), decrypted; an item the service gives no readable
    // secret for is left out.
    QMap<QString, QByteArray> secrets(const QList<QDBusObjectPath> &items)
    {
        const QList<QVariant> reply = callOrThrow(
            QStringLiteral("Looking up the key of the encrypted settings in the keyring failed: %1"),
            servicePath, serviceInterface, QStringLiteral("GetSecrets"),
            {QVariant::fromValue(items), QVariant::fromValue(m_session)}, 1);
        QMap<QString, QByteArray> found;
        const QDBusArgument map = reply[0].value<QDBusArgument>();
        if (map.currentType() != QDBusArgument::MapType)
            return found;
        map.beginMap();
        while (!map.atEnd()) {
            QDBusObjectPath path;
            Secret secret;
            map.beginMapEntry();
            map >> path >> secret;
            map.endMapEntry();
            if (auto value = decrypt(secret))
                found.insert(path.path(), std::move(*value));
        }
        map.endMap();
        return found;
    }

    // The collection the alias names; empty when there is none.
    QString alias(const QString &name)
    {
        const QList<QVariant> reply = callOrThrow(
            QStringLiteral("Asking the keyring for its default collection failed: %1"),
            servicePath, serviceInterface, QStringLiteral("ReadAlias"), {name}, 1);
        const QString path = qdbus_cast<QDBusObjectPath>(reply[0]).path();
        return path == noObject ? QString() : path;
    }

    // A collection's properties (Label, Locked...); throws `failure(message, ...)`.
    QVariantMap collectionProperties(const QString &path, const QString &message)
    {
        const QList<QVariant> reply = callOrThrow(message, path, propertiesInterface,
                                                  QStringLiteral("GetAll"), {collectionInterface}, 1);
        return qdbus_cast<QVariantMap>(reply[0]);
    }

    QList<QDBusObjectPath> collections()
    {
        const QList<QVariant> reply = callOrThrow(
            QStringLiteral("Listing the keyring's collections failed: %1"), servicePath,
            propertiesInterface, QStringLiteral("Get"),
            {serviceInterface, QStringLiteral("Collections")}, 1);
        return takeVariant<QList<QDBusObjectPath>>(reply[0]);
    }

    // Saves `value` (text/plain) in the collection at `path` under `attributes`, replacing the
    // item that has the same attributes.
    void createItem(const QString &path, const QString &label, const Attributes &attributes,
                    const QByteArray &value, const QString &message)
    {
        QByteArray parameters;
        QByteArray sealed;
        if (m_encrypted) {
            parameters = QByteArray(static_cast<qsizetype>(ivSize), Qt::Uninitialized);
            if (RAND_bytes(reinterpret_cast<unsigned char *>(parameters.data()), static_cast<int>(ivSize)) != 1)
                throw StoreError(StoreError::Kind::keyringFailure,
                                 message.arg(QStringLiteral("no random bytes for the IV")));
            auto encrypted = aes128cbc(true, m_key, parameters, value);
            if (!encrypted)
                throw StoreError(StoreError::Kind::keyringFailure,
                                 message.arg(QStringLiteral("encrypting the secret failed")));
            sealed = std::move(*encrypted);
        } else {
            sealed = value;
        }
        QDBusArgument secret;
        secret.beginStructure();
        secret << m_session << parameters << sealed << QStringLiteral("text/plain");
        secret.endStructure();
        wipe(sealed);

        const QVariantMap properties{
            {QStringLiteral("org.freedesktop.Secret.Item.Label"), label},
            {QStringLiteral("org.freedesktop.Secret.Item.Attributes"), QVariant::fromValue(attributes)},
        };
        CallError error;
        const QList<QVariant> reply
            = call(path, collectionInterface, QStringLiteral("CreateItem"),
                   {properties, QVariant::fromValue(secret), true}, &error);
        if (!error.name.isEmpty())
            throw failure(message, error);
        // A service may ask to confirm the new item.
        if (reply.size() >= 2) {
            const QDBusObjectPath prompt = qdbus_cast<QDBusObjectPath>(reply[1]);
            if (!prompt.path().isEmpty() && prompt.path() != noObject && !runPrompt(prompt, &error)) {
                if (error.name.isEmpty())
                    error = {QStringLiteral("org.freedesktop.Secret.Error.IsLocked"),
                             QStringLiteral("the keyring's prompt was dismissed")};
                throw failure(message, error);
            }
        }
    }

private:
    void openSession()
    {
        DhExchange dh;
        CallError error;
        QList<QVariant> reply = call(servicePath, serviceInterface, QStringLiteral("OpenSession"),
                                     {encryptedAlgorithm, QVariant::fromValue(QDBusVariant(dh.publicKey()))},
                                     &error);
        if (error.name == QLatin1String("org.freedesktop.DBus.Error.NotSupported")) {
            // A service without the encrypted algorithm (the Secret Service only requires
            // "plain"): the secret then travels as it is over the session bus, which only this
            // user can reach. libsecret falls back the same way.
            error = {};
            reply = call(servicePath, serviceInterface, QStringLiteral("OpenSession"),
                         {QStringLiteral("plain"), QVariant::fromValue(QDBusVariant(QString()))},
                         &error);
            m_encrypted = false;
        } else {
            m_encrypted = true;
        }
        // Either no bus at all or nobody provides org.freedesktop.secrets on it.
        if (!error.name.isEmpty())
            throw noService(error.text);
        if (reply.size() < 2)
            throw noService(QStringLiteral("unexpected answer to OpenSession"));
        m_session = qdbus_cast<QDBusObjectPath>(reply[1]);
        if (m_encrypted) {
            const QByteArray peer = takeVariant<QByteArray>(reply[0]);
            if (!dh.deriveKey(peer, m_key)) {
                closeSession();
                throw StoreError(StoreError::Kind::keyringFailure,
                                 QStringLiteral("The keyring answered with an unusable key for "
                                                "an encrypted session."));
            }
        }
    }

    void closeSession()
    {
        if (m_session.path().isEmpty() || m_session.path() == noObject)
            return;
        // Nothing waits for the answer.
        auto close = QDBusMessage::createMethodCall(serviceName, m_session.path(), sessionInterface,
                                                    QStringLiteral("Close"));
        close.setAutoStartService(false);
        m_bus.send(close);
        m_session = QDBusObjectPath();
    }

    std::optional<QByteArray> decrypt(const Secret &secret) const
    {
        if (!m_encrypted)
            return secret.value;
        return aes128cbc(false, m_key, secret.parameters, secret.value);
    }

    // Shows the prompt and waits, without a time limit, for its Completed signal. False when it
    // was dismissed, or could not be shown (`error` then says why).
    bool runPrompt(const QDBusObjectPath &prompt, CallError *error);

    QDBusConnection m_bus;
    QDBusObjectPath m_session;
    bool m_encrypted = true;
    std::array<unsigned char, sessionKeySize> m_key{};
};

// Receives a prompt's Completed signal on the thread that waits for it.
class PromptWaiter final : public QObject
{
    Q_OBJECT

public:
    bool done = false;
    bool dismissed = true;
    QEventLoop loop;

public slots:
    void completed(bool wasDismissed, const QDBusVariant &)
    {
        finish(wasDismissed);
    }
    void finish(bool wasDismissed = true)
    {
        if (done)
            return;
        done = true;
        dismissed = wasDismissed;
        loop.quit();
    }
};

bool SecretService::runPrompt(const QDBusObjectPath &prompt, CallError *error)
{
    // The signal is queued to this thread and handled by the event loop below: any QThread runs
    // one (the store's worker is a QThreadPool thread), given the application object that
    // QtDBus needs anyway.
    if (!QCoreApplication::instance()) {
        *error = {QStringLiteral("org.freedesktop.DBus.Error.Failed"),
                  QStringLiteral("no application object to wait for the keyring's prompt")};
        return false;
    }
    PromptWaiter waiter;
    const QString completed = QStringLiteral("Completed");
    const char *const slot = SLOT(completed(bool, QDBusVariant));
    if (!m_bus.connect(serviceName, prompt.path(), promptInterface, completed, &waiter, slot)) {
        *error = {QStringLiteral("org.freedesktop.DBus.Error.Failed"),
                  QStringLiteral("cannot wait for the keyring's prompt: %1")
                      .arg(m_bus.lastError().message())};
        return false;
    }
    // The service gone while the prompt is up: nothing will complete it.
    QDBusServiceWatcher watcher(serviceName, m_bus, QDBusServiceWatcher::WatchForUnregistration);
    QObject::connect(&watcher, &QDBusServiceWatcher::serviceUnregistered, &waiter,
                     [&waiter] { waiter.finish(true); });

    // No parent window to name: an empty window id.
    call(prompt.path(), promptInterface, QStringLiteral("Prompt"), {QString()}, error);
    // As long as the person takes.
    if (error->name.isEmpty() && !waiter.done)
        waiter.loop.exec();
    m_bus.disconnect(serviceName, prompt.path(), promptInterface, completed, &waiter, slot);
    return error->name.isEmpty() && !waiter.dismissed;
}

class SecretServiceKeyProvider final : public KeyProvider
{
public:
    SecretServiceKeyProvider(const QString &storeFilePath, const QString &storeName)
        : m_storeName(storeName)
        , m_storePath(QFileInfo(storeFilePath).absoluteFilePath())
    {
    }

    std::optional<FileKey> load() override
    {
        SecretService service;
        // Items in a locked collection are unlocked by the search itself (it prompts).
        if (auto key = find(service, keyAttributes()))
            return key;
        // Some providers answer a search in a locked collection with "nothing here": only trust
        // "not found" once the collection the key is kept in is open.
        if (unlockDefaultCollection(service)) {
            if (auto key = find(service, keyAttributes()))
                return key;
        }
        if (auto key = find(service, pathAttributes())) {
            // Saved by an earlier version under the file's path: save it under the key's name as
            // well, so that it is found again wherever the file ends up. The old item stays for
            // those earlier versions. A failure here costs nothing yet: the next start tries again.
            try {
                save(service, *key);
            } catch (const StoreError &error) {
                qWarning("Copying the settings key to its new name in the keyring failed: %s",
                         error.what());
            }
            return key;
        }
        return std::nullopt;
    }

    void save(const FileKey &key) override
    {
        SecretService service;
        save(service, key);
    }

    QStringList lockedPlaces() override
    {
        QStringList names;
        try {
            SecretService service;
            for (const QDBusObjectPath &path : service.collections()) {
                const QVariantMap properties = service.collectionProperties(
                    path.path(), QStringLiteral("Reading a keyring collection failed: %1"));
                if (properties.value(QStringLiteral("Locked")).toBool())
                    names << properties.value(QStringLiteral("Label")).toString();
            }
        } catch (const StoreError &) {
            // Nothing is known about the keyring's collections then.
        }
        return names;
    }

private:
    // The key's name: the application and the store's name.
    Attributes keyAttributes() const
    {
        return {{QStringLiteral("xdg:schema"), schemaName},
                {QStringLiteral("application"), applicationName},
                {QStringLiteral("store-name"), m_storeName}};
    }

    // How earlier versions named the key: the store file's absolute path. Read only.
    Attributes pathAttributes() const
    {
        return {{QStringLiteral("xdg:schema"), schemaName}, {QStringLiteral("store"), m_storePath}};
    }

    void save(SecretService &service, const FileKey &key)
    {
        const QString collection = unlockDefaultCollection(service, nullptr);

        QByteArray raw(reinterpret_cast<const char *>(key.bytes.data()),
                       static_cast<qsizetype>(key.bytes.size()));
        QByteArray text = raw.toBase64();
        wipe(raw);
        try {
            service.createItem(collection,
                               QStringLiteral("Tessaway settings key (%1)").arg(m_storeName),
                               keyAttributes(), text,
                               QStringLiteral("Saving the key of the encrypted settings in the "
                                              "keyring failed: %1"));
        } catch (...) {
            wipe(text);
            throw;
        }
        wipe(text);
    }

    // The first readable key among the items with `attributes`. Locked items are asked to
    // unlock; one that stays locked is reported as such unless another item has the key.
    static std::optional<FileKey> find(SecretService &service, const Attributes &attributes)
    {
        auto [unlocked, locked] = service.search(attributes);
        if (!locked.isEmpty()) {
            CallError error;
            const bool opened = service.unlock(locked, &error);
            if (!error.name.isEmpty())
                throw failure(QStringLiteral("Looking up the key of the encrypted settings in the "
                                             "keyring failed: %1"), error);
            if (opened) {
                // What is unlocked now, in the order the service listed the items.
                const auto after = service.search(attributes);
                unlocked = after.first;
                locked = after.second;
            }
        }
        QList<QDBusObjectPath> items = unlocked;
        std::optional<FileKey> found;
        bool damaged = false;
        if (!items.isEmpty()) {
            QMap<QString, QByteArray> values = service.secrets(items);
            for (const QDBusObjectPath &item : items) {
                auto value = values.find(item.path());
                if (value == values.end()) {
                    damaged = true;
                    continue;
                }
                found = decode(*value);
                if (found)
                    break;
                damaged = true;
            }
            for (QByteArray &value : values)
                wipe(value);
        }
        if (found)
            return found;
        if (!locked.isEmpty())
            throwStillLocked(QString());
        if (damaged)
            throw StoreError(StoreError::Kind::keyringFailure,
                             QStringLiteral("The keyring holds a damaged key for the encrypted "
                                            "settings (not 32 bytes of Base64)."));
        return std::nullopt;
    }

    // Makes sure the default collection, where keys are saved, is unlocked: when it is locked the
    // Secret Service is asked to unlock it and shows its prompt. The wait for the prompt has no
    // time limit: the person may take a while to type the password. Returns the collection's
    // path; `wasLocked` says whether it was locked. Throws keyringLocked when it stays locked.
    static QString unlockDefaultCollection(SecretService &service, bool *wasLocked)
    {
        const QString collection = service.alias(QStringLiteral("default"));
        if (collection.isEmpty())
            throw StoreError(StoreError::Kind::keyringFailure,
                             QStringLiteral("The keyring has no default collection to keep the "
                                            "key of the encrypted settings in. Create a default "
                                            "keyring (for example \"Login\") and try again."));
        const QString readFailed =
            QStringLiteral("Asking the keyring for its default collection failed: %1");
        QVariantMap properties = service.collectionProperties(collection, readFailed);
        if (wasLocked)
            *wasLocked = false;
        if (!properties.value(QStringLiteral("Locked")).toBool())
            return collection;
        if (wasLocked)
            *wasLocked = true;

        const QString label = properties.value(QStringLiteral("Label")).toString();
        CallError error;
        const bool opened = service.unlock({QDBusObjectPath(collection)}, &error);
        if (!error.name.isEmpty())
            throw StoreError(StoreError::Kind::keyringLocked,
                             QStringLiteral("The keyring \"%1\" that holds the key of the "
                                            "encrypted settings is locked, and asking to unlock "
                                            "it failed: %2. The settings were left as they are.")
                                 .arg(label, error.text));
        if (!opened || service.collectionProperties(collection, readFailed)
                           .value(QStringLiteral("Locked")).toBool())
            throwStillLocked(label);
        return collection;
    }

    static bool unlockDefaultCollection(SecretService &service)
    {
        bool wasLocked = false;
        unlockDefaultCollection(service, &wasLocked);
        return wasLocked;
    }

    static std::optional<FileKey> decode(const QByteArray &text)
    {
        QByteArray raw = QByteArray::fromBase64(text, QByteArray::AbortOnBase64DecodingErrors);
        std::optional<FileKey> key;
        if (raw.size() == static_cast<qsizetype>(FileKey::size)) {
            key.emplace();
            std::memcpy(key->bytes.data(), raw.constData(), FileKey::size);
        }
        wipe(raw);
        return key;
    }

    const QString m_storeName;
    const QString m_storePath;
};

} // namespace

std::unique_ptr<KeyProvider> platformKeyProvider(const QString &storeFilePath,
                                                 const QString &storeName)
{
    return std::make_unique<SecretServiceKeyProvider>(storeFilePath, storeName);
}

std::unique_ptr<KeyProvider> platformKeyProvider(const QString &storeFilePath)
{
    return platformKeyProvider(storeFilePath, QFileInfo(storeFilePath).completeBaseName());
}

} // namespace tessaway

#include "keyprovider_secretservice.moc"
