#pragma once

#include "profiles/error.h"

#include <QString>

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

    StoreError(Kind kind, const QString &message)
        : Error(message)
        , m_kind(kind)
    {
    }

    Kind kind() const { return m_kind; }

private:
    Kind m_kind;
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
    // this store. Throws StoreError (noSecretService, keyringLocked, keyringFailure); "not found"
    // from a locked keyring is reported as keyringLocked, never as none.
    virtual std::optional<FileKey> load() = 0;

    // Stores `key` for this store, replacing any earlier one. Throws StoreError as load() does.
    virtual void save(const FileKey &key) = 0;
};

// The platform's key provider for the store file at `storeFilePath` (the path names the key, so
// two stores never share one).
std::unique_ptr<KeyProvider> platformKeyProvider(const QString &storeFilePath);

} // namespace tessaway
