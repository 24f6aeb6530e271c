// The store file's header and framing: any file content gives the store's own error or, for the
// one well-formed file this harness wrote itself, its value; never a crash, and never an empty
// store read from a file that is not that one.
#include "profiles/error.h"
#include "profiles/keyprovider.h"
#include "profiles/securestore.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QFuture>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <memory>

using namespace tessaway;

namespace {

class FixedKey final : public KeyProvider
{
public:
    std::optional<FileKey> load() override
    {
        FileKey key;
        for (size_t i = 0; i < key.bytes.size(); ++i)
            key.bytes[i] = static_cast<unsigned char>(i * 7 + 1);
        return key;
    }
    void save(const FileKey &) override {}
};

QTemporaryDir *folder = nullptr;

// The store finishes its work through the event loop of the thread that made it.
template<typename T>
QFuture<T> settled(QFuture<T> future)
{
    while (!future.isFinished())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return future;
}
QByteArray wellFormed; // a file the store itself wrote with FixedKey, holding "k" = "v"

std::optional<QString> readFile(const QByteArray &bytes, bool *failed)
{
    const QString path = folder->filePath(QStringLiteral("settings.store"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        __builtin_trap();
    file.close();
    SecureStore store(path, std::make_unique<FixedKey>());
    *failed = false;
    try {
        return settled(store.read(QStringLiteral("k"))).result();
    } catch (const StoreError &) {
        *failed = true;
        return std::nullopt;
    }
}

} // namespace

// The store's default constructor asks for the platform's provider; this harness has only its own.
std::unique_ptr<KeyProvider> tessaway::platformKeyProvider(const QString &, const QString &)
{
    return std::make_unique<FixedKey>();
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    folder = new QTemporaryDir;
    const QString path = folder->filePath(QStringLiteral("seed.store"));
    {
        SecureStore store(path, std::make_unique<FixedKey>());
        settled(store.write(QStringLiteral("k"), QStringLiteral("v"))).waitForFinished();
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        __builtin_trap();
    wellFormed = file.readAll();
    // FUZZ_STORE_WRITE_SEED=<file>: keep a well-formed file for the corpus (the key is fixed, so
    // it stays readable by later runs).
    if (const QString seed = qEnvironmentVariable("FUZZ_STORE_WRITE_SEED"); !seed.isEmpty()) {
        QFile out(seed);
        if (!out.open(QIODevice::WriteOnly) || out.write(wellFormed) != wellFormed.size())
            __builtin_trap();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    bool failed = false;
    const std::optional<QString> value = readFile(bytes, &failed);
    if (!failed && value == QStringLiteral("v")) {
        // Only a file the store wrote with this key reads back; one of the corpus is such a file
        // too (another nonce), so the content is what is checked, not the bytes.
    } else if (bytes == wellFormed) {
        __builtin_trap();
    } else if (!failed) {
        __builtin_trap(); // a changed or truncated file read as if it were fine
    }
    return 0;
}
