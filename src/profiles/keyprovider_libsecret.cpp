// Keeps the store's file key in the Secret Service (gnome-keyring, KWallet...) through libsecret.
// One item per store file, in the default collection, Base64 text of the 32 key bytes.

// glib before Qt: Qt's "signals" keyword clashes with a member name in the GDBus headers.
#include <libsecret/secret.h>

#include "profiles/keyprovider.h"

#include <QByteArray>
#include <QFileInfo>

#include <openssl/crypto.h>

#include <cstring>

namespace tessaway {

namespace {

const SecretSchema *storeKeySchema()
{
    static const SecretSchema schema = {
        "com.brannox.demo.StoreKey",
        SECRET_SCHEMA_NONE,
        {
            {"store", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &schema;
}

template <typename T>
struct GObjectRef
{
    T *p = nullptr;
    GObjectRef() = default;
    explicit GObjectRef(T *ptr) : p(ptr) {}
    GObjectRef(const GObjectRef &) = delete;
    GObjectRef &operator=(const GObjectRef &) = delete;
    ~GObjectRef()
    {
        if (p)
            g_object_unref(p);
    }
};

struct ErrorHolder
{
    GError *error = nullptr;
    ~ErrorHolder()
    {
        if (error)
            g_error_free(error);
    }
    QString text() const { return error ? QString::fromUtf8(error->message) : QString(); }
};

[[noreturn]] void throwLocked()
{
    throw StoreError(StoreError::Kind::keyringLocked,
                     QStringLiteral("The keyring that holds the key of the encrypted settings is "
                                    "locked. Unlock it (for example in the desktop's password "
                                    "manager or by logging in again) and try again."));
}

class LibsecretKeyProvider final : public KeyProvider
{
public:
    explicit LibsecretKeyProvider(const QString &storeFilePath)
        : m_storePath(QFileInfo(storeFilePath).absoluteFilePath().toUtf8())
    {
    }

    std::optional<FileKey> load() override
    {
        GObjectRef<SecretService> service(connect());
        GHashTable *attributes = makeAttributes();
        ErrorHolder err;
        GList *items = secret_service_search_sync(
            service.p, storeKeySchema(), attributes,
            static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
            nullptr, &err.error);
        g_hash_table_unref(attributes);
        if (err.error)
            throw failure(QStringLiteral("Looking up the key of the encrypted settings in the "
                                         "keyring failed: %1").arg(err.text()));

        std::optional<FileKey> found;
        bool anyLocked = false;
        bool damaged = false;
        for (GList *l = items; l; l = l->next) {
            auto *item = static_cast<SecretItem *>(l->data);
            if (found)
                continue;
            if (secret_item_get_locked(item)) {
                anyLocked = true;
                continue;
            }
            SecretValue *value = secret_item_get_secret(item);
            if (!value) {
                damaged = true;
                continue;
            }
            found = decode(value);
            secret_value_unref(value);
            if (!found)
                damaged = true;
        }
        g_list_free_full(items, g_object_unref);

        if (found)
            return found;
        if (anyLocked)
            throwLocked();
        if (damaged)
            throw StoreError(StoreError::Kind::keyringFailure,
                             QStringLiteral("The keyring holds a damaged key for the encrypted "
                                            "settings (not 32 bytes of Base64)."));
        // A locked collection answers a search with "nothing here": only trust "not found" when
        // the collection the key is kept in is open.
        requireUnlockedDefaultCollection(service.p);
        return std::nullopt;
    }

    void save(const FileKey &key) override
    {
        GObjectRef<SecretService> service(connect());
        requireUnlockedDefaultCollection(service.p);

        QByteArray raw(reinterpret_cast<const char *>(key.bytes.data()),
                       static_cast<qsizetype>(key.bytes.size()));
        QByteArray text = raw.toBase64();
        OPENSSL_cleanse(raw.data(), static_cast<size_t>(raw.size()));
        SecretValue *value = secret_value_new(text.constData(), text.size(), "text/plain");
        OPENSSL_cleanse(text.data(), static_cast<size_t>(text.size()));

        GHashTable *attributes = makeAttributes();
        ErrorHolder err;
        const QByteArray label = "Tessaway settings key (" + m_storePath + ")";
        secret_service_store_sync(service.p, storeKeySchema(), attributes,
                                  SECRET_COLLECTION_DEFAULT, label.constData(), value, nullptr,
                                  &err.error);
        g_hash_table_unref(attributes);
        secret_value_unref(value);
        if (err.error)
            throw failure(QStringLiteral("Saving the key of the encrypted settings in the "
                                         "keyring failed: %1").arg(err.text()));
    }

private:
    GHashTable *makeAttributes() const
    {
        GHashTable *attributes = g_hash_table_new(g_str_hash, g_str_equal);
        g_hash_table_insert(attributes, const_cast<char *>("store"),
                            const_cast<char *>(m_storePath.constData()));
        return attributes;
    }

    static SecretService *connect()
    {
        ErrorHolder err;
        SecretService *service = secret_service_get_sync(
            static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION), nullptr, &err.error);
        if (!service) {
            // Either no session bus at all or nobody provides org.freedesktop.secrets on it.
            throw StoreError(StoreError::Kind::noSecretService,
                             QStringLiteral("No Secret Service (such as gnome-keyring or KWallet) "
                                            "is running in this session, so the key of the "
                                            "encrypted settings cannot be read. Start one and "
                                            "try again. (%1)").arg(err.text()));
        }
        return service;
    }

    static void requireUnlockedDefaultCollection(SecretService *service)
    {
        ErrorHolder err;
        GObjectRef<SecretCollection> collection(secret_collection_for_alias_sync(
            service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err.error));
        if (err.error)
            throw failure(QStringLiteral("Asking the keyring for its default collection failed: "
                                         "%1").arg(err.text()));
        if (!collection.p)
            throw StoreError(StoreError::Kind::keyringFailure,
                             QStringLiteral("The keyring has no default collection to keep the "
                                            "key of the encrypted settings in. Create a default "
                                            "keyring (for example \"Login\") and try again."));
        if (secret_collection_get_locked(collection.p))
            throwLocked();
    }

    static StoreError failure(const QString &message)
    {
        // Some providers refuse with a "locked" text instead of an error code.
        if (message.contains(QLatin1String("locked"), Qt::CaseInsensitive))
            return StoreError(StoreError::Kind::keyringLocked,
                              message + QStringLiteral(" Unlock the keyring and try again."));
        return StoreError(StoreError::Kind::keyringFailure, message);
    }

    static std::optional<FileKey> decode(SecretValue *value)
    {
        gsize length = 0;
        const gchar *data = secret_value_get(value, &length);
        QByteArray raw = QByteArray::fromBase64(QByteArray::fromRawData(data, static_cast<qsizetype>(length)),
                                                QByteArray::AbortOnBase64DecodingErrors);
        std::optional<FileKey> key;
        if (raw.size() == static_cast<qsizetype>(FileKey::size)) {
            key.emplace();
            std::memcpy(key->bytes.data(), raw.constData(), FileKey::size);
        }
        if (!raw.isEmpty())
            OPENSSL_cleanse(raw.data(), static_cast<size_t>(raw.size()));
        return key;
    }

    QByteArray m_storePath;
};

} // namespace

std::unique_ptr<KeyProvider> platformKeyProvider(const QString &storeFilePath)
{
    return std::make_unique<LibsecretKeyProvider>(storeFilePath);
}

} // namespace tessaway
