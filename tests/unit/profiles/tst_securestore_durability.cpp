// The steps that make a store write durable, in their order, on the real files and the real
// keyring: the file-system calls are recorded (and one of them can be made to fail) on their way
// to the system, and each flush is seen to reach the C library. A killed writer
// (tst_securestore_crash) shows that a write is atomic; it cannot show whether anything was
// flushed to the disk, which is what this follows.

#include "profiles/securestore.h"
#include "profiles/securestore_files.h"
#include "support/storetest.h"

#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstring>
#include <map>

#include <dlfcn.h>

using namespace tessaway;
using namespace tessaway::test;

namespace {

// The file descriptor the C library was last asked to flush on this thread, and how often.
thread_local int t_lastFlushed = -1;
thread_local int t_flushes = 0;

using FlushCall = int (*)(int);

int noteFlush(int fd, FlushCall real)
{
    t_lastFlushed = fd;
    ++t_flushes;
    return real(fd);
}

} // namespace

// The store's flushes on their way from its code to the system: noted, then made by the C
// library's own functions (this executable's definitions come before the library's).
extern "C" int fsync(int fd)
{
    static const auto real = reinterpret_cast<FlushCall>(dlsym(RTLD_NEXT, "fsync"));
    return noteFlush(fd, real);
}

extern "C" int fdatasync(int fd)
{
    static const auto real = reinterpret_cast<FlushCall>(dlsym(RTLD_NEXT, "fdatasync"));
    return noteFlush(fd, real);
}

namespace {

// Makes the real calls and records each as "<call> <path relative to the base folder>": the
// temporary file is "temp", the base folder ".". Writes in a row are recorded once.
class RecordingFiles final : public StoreFiles
{
public:
    explicit RecordingFiles(const QString &base) : m_base(QDir(base)) {}

    QStringList steps() const
    {
        QMutexLocker lock(&m_mutex);
        return m_steps;
    }
    void clearSteps()
    {
        QMutexLocker lock(&m_mutex);
        m_steps.clear();
    }
    // The next call recorded as `step` fails with EIO instead of being made.
    void failOnce(const QString &step)
    {
        QMutexLocker lock(&m_mutex);
        m_failAt = step;
    }

    int makeFolder(const QByteArray &path, mode_t mode) override
    {
        if (fails(QStringLiteral("mkdir ") + relative(path)))
            return -1;
        return StoreFiles::makeFolder(path, mode);
    }
    int openFolder(const QByteArray &path) override
    {
        const int fd = StoreFiles::openFolder(path);
        if (fd >= 0) {
            QMutexLocker lock(&m_mutex);
            m_names[fd] = relative(path);
        }
        return fd;
    }
    int makeTempFile(QByteArray &pathTemplate) override
    {
        if (fails(QStringLiteral("create temp")))
            return -1;
        const int fd = StoreFiles::makeTempFile(pathTemplate);
        if (fd >= 0) {
            QMutexLocker lock(&m_mutex);
            m_names[fd] = QStringLiteral("temp");
            m_tempPath = pathTemplate;
        }
        return fd;
    }
    ssize_t write(int fd, const char *data, std::size_t size) override
    {
        if (fails(QStringLiteral("write ") + name(fd)))
            return -1;
        return StoreFiles::write(fd, data, size);
    }
    // The real flush must reach the C library for this very file; when it does not, the step
    // is recorded as such.
    int sync(int fd) override
    {
        const QString step = QStringLiteral("fsync ") + name(fd);
        if (fails(step))
            return -1;
        const int flushes = t_flushes;
        const int result = StoreFiles::sync(fd);
        if (t_flushes == flushes || t_lastFlushed != fd) {
            QMutexLocker lock(&m_mutex);
            m_steps.last() = step + QStringLiteral(" (never reached the system)");
        }
        return result;
    }
    int close(int fd) override
    {
        {
            QMutexLocker lock(&m_mutex);
            m_names.erase(fd);
        }
        return StoreFiles::close(fd);
    }
    int rename(const QByteArray &from, const QByteArray &to) override
    {
        if (fails(QStringLiteral("rename %1 %2").arg(relative(from), relative(to))))
            return -1;
        return StoreFiles::rename(from, to);
    }
    int remove(const QByteArray &path) override
    {
        if (fails(QStringLiteral("remove ") + relative(path)))
            return -1;
        return StoreFiles::remove(path);
    }

private:
    QString relative(const QByteArray &path) const
    {
        if (!m_tempPath.isEmpty() && path == m_tempPath)
            return QStringLiteral("temp");
        const QString rel = m_base.relativeFilePath(QFile::decodeName(path));
        return rel.isEmpty() ? QStringLiteral(".") : rel;
    }
    QString name(int fd) const
    {
        QMutexLocker lock(&m_mutex);
        const auto it = m_names.find(fd);
        return it == m_names.end() ? QStringLiteral("fd%1").arg(fd) : it->second;
    }
    // Records the step; true when it is the one to fail.
    bool fails(const QString &step)
    {
        QMutexLocker lock(&m_mutex);
        const bool fail = step == m_failAt;
        if (fail)
            m_failAt.clear();
        const QString entry = fail ? step + QStringLiteral(" (fails)") : step;
        if (m_steps.isEmpty() || m_steps.last() != entry || !step.startsWith(QLatin1String("write")))
            m_steps << entry;
        if (fail)
            errno = EIO;
        return fail;
    }

    const QDir m_base;
    mutable QMutex m_mutex;
    QStringList m_steps;
    QString m_failAt;
    QByteArray m_tempPath;
    std::map<int, QString> m_names;
};

} // namespace

class TestSecureStoreDurability : public QObject
{
    Q_OBJECT

private slots:
    void stepsOfWrites();
    void failingStep_data();
    void failingStep();

private:
    int m_count = 0;
    // A store with a key of its own in the keyring, recording its calls.
    std::unique_ptr<SecureStore> openRecorded(const QString &base, const QString &path,
                                              RecordingFiles **files)
    {
        auto recorder = std::make_unique<RecordingFiles>(base);
        *files = recorder.get();
        return std::make_unique<SecureStore>(path, platformKeyProvider(path, storeName()),
                                             std::move(recorder));
    }
    std::unique_ptr<SecureStore> openPlain(const QString &path)
    {
        return std::make_unique<SecureStore>(path, platformKeyProvider(path, storeName()));
    }
    QString storeName() const { return QStringLiteral("durability-%1").arg(m_count); }
};

// The first write makes the missing folders, each flushed into its parent before anything is
// written into it; every write then goes through a flushed temporary file renamed over the store
// file, and the rename is flushed into the folder before the write completes.
void TestSecureStoreDurability::stepsOfWrites()
{
    ++m_count;
    QTemporaryDir base;
    const QString path = base.filePath(QStringLiteral("n/a/b/settings.store"));
    RecordingFiles *files = nullptr;
    auto store = openRecorded(base.path(), path, &files);

    await(store->write(QStringLiteral("passcode"), QStringLiteral("1234")));
    QCOMPARE(files->steps(), (QStringList{
                                 QStringLiteral("mkdir n"),
                                 QStringLiteral("fsync ."),
                                 QStringLiteral("mkdir n/a"),
                                 QStringLiteral("fsync n"),
                                 QStringLiteral("mkdir n/a/b"),
                                 QStringLiteral("fsync n/a"),
                                 QStringLiteral("create temp"),
                                 QStringLiteral("write temp"),
                                 QStringLiteral("fsync temp"),
                                 QStringLiteral("rename temp n/a/b/settings.store"),
                                 QStringLiteral("fsync n/a/b"),
                             }));
    for (const QString &folder : {QStringLiteral("n"), QStringLiteral("n/a"), QStringLiteral("n/a/b")})
        QCOMPARE(QFileInfo(base.filePath(folder)).permissions() & 0x0077, QFileDevice::Permissions());

    files->clearSteps();
    await(store->write(QStringLiteral("themeMode"), QStringLiteral("dark")));
    QCOMPARE(files->steps(), (QStringList{
                                 QStringLiteral("create temp"),
                                 QStringLiteral("write temp"),
                                 QStringLiteral("fsync temp"),
                                 QStringLiteral("rename temp n/a/b/settings.store"),
                                 QStringLiteral("fsync n/a/b"),
                             }));
    store.reset();
    auto reopened = openPlain(path);
    QCOMPARE(await(reopened->read(QStringLiteral("passcode"))), QStringLiteral("1234"));
    QCOMPARE(await(reopened->read(QStringLiteral("themeMode"))), QStringLiteral("dark"));
}

void TestSecureStoreDurability::failingStep_data()
{
    QTest::addColumn<QString>("step");
    QTest::addColumn<bool>("landed"); // the new file is in place despite the failure

    QTest::newRow("writing the temporary file") << QStringLiteral("write temp") << false;
    QTest::newRow("flushing the temporary file") << QStringLiteral("fsync temp") << false;
    QTest::newRow("renaming over the store file")
        << QStringLiteral("rename temp store/settings.store") << false;
    QTest::newRow("flushing the folder after the rename") << QStringLiteral("fsync store") << true;
}

// A write that fails at one step is reported as failed; the file holds the old value while the
// old file is in place and the new one once the rename has happened. The store hands out the new
// value either way and, until a write lands, says that it holds a change its file does not
// (with the system's text); the next write, of another key, stores it.
void TestSecureStoreDurability::failingStep()
{
    QFETCH(QString, step);
    QFETCH(bool, landed);

    ++m_count;
    QTemporaryDir base;
    const QString path = base.filePath(QStringLiteral("store/settings.store"));
    RecordingFiles *files = nullptr;
    auto store = openRecorded(base.path(), path, &files);
    await(store->write(QStringLiteral("passcode"), QStringLiteral("old")));

    files->failOnce(step);
    const auto failure = storeFailure(store->write(QStringLiteral("passcode"), QStringLiteral("new")));
    QVERIFY(failure);
    QCOMPARE(failure->kind(), StoreError::Kind::io);
    QVERIFY2(files->steps().contains(step + QStringLiteral(" (fails)")),
             qPrintable(files->steps().join(QLatin1Char('\n'))));

    QCOMPARE(await(openPlain(path)->read(QStringLiteral("passcode"))),
             landed ? QStringLiteral("new") : QStringLiteral("old"));                    // the file
    QCOMPARE(await(store->read(QStringLiteral("passcode"))), QStringLiteral("new")); // the store
    QCOMPARE(store->unsavedReason(), landed ? QString() : QString::fromLocal8Bit(std::strerror(EIO)));
    QCOMPARE(store->hasUnsavedChanges(), !landed);

    await(store->write(QStringLiteral("themeMode"), QStringLiteral("dark")));
    QCOMPARE(store->unsavedReason(), QString());
    store.reset();
    auto reopened = openPlain(path);
    QCOMPARE(await(reopened->read(QStringLiteral("passcode"))), QStringLiteral("new"));
    QCOMPARE(await(reopened->read(QStringLiteral("themeMode"))), QStringLiteral("dark"));
    QCOMPARE(QDir(QFileInfo(path).path()).entryList(QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("settings.store")});
}

QTEST_GUILESS_MAIN(TestSecureStoreDurability)
#include "tst_securestore_durability.moc"
