// Where the built binaries take their libraries from. The run path of every built ELF file, and
// the real executable started from a folder that holds a planted libcorlith.so (its constructor
// leaves a marker file there), with and without the real engine at ../lib, under environments
// whose LD_LIBRARY_PATH names the current directory. The loader's own trace (LD_DEBUG) says which
// engine file was opened: that line marks the end of the engine lookup.

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

namespace {

QString canonical(const QString &path)
{
    const QString c = QFileInfo(path).canonicalFilePath();
    return c.isEmpty() ? path : c;
}

bool isElf(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) && f.read(4) == QByteArray("\x7f" "ELF", 4);
}

// The RPATH and RUNPATH entries of an ELF file, empty entries kept.
QStringList runPathEntries(const QString &path)
{
    QProcess readelf;
    readelf.start(QStringLiteral("readelf"), {QStringLiteral("-d"), path});
    if (!readelf.waitForFinished(30000) || readelf.exitStatus() != QProcess::NormalExit
        || readelf.exitCode() != 0) {
        qWarning("readelf -d %s failed: %s", qPrintable(path), readelf.readAllStandardError().constData());
        return {QStringLiteral("<readelf failed>")};
    }
    QStringList entries;
    const QRegularExpression re(QStringLiteral("\\((?:RPATH|RUNPATH)\\).*\\[(.*)\\]"));
    for (const QString &line : QString::fromUtf8(readelf.readAllStandardOutput()).split(u'\n')) {
        const auto m = re.match(line);
        if (m.hasMatch())
            entries += m.captured(1).split(u':'); // "a:" gives {"a", ""}: the empty entry is kept
    }
    return entries;
}

bool safeRunPathEntry(const QString &entry)
{
    return entry.startsWith(u'/') || entry == QLatin1String("$ORIGIN")
        || entry.startsWith(QLatin1String("$ORIGIN/")) || entry == QLatin1String("${ORIGIN}")
        || entry.startsWith(QLatin1String("${ORIGIN}/"));
}

} // namespace

class TestEngineLookup : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void runPathsNameNoRelativeFolder();
    void engineNeverTakenFromTheCurrentDirectory_data();
    void engineNeverTakenFromTheCurrentDirectory();

private:
    QTemporaryDir m_dir;
    QString m_copy;    // the executable, copied to a folder with nothing at ../lib
    QString m_planted; // the folder it is started from, holding the planted libcorlith.so
};

void TestEngineLookup::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(QDir(m_dir.path()).mkpath(QStringLiteral("app/bin")));
    QVERIFY(QDir(m_dir.path()).mkpath(QStringLiteral("planted")));
    m_copy = m_dir.filePath(QStringLiteral("app/bin/tessaway"));
    QVERIFY(QFile::copy(QStringLiteral(TESSAWAY_EXECUTABLE), m_copy));
    QVERIFY(QFile::setPermissions(m_copy, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    m_planted = m_dir.filePath(QStringLiteral("planted"));
    QVERIFY(QFile::copy(QStringLiteral(PLANTED_LIBRARY), m_planted + QStringLiteral("/libcorlith.so")));
    // And one in a folder below it, for search path entries relative to the current directory.
    QVERIFY(QDir(m_planted).mkpath(QStringLiteral("lib")));
    QVERIFY(QFile::copy(QStringLiteral(PLANTED_LIBRARY), m_planted + QStringLiteral("/lib/libcorlith.so")));
}

// No empty entry (the current directory) and no relative one: only absolute folders and
// $ORIGIN-based ones, in every ELF file the build made.
void TestEngineLookup::runPathsNameNoRelativeFolder()
{
    const QString build = QStringLiteral(BUILD_DIR);
    QStringList checked;
    QStringList faults;
    for (const QString &folder : {QStringLiteral("bin"), QStringLiteral("lib"),
                                  QStringLiteral("testing"), QStringLiteral("testengines")}) {
        QDirIterator it(build + u'/' + folder, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (!isElf(path))
                continue;
            checked << path;
            const QStringList entries = runPathEntries(path);
            for (const QString &entry : entries) {
                if (!safeRunPathEntry(entry))
                    faults << QStringLiteral("%1: run path [%2]").arg(path, entries.join(u':'));
            }
        }
    }
    // The files that matter most must have been among those checked.
    QVERIFY(checked.contains(QStringLiteral(TESSAWAY_EXECUTABLE)));
    QVERIFY(checked.contains(QStringLiteral(ENGINE_LIBRARY)));
    faults.removeDuplicates();
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(u'\n')));
}

void TestEngineLookup::engineNeverTakenFromTheCurrentDirectory_data()
{
    QTest::addColumn<bool>("inBuild");          // build/bin/tessaway, else the copy without ../lib
    QTest::addColumn<QString>("libraryPath");   // LD_LIBRARY_PATH; "-" leaves it unset
    QTest::addColumn<QString>("expectedEngine"); // the file initialised; "" : none, start fails
    QTest::addColumn<QStringList>("expectedMessage");

    const QString engine = QStringLiteral(ENGINE_LIBRARY);
    const QString testEngine = QStringLiteral(TESTENGINE_DIR_FULL "/libcorlith.so");
    const QString none;
    const QStringList loaded;
    const QStringList notFound{QStringLiteral("libcorlith.so could not be opened"),
                               QStringLiteral("It is looked for in ")};
    const QStringList skipped = notFound + QStringList{QStringLiteral("\".\"")};

    QTest::newRow("own lib, no LD_LIBRARY_PATH") << true << QStringLiteral("-") << engine << loaded;
    QTest::newRow("own lib, LD_LIBRARY_PATH=:/nonexistent") << true << QStringLiteral(":/nonexistent") << engine << loaded;
    QTest::newRow("own lib, LD_LIBRARY_PATH=.") << true << QStringLiteral(".") << engine << loaded;
    QTest::newRow("own lib, LD_LIBRARY_PATH=test engine") << true << QStringLiteral(TESTENGINE_DIR_FULL) << engine << loaded;
    QTest::newRow("no lib, no LD_LIBRARY_PATH") << false << QStringLiteral("-") << none << notFound;
    QTest::newRow("no lib, LD_LIBRARY_PATH=:/nonexistent") << false << QStringLiteral(":/nonexistent") << none << skipped;
    QTest::newRow("no lib, LD_LIBRARY_PATH=.") << false << QStringLiteral(".") << none << skipped;
    QTest::newRow("no lib, LD_LIBRARY_PATH=/nonexistent:") << false << QStringLiteral("/nonexistent:") << none << skipped;
    QTest::newRow("no lib, LD_LIBRARY_PATH=test engine, then empty")
        << false << QStringLiteral(TESTENGINE_DIR_FULL ":") << testEngine << loaded;
    // Relative folders (the planted library is in ./lib too): passed over like the current
    // directory itself, also between absolute ones.
    const auto skippedEntry = [&notFound](const char *entry) {
        return notFound + QStringList{QStringLiteral("\"%1\"").arg(QLatin1String(entry))};
    };
    QTest::newRow("no lib, LD_LIBRARY_PATH=lib") << false << QStringLiteral("lib") << none << skippedEntry("lib");
    QTest::newRow("no lib, LD_LIBRARY_PATH=./lib") << false << QStringLiteral("./lib") << none << skippedEntry("./lib");
    QTest::newRow("no lib, LD_LIBRARY_PATH=lib/../lib")
        << false << QStringLiteral("lib/../lib") << none << skippedEntry("lib/../lib");
    QTest::newRow("no lib, LD_LIBRARY_PATH=/nonexistent:lib:/usr/lib")
        << false << QStringLiteral("/nonexistent:lib:/usr/lib") << none << skippedEntry("lib");
    QTest::newRow("no lib, LD_LIBRARY_PATH=lib:test engine")
        << false << QStringLiteral("lib:" TESTENGINE_DIR_FULL) << testEngine << loaded;
}

void TestEngineLookup::engineNeverTakenFromTheCurrentDirectory()
{
    QFETCH(bool, inBuild);
    QFETCH(QString, libraryPath);
    QFETCH(QString, expectedEngine);
    QFETCH(QStringList, expectedMessage);

    const QString marker = m_planted + QStringLiteral("/planted-library-was-loaded");
    QFile::remove(marker);
    const QString executable = inBuild ? QStringLiteral(TESSAWAY_EXECUTABLE) : m_copy;

    QProcess app;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("LD_DEBUG"), QStringLiteral("libs,files"));
    if (libraryPath == QLatin1String("-"))
        env.remove(QStringLiteral("LD_LIBRARY_PATH"));
    else
        env.insert(QStringLiteral("LD_LIBRARY_PATH"), libraryPath);
    app.setProcessEnvironment(env);
    app.setWorkingDirectory(m_planted);
    app.setReadChannel(QProcess::StandardError); // the loader's trace and the start-up message
    app.start(executable, {});
    QVERIFY(app.waitForStarted());

    // Read the loader's trace until an engine file has been opened (the loader reports it once
    // the file's constructors have run), or the start-up failure is reported, or the process
    // ends.
    const QRegularExpression initialised(
        QStringLiteral("opening file=(\\S*libcorlith\\.so) \\[0\\]; direct_opencount"));
    QString err;
    QString initialisedEngine;
    bool failed = false;
    QDeadlineTimer deadline(60000);
    while (!deadline.hasExpired()) {
        const bool more = app.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
        err += QString::fromLocal8Bit(app.readAllStandardError());
        const auto m = initialised.match(err);
        if (m.hasMatch()) {
            initialisedEngine = m.captured(1);
            break;
        }
        if (err.contains(QStringLiteral("Tessaway could not start."))) {
            failed = true;
            // The message follows on the same write or the next ones: read up to its last line.
            while (!err.contains(QStringLiteral("system library folders.")) && app.waitForReadyRead(5000))
                err += QString::fromLocal8Bit(app.readAllStandardError());
            break;
        }
        if (!more && app.state() == QProcess::NotRunning)
            break;
    }
    app.terminate();
    if (!app.waitForFinished(10000)) {
        app.kill();
        app.waitForFinished();
    }
    err += QString::fromLocal8Bit(app.readAllStandardError());
    // The trace without the lines about other libraries, for failure messages.
    QStringList engineLines;
    for (const QString &line : err.split(u'\n')) {
        if (line.contains(QLatin1String("libcorlith")) || line.contains(QLatin1String("Tessaway"))
            || line.contains(QLatin1String("looked for")) || line.contains(QLatin1String("planted")))
            engineLines << line;
    }
    const QByteArray trace = engineLines.join(u'\n').toLocal8Bit();

    QVERIFY2(!QFile::exists(marker), trace.constData());
    QVERIFY2(!err.contains(QStringLiteral("planted libcorlith.so loaded")), trace.constData());
    // No attempt to open the engine by a path that is not absolute (the loader writes
    // "trying file=./libcorlith.so" for the current directory).
    const QRegularExpression relativeTry(QStringLiteral("trying file=(?!/)\\S*libcorlith"));
    QVERIFY2(!relativeTry.match(err).hasMatch(), trace.constData());
    if (libraryPath == QLatin1String("-")) {
        // With a clean environment, nothing at all is looked for in the current directory: the
        // libraries the executable needs (Qt's...) are searched along its run path too.
        const QRegularExpression anyRelativeTry(QStringLiteral("trying file=(?!/)(\\S*)"));
        const auto m = anyRelativeTry.match(err);
        QVERIFY2(!m.hasMatch(), qPrintable(QStringLiteral("tried %1").arg(m.captured(1))));
    }

    if (expectedEngine.isEmpty()) {
        QVERIFY2(failed, trace.constData());
        QVERIFY2(initialisedEngine.isEmpty(), trace.constData());
        QStringList pieces = expectedMessage;
        pieces << QFileInfo(m_copy).absolutePath().section(u'/', 0, -2) + QStringLiteral("/lib");
        for (const QString &piece : pieces)
            QVERIFY2(err.contains(piece), qPrintable(QStringLiteral("no \"%1\" in:\n%2")
                                                         .arg(piece, QString::fromLocal8Bit(trace))));
    } else {
        QVERIFY2(!failed, trace.constData());
        QCOMPARE(canonical(initialisedEngine), canonical(expectedEngine));
    }
}

QTEST_GUILESS_MAIN(TestEngineLookup)
#include "tst_enginelookup.moc"
