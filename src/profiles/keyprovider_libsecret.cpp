// Keeps the store's file key in the Secret Service (gnome-keyring, KWallet...) through libsecret.
// One item per store, in the default collection, Base64 text of the 32 key bytes, found by the
// application's name and the store's name. Earlier versions named the item by the store file's
// absolute path; such items are still read, and copied under the new name when found.
//
// libsecret and the GLib libraries it brings (gio, gobject, ...) are not linked: the system's
// libsecret-1.so.0 is opened by its soname the first time a key is read or saved, on the store's
// worker thread, so that the application's start does not map them on the main thread. Only its
// headers are used at build time, for the types; every call goes through the pointers resolved
// from that library (GLib's functions through its dependencies).

// glib before Qt: Qt's "signals" keyword clashes with a member name in the GDBus headers.
#include <libsecret/secret.h>

#include <dlfcn.h>

#include "profiles/keyprovider.h"

#include <QByteArray>
#include <QFileInfo>
#include <QtDebug>

#include <openssl/crypto.h>

#include <cstring>

namespace tessaway {

namespace {

// The functions called, from libsecret and from GLib through it.
#define TESSAWAY_SECRET_FUNCTIONS(F) \
    F(secret_service_get_sync) \
    F(secret_service_search_sync) \
    F(secret_service_store_sync) \
    F(secret_service_unlock_sync) \
    F(secret_service_load_collections_sync) \
    F(secret_service_get_collections) \
    F(secret_collection_for_alias_sync) \
    F(secret_collection_get_locked) \
    F(secret_collection_get_label) \
    F(secret_item_get_locked) \
    F(secret_item_get_secret) \
    F(secret_value_new) \
    F(secret_value_get) \
    F(secret_value_unref) \
    F(g_object_unref) \
    F(g_error_free) \
    F(g_free) \
    F(g_list_append) \
    F(g_list_free) \
    F(g_list_free_full) \
    F(g_hash_table_new) \
    F(g_hash_table_insert) \
    F(g_hash_table_unref) \
    F(g_str_hash) \
    F(g_str_equal)

// libsecret as loaded at run time. `failure` says why it could not be used (empty when it can).
struct SecretLibrary
{
#define TESSAWAY_SECRET_POINTER(name) decltype(&::name) name = nullptr;
    TESSAWAY_SECRET_FUNCTIONS(TESSAWAY_SECRET_POINTER)
#undef TESSAWAY_SECRET_POINTER
    QString failure;
};

constexpr char secretLibraryName[] = "libsecret-1.so.0";

SecretLibrary openSecretLibrary()
{
    SecretLibrary lib;
    // By soname only: the loader's own search (run path, system folders), never a path given
    // from outside. Kept open for the life of the process: GLib's types cannot be unloaded.
    void *handle = dlopen(secretLibraryName, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char *error = dlerror();
        lib.failure = error ? QString::fromLocal8Bit(error) : QStringLiteral("not found");
        return lib;
    }
    QStringList missing;
#define TESSAWAY_SECRET_RESOLVE(name) \
    lib.name = reinterpret_cast<decltype(lib.name)>(dlsym(handle, #name)); \
    if (!lib.name) \
        missing << QStringLiteral(#name);
    TESSAWAY_SECRET_FUNCTIONS(TESSAWAY_SECRET_RESOLVE)
#undef TESSAWAY_SECRET_RESOLVE
    if (!missing.isEmpty())
        lib.failure = QStringLiteral("%1 lacks %2").arg(QLatin1String(secretLibraryName), missing.join(QLatin1String(", ")));
    return lib;
}

// libsecret, opened on the first call (from whichever thread makes it; later calls wait for it).
// Throws noSecretService when it is missing or unusable.
const SecretLibrary &lib()
{
    static const SecretLibrary library = openSecretLibrary();
    if (!library.failure.isEmpty())
        throw StoreError(StoreError::Kind::noSecretService,
                         QStringLiteral("The Secret Service library (%1) could not be loaded, so "
                                        "the key of the encrypted settings cannot be read. "
                                        "Install libsecret (the Debian package libsecret-1-0) and "
                                        "start again. (%2)")
                             .arg(QLatin1String(secretLibraryName), library.failure));
    return library;
}

constexpr char schemaName[] = "com.brannox.demo.StoreKey";
constexpr char applicationName[] = "tessaway";

// The key's name: the application and the store's name.
const SecretSchema *storeKeySchema()
{
    static const SecretSchema schema = {
        schemaName,
        SECRET_SCHEMA_NONE,
        {
            {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"store-name", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &schema;
}

// How earlier versions named the key: the store file's absolute path. Read only.
const SecretSchema *pathKeySchema()
{
    static const SecretSchema schema = {
        schemaName,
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
            lib().g_object_unref(p);
    }
};

struct ErrorHolder
{
    GError *error = nullptr;
    ~ErrorHolder()
    {
        if (error)
            lib().g_error_free(error);
    }
    QString text() const { return error ? QString::fromUtf8(error->message) : QString(); }
};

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

QString labelOf(SecretCollection *collection)
{
    gchar *label = lib().secret_collection_get_label(collection);
    QString text = QString::fromUtf8(label);
    lib().g_free(label);
    return text;
}

class LibsecretKeyProvider final : public KeyProvider
{
public:
    LibsecretKeyProvider(const QString &storeFilePath, const QString &storeName)
        : m_storeName(storeName.toUtf8())
        , m_storePath(QFileInfo(storeFilePath).absoluteFilePath().toUtf8())
    {
    }

    std::optional<FileKey> load() override
    {
        GObjectRef<SecretService> service(connect());
        // Items in a locked collection are unlocked by the search itself (it prompts).
        if (auto key = find(service.p, storeKeySchema(), makeAttributes()))
            return key;
        // Some providers answer a search in a locked collection with "nothing here": only trust
        // "not found" once the collection the key is kept in is open.
        if (unlockDefaultCollection(service.p)) {
            if (auto key = find(service.p, storeKeySchema(), makeAttributes()))
                return key;
        }
        if (auto key = find(service.p, pathKeySchema(), makePathAttributes())) {
            // Saved by an earlier version under the file's path: save it under the key's name as
            // well, so that it is found again wherever the file ends up. The old item stays for
            // those earlier versions. A failure here costs nothing yet: the next start tries again.
            try {
                save(*key);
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
        GObjectRef<SecretService> service(connect());
        unlockDefaultCollection(service.p);

        QByteArray raw(reinterpret_cast<const char *>(key.bytes.data()),
                       static_cast<qsizetype>(key.bytes.size()));
        QByteArray text = raw.toBase64();
        OPENSSL_cleanse(raw.data(), static_cast<size_t>(raw.size()));
        SecretValue *value = lib().secret_value_new(text.constData(), text.size(), "text/plain");
        OPENSSL_cleanse(text.data(), static_cast<size_t>(text.size()));

        GHashTable *attributes = makeAttributes();
        ErrorHolder err;
        const QByteArray label = "Tessaway settings key (" + m_storeName + ")";
        lib().secret_service_store_sync(service.p, storeKeySchema(), attributes,
                                  SECRET_COLLECTION_DEFAULT, label.constData(), value, nullptr,
                                  &err.error);
        lib().g_hash_table_unref(attributes);
        lib().secret_value_unref(value);
        if (err.error)
            throw failure(QStringLiteral("Saving the key of the encrypted settings in the "
                                         "keyring failed: %1").arg(err.text()));
    }

    QStringList lockedPlaces() override
    {
        QStringList names;
        try {
            GObjectRef<SecretService> service(connect());
            ErrorHolder err;
            if (!lib().secret_service_load_collections_sync(service.p, nullptr, &err.error))
                return names;
            GList *collections = lib().secret_service_get_collections(service.p);
            for (GList *l = collections; l; l = l->next) {
                auto *collection = static_cast<SecretCollection *>(l->data);
                if (lib().secret_collection_get_locked(collection))
                    names << labelOf(collection);
            }
            lib().g_list_free_full(collections, lib().g_object_unref);
        } catch (const StoreError &) {
            // Nothing is known about the keyring's collections then.
        }
        return names;
    }

private:
    GHashTable *makeAttributes() const
    {
        GHashTable *attributes = lib().g_hash_table_new(lib().g_str_hash, lib().g_str_equal);
        lib().g_hash_table_insert(attributes, const_cast<char *>("application"),
                            const_cast<char *>(applicationName));
        lib().g_hash_table_insert(attributes, const_cast<char *>("store-name"),
                            const_cast<char *>(m_storeName.constData()));
        return attributes;
    }

    GHashTable *makePathAttributes() const
    {
        GHashTable *attributes = lib().g_hash_table_new(lib().g_str_hash, lib().g_str_equal);
        lib().g_hash_table_insert(attributes, const_cast<char *>("store"),
                            const_cast<char *>(m_storePath.constData()));
        return attributes;
    }

    // The first readable key among the items with `attributes` (takes them). Locked items are
    // asked to unlock; one that stays locked is reported as such unless another item has the key.
    static std::optional<FileKey> find(SecretService *service, const SecretSchema *schema,
                                       GHashTable *attributes)
    {
        ErrorHolder err;
        GList *items = lib().secret_service_search_sync(
            service, schema, attributes,
            static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK
                                           | SECRET_SEARCH_LOAD_SECRETS),
            nullptr, &err.error);
        lib().g_hash_table_unref(attributes);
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
            if (lib().secret_item_get_locked(item)) {
                anyLocked = true;
                continue;
            }
            SecretValue *value = lib().secret_item_get_secret(item);
            if (!value) {
                damaged = true;
                continue;
            }
            found = decode(value);
            lib().secret_value_unref(value);
            if (!found)
                damaged = true;
        }
        lib().g_list_free_full(items, lib().g_object_unref);

        if (found)
            return found;
        if (anyLocked)
            throwStillLocked(QString());
        if (damaged)
            throw StoreError(StoreError::Kind::keyringFailure,
                             QStringLiteral("The keyring holds a damaged key for the encrypted "
                                            "settings (not 32 bytes of Base64)."));
        return std::nullopt;
    }

    static SecretService *connect()
    {
        ErrorHolder err;
        SecretService *service = lib().secret_service_get_sync(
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

    // Makes sure the default collection, where keys are saved, is unlocked: when it is locked the
    // Secret Service is asked to unlock it and shows its prompt. The wait for the prompt has no
    // time limit: the person may take a while to type the password. Returns whether it was
    // locked. Throws keyringLocked when it stays locked.
    static bool unlockDefaultCollection(SecretService *service)
    {
        ErrorHolder err;
        GObjectRef<SecretCollection> collection(lib().secret_collection_for_alias_sync(
            service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err.error));
        if (err.error)
            throw failure(QStringLiteral("Asking the keyring for its default collection failed: "
                                         "%1").arg(err.text()));
        if (!collection.p)
            throw StoreError(StoreError::Kind::keyringFailure,
                             QStringLiteral("The keyring has no default collection to keep the "
                                            "key of the encrypted settings in. Create a default "
                                            "keyring (for example \"Login\") and try again."));
        if (!lib().secret_collection_get_locked(collection.p))
            return false;

        GList *objects = lib().g_list_append(nullptr, collection.p);
        ErrorHolder unlockErr;
        lib().secret_service_unlock_sync(service, objects, nullptr, nullptr, &unlockErr.error);
        lib().g_list_free(objects);
        if (unlockErr.error)
            throw StoreError(StoreError::Kind::keyringLocked,
                             QStringLiteral("The keyring \"%1\" that holds the key of the "
                                            "encrypted settings is locked, and asking to unlock "
                                            "it failed: %2. The settings were left as they are.")
                                 .arg(labelOf(collection.p), unlockErr.text()));
        if (lib().secret_collection_get_locked(collection.p))
            throwStillLocked(labelOf(collection.p));
        return true;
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
        const gchar *data = lib().secret_value_get(value, &length);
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

    const QByteArray m_storeName;
    const QByteArray m_storePath;
};

} // namespace

std::unique_ptr<KeyProvider> platformKeyProvider(const QString &storeFilePath,
                                                 const QString &storeName)
{
    return std::make_unique<LibsecretKeyProvider>(storeFilePath, storeName);
}

std::unique_ptr<KeyProvider> platformKeyProvider(const QString &storeFilePath)
{
    return platformKeyProvider(storeFilePath, QFileInfo(storeFilePath).completeBaseName());
}

} // namespace tessaway
