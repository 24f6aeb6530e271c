// The encrypted store against a real Secret Service (gnome-keyring on the private session bus),
// real files and its real worker thread.

#include "profiles/securestore.h"
#include "support/storetest.h"

#include <QDir>
#include <QDirIterator>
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
    return QStringLiteral(TESSAWAY_SCRIPTS_DIR "/private-session.sh");
}

// Every store of these tests has a key of its own: it is named by the store's folder ("s3").
QString storeName(const QString &path)
{
    return QFileInfo(path).dir().dirName();
}

std::unique_ptr<SecureStore> openStore(const QString &path)
{
    return std::make_unique<SecureStore>(path, platformKeyProvider(path, storeName(path)));
}

// The key text the keyring holds for the store named `name`, as secret-tool finds it.
QByteArray keyText(const QStringList &attributes)
{
    QProcess lookup;
    lookup.start(QStringLiteral("secret-tool"), QStringList{QStringLiteral("lookup")} + attributes);
    lookup.waitForFinished();
    return lookup.readAllStandardOutput().trimmed();
}

QStringList keyName(const QString &name)
{
    return {QStringLiteral("application"), QStringLiteral("tessaway"),
            QStringLiteral("store-name"), name};
}

// The key's name with the schema the store saves it under (secret-tool adds none of its own).
QStringList schemaKeyName(const QString &name)
{
    return QStringList{QStringLiteral("xdg:schema"), QStringLiteral("com.brannox.demo.StoreKey")}
        + keyName(name);
}

// Saves `text` as the key under `attributes`, as secret-tool does; its exit code.
int saveKeyText(const QStringList &attributes, const QByteArray &text)
{
    QProcess save;
    save.start(QStringLiteral("secret-tool"),
               QStringList{QStringLiteral("store"), QStringLiteral("--label=Tessaway settings key")}
                   + attributes);
    if (!save.waitForStarted())
        return -1;
    save.write(text);
    save.closeWriteChannel();
    return save.waitForFinished() && save.exitStatus() == QProcess::NormalExit ? save.exitCode() : -1;
}

// How versions before the key's name was independent of the file's place named it.
QStringList pathKeyName(const QString &path)
{
    return {QStringLiteral("xdg:schema"), QStringLiteral("com.brannox.demo.StoreKey"),
            QStringLiteral("store"), path};
}

// Leaves the keyring's unlock prompt no display to appear on, as in a session without a
// desktop: the prompt is dismissed at once. gcr's prompter is started by the bus, with the bus's
// environment, which may come from a desktop session.
void noDisplayForPrompts()
{
    QCOMPARE(runProbe({QStringLiteral("prompt-display"), QString()}),
             QStringList{QStringLiteral("ok")});
}

// A key provider that has no key and reports the given locked places.
class NoKeyProvider final : public KeyProvider
{
public:
    explicit NoKeyProvider(QStringList locked) : m_locked(std::move(locked)) {}
    std::optional<FileKey> load() override { return std::nullopt; }
    void save(const FileKey &) override { throw StoreError(StoreError::Kind::io, QStringLiteral("not here")); }
    QStringList lockedPlaces() override { return m_locked; }

private:
    QStringList m_locked;
};

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), bytes.size());
}

enum class Damage {
    none,
    noSessionBus,
    noSecretService,
    noDefaultCollection,
    locked,
    lockedFirstStart,
    keyDeleted,
    keyNotBase64,
    keyWrongLength,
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
    void initTestCase();
    void firstStartMakesKeyOnlyOnWrite();
    void completionsArriveOnOwnerThread();
    void failures_data();
    void failures();
    void keyMissingSaysWhereTheKeyMayBe_data();
    void keyMissingSaysWhereTheKeyMayBe();
    void keyFoundAfterHomeFolderRenamed();
    void lockedPlacesAreTheLockedCollections();
    void keyNamedByFilePathIsFoundAndCopied();
    void keyNamedAsLibsecretNamesIt_data();
    void keyNamedAsLibsecretNamesIt();
    void manySessionsInARow();
    void interleavedWritesKeepLastIssued();
    void leftoverTempFilesRemovedAtOpen();

private:
    QTemporaryDir m_dir;
    int m_count = 0;
    QString newPath() { return m_dir.filePath(QStringLiteral("s%1/settings.store").arg(++m_count)); }
};

void TestSecureStore::initTestCase()
{
    noDisplayForPrompts();
}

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
    QTest::addColumn<QString>("message"); // the whole message ("%1": the file's path); "": any

    // A missing key may come back (from a backup): keep the file. A damaged one will not.
    const QString missing = QStringLiteral(
        "The key of the encrypted settings file %1 was not found in the keyring, so the settings "
        "cannot be read. The file was left as it is; keep it: it can be read again once the key "
        "is back in the keyring (for example from a backup of the keyring). To start with empty "
        "settings meanwhile, move the file to another folder.");
    const QString damaged = QStringLiteral(
        "The keyring holds a damaged key for the encrypted settings (not 32 bytes of Base64).");
    const QString any;

    QTest::newRow("no session bus") << Damage::noSessionBus << Kind::noSecretService << any;
    QTest::newRow("no Secret Service") << Damage::noSecretService << Kind::noSecretService << any;
    QTest::newRow("no default collection") << Damage::noDefaultCollection << Kind::keyringFailure
        << QStringLiteral("The keyring has no default collection to keep the key of the encrypted "
                          "settings in. Create a default keyring (for example \"Login\") and try again.");
    QTest::newRow("keyring locked") << Damage::locked << Kind::keyringLocked << any;
    QTest::newRow("keyring locked, no file yet") << Damage::lockedFirstStart << Kind::keyringLocked << any;
    QTest::newRow("key deleted, file present") << Damage::keyDeleted << Kind::keyMissing << missing;
    QTest::newRow("key damaged: not Base64") << Damage::keyNotBase64 << Kind::keyringFailure << damaged;
    QTest::newRow("key damaged: 16 bytes") << Damage::keyWrongLength << Kind::keyringFailure << damaged;
    QTest::newRow("one byte flipped") << Damage::byteFlipped << Kind::corrupt << any;
    QTest::newRow("truncated") << Damage::truncated << Kind::corrupt << any;
    QTest::newRow("truncated inside the header") << Damage::truncatedInHeader << Kind::corrupt << any;
    QTest::newRow("wrong magic") << Damage::wrongMagic << Kind::unknownFormat << any;
    QTest::newRow("newer format version") << Damage::newerVersion << Kind::unknownFormat << any;
}

// Every failure is reported as itself, for the first operation and every later one, and none of
// them is taken for a first start: the file stays as it was and no key is made.
void TestSecureStore::failures()
{
    QFETCH(Damage, damage);
    QFETCH(Kind, expected);
    QFETCH(QString, message);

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
                                   QStringList{QStringLiteral("clear")} + keyName(storeName(path))),
                 0);
        break;
    case Damage::keyNotBase64:
    case Damage::keyWrongLength:
        // The key's item holds something else than the key.
        QCOMPARE(saveKeyText(schemaKeyName(storeName(path)),
                             damage == Damage::keyNotBase64 ? QByteArray("not-a-key!")
                                                            : QByteArray(16, '\x5a').toBase64()),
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
    case Damage::noSessionBus:
    case Damage::noSecretService:
    case Damage::noDefaultCollection:
        break;
    }
    auto unlockAfterwards = qScopeGuard([damage] {
        if (damage == Damage::locked || damage == Damage::lockedFirstStart)
            runProbe({QStringLiteral("unlock")});
    });

    const QByteArray storeBefore = fileBytes(path);
    const QByteArray keyringBefore = fileBytes(keyringFile());
    const QStringList folderBefore = QDir(QFileInfo(path).absolutePath()).entryList(QDir::Files);

    if (damage == Damage::noSessionBus || damage == Damage::noSecretService
        || damage == Damage::noDefaultCollection) {
        // The probe's read and write, then the locked places it is told of (none it can know).
        const QStringList read = {QStringLiteral("sh"), QStringLiteral("-c"),
                                  QStringLiteral("'%1' read '%2' passcode && '%1' places").arg(probePath(), path)};
        QStringList lines;
        if (damage == Damage::noSessionBus) {
            // A bus address that leads nowhere (and no X display to find another one on).
            lines = runProbe(QStringList{QStringLiteral("-u"), QStringLiteral("DISPLAY"),
                                         QStringLiteral("DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus")}
                                 + read,
                             QStringLiteral("env"));
        } else {
            // Another session, whose bus has no Secret Service and cannot activate one, or whose
            // keyring has no collection of its own.
            const QString session = damage == Damage::noSecretService ? QStringLiteral("--no-keyring")
                                                                      : QStringLiteral("--no-login");
            lines = runProbe(QStringList{session, QStringLiteral("--")} + read, sessionScript());
        }
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines.takeLast(), QStringLiteral("places"));
        QCOMPARE(lines.size(), 2);
        const QString prefix = QStringLiteral("error %1 ").arg(int(expected));
        QVERIFY2(lines[0].startsWith(prefix), qPrintable(lines[0]));
        QCOMPARE(lines[1], lines[0]);
        if (expected == Kind::noSecretService)
            QVERIFY2(lines[0].contains(QLatin1String("Secret Service")), qPrintable(lines[0]));
        if (!message.isEmpty())
            QCOMPARE(lines[0], prefix + message.arg(path));
    } else {
        auto store = openStore(path);
        const auto readFailure = storeFailure(store->read(QStringLiteral("passcode")));
        QVERIFY(readFailure);
        QCOMPARE(readFailure->kind(), expected);
        QVERIFY(!readFailure->message().isEmpty());
        if (!message.isEmpty())
            QCOMPARE(readFailure->message(), message.arg(path));
        // Opening failed once: later operations, writes included, fail the same way.
        const auto writeFailure = storeFailure(store->write(QStringLiteral("passcode"),
                                                            QStringLiteral("0000")));
        QVERIFY(writeFailure);
        QCOMPARE(writeFailure->kind(), expected);
        QCOMPARE(writeFailure->message(), readFailure->message());
        // The keyring was asked to unlock; with no display for its prompt it stays locked. The
        // file is readable once it is unlocked: nothing suggests moving it away.
        if (expected == Kind::keyringLocked) {
            QVERIFY2(readFailure->message().contains(QLatin1String("was not unlocked")),
                     qPrintable(readFailure->message()));
            QVERIFY2(!readFailure->message().contains(QLatin1String("move")),
                     qPrintable(readFailure->message()));
        }
    }

    QCOMPARE(fileBytes(path), storeBefore);
    QCOMPARE(fileBytes(keyringFile()), keyringBefore);
    QCOMPARE(QDir(QFileInfo(path).absolutePath()).entryList(QDir::Files), folderBefore);
}

void TestSecureStore::keyMissingSaysWhereTheKeyMayBe_data()
{
    QTest::addColumn<QStringList>("locked");
    QTest::addColumn<QStringList>("says");
    QTest::addColumn<QStringList>("neverSays");

    QTest::newRow("other keyrings locked")
        << QStringList{QStringLiteral("Work"), QStringLiteral("Old login")}
        << QStringList{QStringLiteral("Work, Old login"), QStringLiteral("unlock them"),
                       QStringLiteral("left as it is")}
        << QStringList{QStringLiteral("move"), QStringLiteral("empty settings")};
    QTest::newRow("nothing locked")
        << QStringList{}
        << QStringList{QStringLiteral("left as it is"), QStringLiteral("keep it"),
                       QStringLiteral("backup")}
        << QStringList{QStringLiteral("locked"), QStringLiteral("delete"), QStringLiteral("remove")};
}

void TestSecureStore::keyMissingSaysWhereTheKeyMayBe()
{
    QFETCH(QStringList, locked);
    QFETCH(QStringList, says);
    QFETCH(QStringList, neverSays);

    const QString path = newPath();
    {
        auto store = openStore(path);
        await(store->write(QStringLiteral("passcode"), QStringLiteral("4711")));
    }
    const QByteArray before = fileBytes(path);
    SecureStore store(path, std::make_unique<NoKeyProvider>(locked));
    const auto failure = storeFailure(store.read(QStringLiteral("passcode")));
    QVERIFY(failure);
    QCOMPARE(failure->kind(), Kind::keyMissing);
    for (const QString &text : says)
        QVERIFY2(failure->message().contains(text), qPrintable(failure->message()));
    for (const QString &text : neverSays)
        QVERIFY2(!failure->message().contains(text, Qt::CaseInsensitive),
                 qPrintable(failure->message()));
    QCOMPARE(fileBytes(path), before);
}

// The application's own store (default place and key name) in a home folder that is renamed
// between two runs: the second run reads what the first wrote.
void TestSecureStore::keyFoundAfterHomeFolderRenamed()
{
    const QString before = m_dir.filePath(QStringLiteral("home-before"));
    const QString after = m_dir.filePath(QStringLiteral("home-after"));
    QVERIFY(QDir().mkpath(before));
    const auto runInHome = [](const QString &home) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home);
        env.remove(QStringLiteral("XDG_DATA_HOME"));
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p.start(probePath(), {QStringLiteral("read"), QStringLiteral("-"), QStringLiteral("passcode")});
        p.waitForFinished(30000);
        return QString::fromUtf8(p.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    };
    // The probe reads "passcode", then writes it.
    QCOMPARE(runInHome(before), (QStringList{QStringLiteral("none"), QStringLiteral("ok")}));
    QVERIFY(QDir().rename(before, after));
    QCOMPARE(runInHome(after),
             (QStringList{QStringLiteral("value written by the probe"), QStringLiteral("ok")}));
    QDirIterator stores(after, {QStringLiteral("settings.store")}, QDir::Files | QDir::Hidden,
                        QDirIterator::Subdirectories);
    QVERIFY(stores.hasNext());
    QVERIFY2(stores.next().startsWith(after + QStringLiteral("/.local/share/")),
             qPrintable(stores.filePath()));
}

// The keyring's locked collections, by their labels, as the service lists them.
void TestSecureStore::lockedPlacesAreTheLockedCollections()
{
    auto provider = platformKeyProvider(newPath(), QStringLiteral("places"));
    QCOMPARE(provider->lockedPlaces(), QStringList());
    QCOMPARE(runProbe({QStringLiteral("lock")}), QStringList{QStringLiteral("ok")});
    auto unlockAfterwards = qScopeGuard([] { runProbe({QStringLiteral("unlock")}); });
    QCOMPARE(provider->lockedPlaces(), QStringList{QStringLiteral("Login")});
}

// A key saved by earlier versions, named by the file's absolute path, opens the store and is
// copied under the key's own name, so that the store still opens after the file has moved.
void TestSecureStore::keyNamedByFilePathIsFoundAndCopied()
{
    const QString path = newPath();
    const QString name = storeName(path);
    {
        auto store = openStore(path);
        await(store->write(QStringLiteral("passcode"), QStringLiteral("4711")));
    }
    // Turn the key into one saved the old way.
    const QByteArray key = keyText(keyName(name));
    QCOMPARE(QByteArray::fromBase64(key).size(), 32);
    QCOMPARE(QProcess::execute(QStringLiteral("secret-tool"),
                               QStringList{QStringLiteral("clear")} + keyName(name)),
             0);
    QCOMPARE(saveKeyText(pathKeyName(path), key), 0);
    QCOMPARE(keyText(keyName(name)), QByteArray());
    QCOMPARE(keyText(pathKeyName(path)), key);

    {
        auto store = openStore(path);
        QCOMPARE(await(store->read(QStringLiteral("passcode"))), QStringLiteral("4711"));
    }
    QCOMPARE(keyText(keyName(name)), key);
    // The old entry stays for the versions that look for it.
    QCOMPARE(keyText(pathKeyName(path)), key);

    const QString moved = m_dir.filePath(QStringLiteral("moved/%1/settings.store").arg(name));
    QVERIFY(QDir().mkpath(QFileInfo(moved).path()));
    QVERIFY(QFile::rename(path, moved));
    auto store = openStore(moved);
    QCOMPARE(await(store->read(QStringLiteral("passcode"))), QStringLiteral("4711"));
}

void TestSecureStore::keyNamedAsLibsecretNamesIt_data()
{
    QTest::addColumn<bool>("withSchema");
    QTest::addColumn<bool>("found");
    // What versions that used libsecret saved: the schema's name in "xdg:schema".
    QTest::newRow("saved for the schema") << true << true;
    // libsecret matched on the schema's name too: an item without it is not the key.
    QTest::newRow("same names, no schema") << false << false;
}

// Both directions with libsecret (secret-tool): the key it saved under our names is read, and the
// key we save is found by the names and the schema libsecret searches with.
void TestSecureStore::keyNamedAsLibsecretNamesIt()
{
    QFETCH(bool, withSchema);
    QFETCH(bool, found);

    const QString path = newPath();
    const QString name = storeName(path);
    FileKey key = FileKey::random();
    const QByteArray text = QByteArray(reinterpret_cast<const char *>(key.bytes.data()), FileKey::size).toBase64();
    QCOMPARE(saveKeyText(withSchema ? schemaKeyName(name) : keyName(name), text), 0);

    auto provider = platformKeyProvider(path, name);
    const std::optional<FileKey> loaded = provider->load();
    QCOMPARE(loaded.has_value(), found);
    if (found)
        QVERIFY(loaded->bytes == key.bytes);

    // Saved by us: replaces the item with the same names, and secret-tool finds it by them.
    const FileKey next = FileKey::random();
    provider->save(next);
    const QByteArray nextText = QByteArray(reinterpret_cast<const char *>(next.bytes.data()), FileKey::size).toBase64();
    QCOMPARE(keyText(schemaKeyName(name)), nextText);
    QCOMPARE(provider->load()->bytes, next.bytes);
    // secret-tool clear removes every item with these names: one, or with the item without the
    // schema, two. Afterwards nothing is left.
    QCOMPARE(QProcess::execute(QStringLiteral("secret-tool"),
                               QStringList{QStringLiteral("clear")} + keyName(name)), 0);
    QCOMPARE(keyText(keyName(name)), QByteArray());
    QCOMPARE(provider->load(), std::nullopt);
}

// Every load opens an encrypted session of its own. The shared secret's leading byte is zero in
// one session of 256: a thousand sessions in a row all read the key.
void TestSecureStore::manySessionsInARow()
{
    const QString path = newPath();
    auto provider = platformKeyProvider(path, storeName(path));
    const FileKey key = FileKey::random();
    provider->save(key);
    for (int i = 0; i < 1000; ++i) {
        std::optional<FileKey> loaded;
        try {
            loaded = provider->load();
        } catch (const StoreError &error) {
            QFAIL(qPrintable(QStringLiteral("session %1: %2").arg(i).arg(error.message())));
        }
        QVERIFY2(loaded && loaded->bytes == key.bytes, qPrintable(QString::number(i)));
    }
    // And the service reads what is encrypted in as many sessions.
    for (int i = 0; i < 50; ++i) {
        const FileKey next = FileKey::random();
        provider->save(next);
        QCOMPARE(provider->load()->bytes, next.bytes);
    }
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
