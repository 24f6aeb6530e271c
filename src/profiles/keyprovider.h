#pragma once

#include "profiles/error.h"

#include <QString>
#include <QStringList>

#include <array>
#include <cstddef>
#include <memory>
#include <optional>

namespace tessaway {

// Why the encrypted store cannot be used. Each kind has its own sentence; none of them is ever
// taken for a first start (the store file is left as it is and no new key is made).
class StoreError : public Error
{
public:
    enum class Kind {
        noSecretService,   // no Secret Service provider (or no session bus) to hold the key
        keyringLocked,     // the keyring collection that holds (or would hold) the key is locked
        keyringFailure,    // the keyring answered with another failure, or holds a damaged key
        keyMissing,        // the store file exists but its key is not in the keyring
        corrupt,           // the file fails authentication or is truncated
        unknownFormat,     // the file does not start with our header, or has a newer version
        io,                // reading or writing the file failed
    };

    // `cause`: the system's own words for a failed system call ("No space left on device").
    StoreError(Kind kind, const QString &message, const QString &cause = {})
        : Error(message)
        , m_kind(kind)
        , m_cause(cause)
    {
    }

    Kind kind() const { return m_kind; }
    // The system's text when a system call failed; "" otherwise.
    QString cause() const { return m_cause; }

private:
    Kind m_kind;
    QString m_cause;
};

// The 32-byte AES-256 key of the store file. Wiped when it goes away.
class FileKey
{
public:
    static constexpr std::size_t size = 32;

    FileKey() { bytes.fill(0); }
    FileKey(const FileKey &other) = default;
    FileKey &operator=(const FileKey &other) = default;
    ~FileKey();

    // A fresh key from the system's random source. Throws StoreError on failure.
    static FileKey random();

    std::array<unsigned char, size> bytes;
};

// Where the file key lives: the platform's per-user secret storage (the Secret Service on Linux;
// on Windows the DPAPI-protected blob belongs here). Calls block and run on the store's worker
// thread, never on the UI thread.
class KeyProvider
{
public:
    virtual ~KeyProvider() = default;

    // The stored key, or none when the secret storage is reachable, unlocked and has no key for
    // this store. A locked keyring is asked to unlock (the desktop shows its own prompt, which
    // may take as long as the person needs). Throws StoreError (noSecretService, keyringLocked,
    // keyringFailure); a keyring that stays locked is reported as keyringLocked, never as none.
    virtual std::optional<FileKey> load() = 0;

    // Stores `key` for this store, replacing any earlier one. Throws StoreError as load() does.
    virtual void save(const FileKey &key) = 0;

    // The names of places in the secret storage (keyring collections) that are locked and so
    // might hold the key unseen; empty when there are none or this cannot be known. Asked after
    // load() found no key for an existing file, to tell the user where it may still be.
    virtual QStringList lockedPlaces() { return {}; }
};

// The platform's key provider for one store. The key is named by the application and
// `storeName`, never by where the file is, so a moved or renamed home folder keeps its key.
// `storeFilePath` is only used to find keys saved by earlier versions, which named the key by the
// file's absolute path; such a key is saved under the new name too when it is found.
std::unique_ptr<KeyProvider> platformKeyProvider(const QString &storeFilePath,
                                                 const QString &storeName);
// As above, the store being named by the file's name without its extension ("settings" for
// ".../settings.store").
std::unique_ptr<KeyProvider> platformKeyProvider(const QString &storeFilePath);

} // namespace tessaway
