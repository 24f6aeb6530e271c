// "Start at login": the autostart entry written and removed in the user's configuration folder
// (XDG_CONFIG_HOME, else ~/.config), its Exec line for awkward executable paths (checked by
// desktop-file-validate as well), and the row's state with and without a tray.

#include "desktop/loginstart.h"
#include "desktop/trayavailability.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "support/toolskip.h"

using namespace tessaway;

namespace {

// A file that can't be opened gives the same empty array as an empty file, so tests that care
// whether the entry is there also ask QFile::exists or on().
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The value of `key` in the file's [Desktop Entry] group, raw (as written).
QByteArray keyValue(const QByteArray &content, const QByteArray &key)
{
    // The line must begin with the key and its equals sign, so asking for "Exec" skips a line such
    // as "TryExec=...". The first match wins.
    for (const QByteArray &line : content.split('\n'))
        if (line.startsWith(key + '='))
            return line.mid(key.size() + 1);
    return {};
}

} // namespace

// Qt Test runs the private slots in declaration order, and a slot ending in _data supplies the
// rows for its namesake. The tests steer LoginStart through environment variables, which belong to
// the whole process.
class TestLoginStart : public QObject
{
    Q_OBJECT

private slots:
    // Runs before each test function and each data row, so an XDG_CONFIG_HOME set by one test,
    // perhaps naming a deleted temporary folder, does not reach the next.
    void init()
    {
        QVERIFY(m_home.isValid());
        qputenv("HOME", m_home.path().toUtf8());
        qunsetenv("XDG_CONFIG_HOME");
    }

    void entryFollowsTheSwitch()
    {
        QTemporaryDir config;
        qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
        const QString path = config.path() + QStringLiteral("/autostart/com.brannox.demo.desktop");
        QCOMPARE(LoginStart::entryPath(), path);

        // With a null tray pointer the switch counts as available.
        LoginStart start(QStringLiteral("/usr/bin/tessaway"), nullptr);
        QSignalSpy changed(&start, &LoginStart::changed);
        QVERIFY(!start.on());
        QVERIFY(start.available());
        QCOMPARE(start.description(), LoginStart::offeredText);

        QVERIFY(start.setOn(true));
        QVERIFY(start.on());
        QCOMPARE(changed.count(), 1);
        const QByteArray content = readAll(path);
        QVERIFY(content.startsWith("[Desktop Entry]\n"));
        QCOMPARE(keyValue(content, "Type"), QByteArray("Application"));
        QCOMPARE(keyValue(content, "Exec"), QByteArray("/usr/bin/tessaway --hidden"));
        QCOMPARE(keyValue(content, "Icon"), QByteArray("com.brannox.demo"));
        QCOMPARE(keyValue(content, "Terminal"), QByteArray("false"));
        // The fallback folder must stay untouched while the variable is set. This relies on
        // running before configFolderWithoutTheVariable, which writes an entry there under the
        // same m_home.
        QVERIFY(!QFile::exists(m_home.path() + QStringLiteral("/.config/autostart")));

        // Writing again replaces the entry; turning off removes it, and again is no error.
        QVERIFY(start.setOn(true));
        QCOMPARE(readAll(path), content);
        QVERIFY(start.setOn(false));
        QVERIFY(!QFile::exists(path));
        QVERIFY(!start.on());
        QVERIFY(start.setOn(false));
        QCOMPARE(start.description(), LoginStart::offeredText);
    }

    void configFolderWithoutTheVariable_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<bool>("set");
        // All three rows must end at ~/.config. A relative value is passed over, not resolved
        // against the working directory.
        QTest::newRow("unset") << QByteArray() << false;
        QTest::newRow("empty") << QByteArray() << true;
        QTest::newRow("relative") << QByteArray("relative/config") << true;
    }
    void configFolderWithoutTheVariable()
    {
        QFETCH(QByteArray, value);
        QFETCH(bool, set);
        if (set)
            qputenv("XDG_CONFIG_HOME", value);
        const QString path = m_home.path() + QStringLiteral("/.config/autostart/com.brannox.demo.desktop");
        QCOMPARE(LoginStart::entryPath(), path);
        LoginStart start(QStringLiteral("/usr/bin/tessaway"), nullptr);
        QVERIFY(start.setOn(true));
        QVERIFY(QFile::exists(path));
        QVERIFY(start.setOn(false));
        QVERIFY(!QFile::exists(path));
    }

    // The Exec key's quoting (freedesktop.org desktop entries), then the string escaping of the value.
    void execLineQuoting_data()
    {
        QTest::addColumn<QString>("executable");
        QTest::addColumn<QByteArray>("exec");
        QTest::newRow("plain") << QStringLiteral("/opt/tw/bin/tessaway") << QByteArray("/opt/tw/bin/tessaway --hidden");
        QTest::newRow("space") << QStringLiteral("/home/a b/tessaway") << QByteArray("\"/home/a b/tessaway\" --hidden");
        // Two layers of escaping: quoting turns $ into \$, then string escaping doubles the
        // backslash, so the file holds \\$ and the C++ literal needs four backslashes.
        QTest::newRow("dollar") << QStringLiteral("/x/$HOME/tessaway") << QByteArray("\"/x/\\\\$HOME/tessaway\" --hidden");
        // A lone % would start a field code in Exec, so it is doubled. It does not call for
        // quotes.
        QTest::newRow("percent") << QStringLiteral("/x/100%/tessaway") << QByteArray("/x/100%%/tessaway --hidden");
        // In the file the quote becomes \\" (first \", then its backslash doubled), and the single
        // backslash becomes four (first two, then each doubled).
        QTest::newRow("quote and backslash")
            << QStringLiteral("/x/\"q\\/tessaway") << QByteArray("\"/x/\\\\\"q\\\\\\\\/tessaway\" --hidden");
        QTest::newRow("non-ASCII") << QStringLiteral("/home/zoë/tessaway") << QByteArray("/home/zo\xc3\xab/tessaway --hidden");
    }
    void execLineQuoting()
    {
        QFETCH(QString, executable);
        QFETCH(QByteArray, exec);
        const QByteArray content = LoginStart::entryContent(executable);
        // Compared before the validator is looked up, so the exact text is checked even where the
        // tool is not installed.
        QCOMPARE(keyValue(content, "Exec"), exec);

        const QString validator = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
        if (validator.isEmpty())
            TESSAWAY_SKIP_MISSING("desktop-file-validate is not installed (scripts/deps.sh)");
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("com.brannox.demo.desktop"));
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(content);
        // Closing flushes the buffered content, which the validator process would otherwise not
        // see.
        out.close();
        QProcess check;
        check.start(validator, {file});
        QVERIFY(check.waitForFinished());
        const QByteArray report = check.readAllStandardOutput() + check.readAllStandardError();
        // Warnings can leave the exit code at 0, so any output fails the row as well and is shown
        // as the failure message.
        QVERIFY2(check.exitCode() == 0 && report.isEmpty(), report.constData());
    }

    void offAndRefusedWithoutTray()
    {
        QTemporaryDir config;
        qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
        bool shown = false;
        // The probe reads `shown` by reference, so the test changes the tray's state by assigning
        // to it. `shown` is declared first to outlive the tray, as the tray outlives `start`.
        TrayAvailability tray([&shown] { return shown; }, [] {}, 1000000);
        LoginStart start(QStringLiteral("/usr/bin/tessaway"), &tray);
        QSignalSpy changed(&start, &LoginStart::changed);

        // An entry from an earlier session: shown off, as it would start a window-less app.
        QDir().mkpath(config.path() + QStringLiteral("/autostart"));
        QFile old(LoginStart::entryPath());
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.close();
        QVERIFY(!start.available());
        QVERIFY(!start.on());
        QCOMPARE(start.description(), LoginStart::noTrayText);
        // Without a tray even switching off is refused, and the existing entry stays.
        QVERIFY(!start.setOn(false));
        QVERIFY(QFile::exists(LoginStart::entryPath()));
        QVERIFY(!start.setOn(true));
        // The entry was created empty, so empty content shows that the refused call wrote nothing
        // into it.
        QCOMPARE(readAll(LoginStart::entryPath()), QByteArray());

        // A tray host comes: the row follows the file again.
        shown = true;
        const int before = changed.count();
        tray.refresh();
        // Only an increase is required, not an exact number of signals.
        QVERIFY(changed.count() > before);
        QVERIFY(start.available());
        // The entry is still the empty file made above: its presence alone counts as on.
        QVERIFY(start.on());
        QCOMPARE(start.description(), LoginStart::offeredText);
        QVERIFY(start.setOn(false));
        QVERIFY(!QFile::exists(LoginStart::entryPath()));
    }

    void failedWriteIsReported()
    {
        // The configuration "folder" is a file: the entry cannot be written.
        QTemporaryDir dir;
        const QString blocker = dir.filePath(QStringLiteral("config"));
        QFile file(blocker);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        // Creating a folder beneath a regular file fails whatever the user's permissions, so the
        // write fails even for root.
        qputenv("XDG_CONFIG_HOME", blocker.toUtf8());
        LoginStart start(QStringLiteral("/usr/bin/tessaway"), nullptr);
        QVERIFY(!start.setOn(true));
        QVERIFY(!start.on());
        QVERIFY2(start.description().startsWith(QStringLiteral("Could not write ") + LoginStart::entryPath()),
                 qPrintable(start.description()));
        // The next success clears it.
        qputenv("XDG_CONFIG_HOME", dir.path().toUtf8());
        // The same object now succeeds after only the variable changed, so the path has to be
        // worked out at each write, not kept from construction.
        QVERIFY(start.setOn(true));
        QCOMPARE(start.description(), LoginStart::offeredText);
    }

private:
    // One home folder serves all tests and rows, and is deleted with the test object.
    QTemporaryDir m_home;
};

// The moc include that follows is needed because a Q_OBJECT class is defined in a .cpp file.
TESSAWAY_GUILESS_TEST_MAIN(TestLoginStart)
#include "tst_loginstart.moc"
