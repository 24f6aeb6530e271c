// The encrypted store against a real Secret Service (gnome-keyring on the private session bus),
// real files and its real worker thread.

#include "profiles/securestore.h"
#include "support/storetest.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <QScopeGuard>

#include <numeric>

#include <sys/stat.h>

using namespace tessaway;
using namespace tessaway::test;
using Kind = StoreError::Kind;

namespace {

QString keyringFile()
{
    return QDir::homePath() + QStringLiteral("/.local/share/keyrings/login.keyring");
}

QString sessionScript()
{
    return QFileInfo(QStringLiteral(__FILE__)).absolutePath()
        + QStringLiteral("/../../../scripts/private-session.sh");
}

std::unique_ptr<SecureStore> openStore(const QString &path)
{
    return std::make_unique<SecureStore>(path, platformKeyProvider(path));
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), bytes.size());
}

enum class Damage {
    none,
    noSecretService,
    locked,
    lockedFirstStart,
    keyDeleted,
    byteFlipped,
    truncated,
    truncatedInHeader,
    wrongMagic,
    newerVersion,
};

} // namespace

Q_DECLARE_METATYPE(Damage)
Q_DECLARE_METATYPE(StoreError::Kind)

class TestSecureStore : public QObject
{
    Q_OBJECT

private slots:
    void firstStartMakesKeyOnlyOnWrite();
    void completionsArriveOnOwnerThread();
    void failures_data();
    void failures();
    void interleavedWritesKeepLastIssued();
    void leftoverTempFilesRemovedAtOpen();

private:
    QTemporaryDir m_dir;
    int m_count = 0;
    QString newPath() { return m_dir.filePath(QStringLiteral("s%1/settings.store").arg(++m_count)); }
};

void TestSecureStore::firstStartMakesKeyOnlyOnWrite()
{
    const QString path = newPath();
    const QByteArray keyringBefore = fileBytes(keyringFile());
    {
        auto store = openStore(path);
        QCOMPARE(await(store->read(QStringLiteral("passcode"))), std::nullopt);
    }
    // A read of an empty store neither makes a key nor creates a file.
    QCOMPARE(fileBytes(keyringFile()), keyringBefore);
    QVERIFY(!QFileInfo::exists(path));

    {
        auto store = openStore(path);
        await(store->write(QStringLiteral("passcode"), QStringLiteral("1234")));
        await(store->write(QStringLiteral("themeMode"), QStringLiteral("dark")));
        QCOMPARE(await(store->read(QStringLiteral("passcode"))), QStringLiteral("1234"));
    }
    struct stat st{};
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
    QCOMPARE(st.st_mode & 07777, mode_t(0600));
    QVERIFY(fileBytes(keyringFile()) != keyringBefore);

    auto again = openStore(path);
    QCOMPARE(await(again->read(QStringLiteral("passcode"))), QStringLiteral("1234"));
    QCOMPARE(await(again->read(QStringLiteral("themeMode"))), QStringLiteral("dark"));
    QCOMPARE(await(again->read(QStringLiteral("profiles"))), std::nullopt);
}

void TestSecureStore::completionsArriveOnOwnerThread()
{
    const QString path = newPath();
    auto store = openStore(path);
    QThread *const owner = QThread::currentThread();

    // Continuations without a context run where the future is finished: on the owner thread.
    auto written = store->write(QStringLiteral("k"), QStringLiteral("v")).then([] {
        return QThread::currentThread();
    });
    // The work is queued: nothing can complete before the owner's event loop runs again.
    QVERIFY(!written.isFinished());
    QCOMPARE(await(written), owner);

    auto read = store->read(QStringLiteral("k")).then([](std::optional<QString> v) {
        return std::make_pair(QThread::currentThread(), v.value_or(QString()));
    });
    QCOMPARE(await(read), std::make_pair(owner, QStringLiteral("v")));

    // Failures arrive on the owner thread as well.
    store.reset();
    QVERIFY(QFile::resize(path, 20));
    auto broken = openStore(path);
    auto failed = broken->read(QStringLiteral("k"))
                      .then([](std::optional<QString>) { return static_cast<QThread *>(nullptr); })
                      .onFailed([](const StoreError &) { return QThread::currentThread(); });
    QCOMPARE(await(failed), owner);
}

void TestSecureStore::failures_data()
{
    QTest::addColumn<Damage>("damage");
    QTest::addColumn<Kind>("expected");

    QTest::newRow("no Secret Service") << Damage::noSecretService << Kind::noSecretService;
    QTest::newRow("keyring locked") << Damage::locked << Kind::keyringLocked;
    QTest::newRow("keyring locked, no file yet") << Damage::lockedFirstStart << Kind::keyringLocked;
    QTest::newRow("key deleted, file present") << Damage::keyDeleted << Kind::keyMissing;
    QTest::newRow("one byte flipped") << Damage::byteFlipped << Kind::corrupt;
    QTest::newRow("truncated") << Damage::truncated << Kind::corrupt;
    QTest::newRow("truncated inside the header") << Damage::truncatedInHeader << Kind::corrupt;
    QTest::newRow("wrong magic") << Damage::wrongMagic << Kind::unknownFormat;
    QTest::newRow("newer format version") << Damage::newerVersion << Kind::unknownFormat;
}

// Every failure is reported as itself, for the first operation and every later one, and none of
// them is taken for a first start: the file stays as it was and no key is made.
void TestSecureStore::failures()
{
    QFETCH(Damage, damage);
    QFETCH(Kind, expected);

    const QString path = newPath();
    if (damage != Damage::lockedFirstStart) {
        auto store = openStore(path);
        await(store->write(QStringLiteral("passcode"), QStringLiteral("4711")));
    }

    QByteArray bytes = fileBytes(path);
    switch (damage) {
    case Damage::locked:
    case Damage::lockedFirstStart:
        QCOMPARE(runProbe({QStringLiteral("lock")}), QStringList{QStringLiteral("ok")});
        break;
    case Damage::keyDeleted:
        QCOMPARE(QProcess::execute(QStringLiteral("secret-tool"),
                                   {QStringLiteral("clear"), QStringLiteral("store"), path}),
                 0);
        break;
    case Damage::byteFlipped:
        bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x01);
        writeFile(path, bytes);
        break;
    case Damage::truncated:
        writeFile(path, bytes.left(bytes.size() - 7));
        break;
    case Damage::truncatedInHeader:
        writeFile(path, bytes.left(5));
        break;
    case Damage::wrongMagic:
        bytes[0] = 'X';
        writeFile(path, bytes);
        break;
    case Damage::newerVersion:
        bytes[9] = char(bytes[9] + 1);
        writeFile(path, bytes);
        break;
    case Damage::none:
    case Damage::noSecretService:
        break;
    }
    auto unlockAfterwards = qScopeGuard([damage] {
        if (damage == Damage::locked || damage == Damage::lockedFirstStart)
            runProbe({QStringLiteral("unlock")});
    });

    const QByteArray storeBefore = fileBytes(path);
    const QByteArray keyringBefore = fileBytes(keyringFile());
    const QStringList folderBefore = QDir(QFileInfo(path).absolutePath()).entryList(QDir::Files);

    if (damage == Damage::noSecretService) {
        // Another session, whose bus has no Secret Service and cannot activate one.
        const QStringList lines = runProbe({QStringLiteral("--no-keyring"), QStringLiteral("--"),
                                            probePath(), QStringLiteral("read"), path,
                                            QStringLiteral("passcode")},
                                           sessionScript());
        QCOMPARE(lines.size(), 2);
        const QString prefix = QStringLiteral("error %1 ").arg(int(expected));
        QVERIFY2(lines[0].startsWith(prefix), qPrintable(lines[0]));
        QCOMPARE(lines[1], lines[0]);
        QVERIFY2(lines[0].contains(QLatin1String("Secret Service")), qPrintable(lines[0]));
    } else {
        auto store = openStore(path);
        const auto readFailure = storeFailure(store->read(QStringLiteral("passcode")));
        QVERIFY(readFailure);
        QCOMPARE(readFailure->kind(), expected);
        QVERIFY(!readFailure->message().isEmpty());
        // Opening failed once: later operations, writes included, fail the same way.
        const auto writeFailure = storeFailure(store->write(QStringLiteral("passcode"),
                                                            QStringLiteral("0000")));
        QVERIFY(writeFailure);
        QCOMPARE(writeFailure->kind(), expected);
        QCOMPARE(writeFailure->message(), readFailure->message());
    }

    QCOMPARE(fileBytes(path), storeBefore);
    QCOMPARE(fileBytes(keyringFile()), keyringBefore);
    QCOMPARE(QDir(QFileInfo(path).absolutePath()).entryList(QDir::Files), folderBefore);
}

void TestSecureStore::interleavedWritesKeepLastIssued()
{
    const QString path = newPath();
    const QStringList keys = {QStringLiteral("profiles"), QStringLiteral("themeMode"),
                              QStringLiteral("passcode")};
    auto store = openStore(path);
    QList<int> completed;
    QList<QFuture<void>> writes;
    for (int i = 0; i < 60; ++i) {
        const QString key = keys[i % keys.size()];
        writes << store->write(key, QStringLiteral("%1-%2").arg(key).arg(i)).then([&completed, i] {
            completed << i;
        });
    }
    // Issued after the writes, answered after them: the last issued values.
    auto lastTheme = store->read(QStringLiteral("themeMode"));
    QCOMPARE(await(lastTheme), QStringLiteral("themeMode-58"));
    for (const auto &w : writes)
        await(w);
    QList<int> inOrder(60);
    std::iota(inOrder.begin(), inOrder.end(), 0);
    QCOMPARE(completed, inOrder);

    // Issue more without waiting, then restart at once: every issued write still lands.
    store->write(QStringLiteral("passcode"), QStringLiteral("first"));
    store->write(QStringLiteral("passcode"), QStringLiteral("second"));
    store.reset();
    auto restarted = openStore(path);
    QCOMPARE(await(restarted->read(QStringLiteral("profiles"))), QStringLiteral("profiles-57"));
    QCOMPARE(await(restarted->read(QStringLiteral("themeMode"))), QStringLiteral("themeMode-58"));
    QCOMPARE(await(restarted->read(QStringLiteral("passcode"))), QStringLiteral("second"));
}

void TestSecureStore::leftoverTempFilesRemovedAtOpen()
{
    const QString path = newPath();
    {
        auto store = openStore(path);
        await(store->write(QStringLiteral("passcode"), QStringLiteral("1234")));
    }
    const QString leftover = path + QStringLiteral(".tmp-Ab12Cd");
    const QString unrelated = QFileInfo(path).absolutePath() + QStringLiteral("/other.tmp-Ab12Cd");
    writeFile(leftover, "half a write");
    writeFile(unrelated, "not ours");

    auto store = openStore(path);
    QCOMPARE(await(store->read(QStringLiteral("passcode"))), QStringLiteral("1234"));
    QVERIFY(!QFileInfo::exists(leftover));
    QVERIFY(QFileInfo::exists(unrelated));
    await(store->write(QStringLiteral("passcode"), QStringLiteral("5678")));
    QCOMPARE(QDir(QFileInfo(path).absolutePath()).entryList(QDir::Files),
             (QStringList{QStringLiteral("other.tmp-Ab12Cd"), QStringLiteral("settings.store")}));
}

QTEST_GUILESS_MAIN(TestSecureStore)
#include "tst_securestore.moc"
