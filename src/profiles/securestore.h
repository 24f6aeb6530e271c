#pragma once

#include "profiles/keyprovider.h"

#include <QFuture>
#include <QObject>
#include <QString>

#include <memory>
#include <functional>
#include <optional>

namespace tessaway {

class StoreFiles;

// The application's encrypted key-value store: text keys to text values, kept in one file that
// only the current user can read (mode 0600), encrypted with AES-256-GCM under a key held by a
// KeyProvider (the Secret Service on Linux).
//
// Every operation is asynchronous. The work (key lookup, crypto, file I/O) runs on one worker
// thread of the store, in the order the operations were issued, so the last issued value of a key
// is the one that stays. The returned futures complete on the thread that owns the store: wait
// for them with continuations or a QFutureWatcher, never by blocking that thread.
//
// The file is opened lazily by the first operation. When opening fails (see StoreError::Kind),
// that operation and every later one fail with the same error, and the file is never written.
// Destroying the store waits for the operations already issued.
class SecureStore : public QObject
{
    Q_OBJECT

public:
    // The store in the user's application-data folder with the platform's key provider.
    explicit SecureStore(QObject *parent = nullptr);
    SecureStore(const QString &filePath, std::unique_ptr<KeyProvider> keyProvider,
                QObject *parent = nullptr);
    // As above, making its file-system calls through `files` (see securestore_files.h).
    SecureStore(const QString &filePath, std::unique_ptr<KeyProvider> keyProvider,
                std::unique_ptr<StoreFiles> files, QObject *parent = nullptr);
    ~SecureStore() override;

    // The file the store uses: <application-data folder>/settings.store by default.
    static QString defaultFilePath();
    QString filePath() const;

    // The value of `key`, or none when the key was never written.
    QFuture<std::optional<QString>> read(const QString &key);
    // The value of `key` in UTF-8 (none when never written), handed to `use` on the store's own
    // thread, in turn with the other operations: for values that are costly to turn into what
    // the caller needs, which is then done beside the caller's thread rather than on it. `use`
    // may change the bytes where they lie; they are wiped once it returns. A throw fails the read.
    QFuture<void> readWith(const QString &key, std::function<void(std::optional<QByteArray> &utf8)> use);
    // Sets `key` to `value` and writes the whole store to disk before completing. A write that
    // fails keeps the new value in memory all the same: reads give it, and the next write (of
    // any key) stores it with the rest, since the file holds the whole map. Until then the
    // store has unsaved changes (unsavedReason). A write that fails after the new file is in
    // place (its folder could not be flushed) leaves nothing unsaved.
    QFuture<void> write(const QString &key, const QString &value);
    // The same, with the value made by `makeValue` on the store's own thread, in turn with the
    // other operations (for values that are costly to make). A throw fails the write.
    QFuture<void> write(const QString &key, std::function<QString()> makeValue);
    // Completes once every operation issued before it has finished, whatever their outcome.
    QFuture<void> flush();
    // After the operations issued before it: writes the whole map again when it has unsaved
    // changes (and fails as a write does); completes at once otherwise.
    QFuture<void> saveAgain();

    // Why memory holds changes the file does not: the system's text of the last failed write
    // ("No space left on device"), or the store's own message for a failure that is not a
    // system call's (the keyring's, for instance); "" when every change is in the file. Follows
    // the writes as their futures complete, on the thread that owns the store.
    QString unsavedReason() const { return m_unsavedReason; }
    bool hasUnsavedChanges() const { return !m_unsavedReason.isEmpty(); }

Q_SIGNALS:
    void unsavedChanged();

private:
    struct Worker;
    QFuture<void> saving(std::function<void(Worker &)> job);
    QString m_unsavedReason;
    std::unique_ptr<Worker> m_worker;
};

// Overwrites `bytes` that held plain settings (passwords among them) before they are freed.
void wipe(QByteArray &bytes);

} // namespace tessaway
