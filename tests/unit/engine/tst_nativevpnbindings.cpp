/*
 * Runs NativeVpnBindings against a test engine library whose variant comes from an environment
 * variable, so one binary covers a complete engine, one that lacks an entry point, and none at
 * all. Each test checks the variant and skips, or takes another branch, where it does not fit.
 * Where an engine exists, it is reset before each test; the tests then open the library, call
 * through the bindings and compare the recorded calls, the returned text or the Error message with
 * what that variant must give.
 */
#include "engine/nativevpnbindings.h"
#include "fakes/testengine.h"
#include "profiles/error.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <dlfcn.h>
#include <unistd.h>

#include <map>

using namespace tessaway;

namespace {

// The test engine variant this run was given (see tests/unit/engine/CMakeLists.txt).
QString variant()
{
    return qEnvironmentVariable("TESTENGINE_VARIANT");
}

bool engineLoadable()
{
    return variant() != QLatin1String("missing");
}

// Gives a null string for a variant that lacks nothing, which equals no row's entry point, so
// every row then counts as present.
QString missingEntryPoint()
{
    if (variant() == QLatin1String("no-initlogger"))
        return QStringLiteral("initLogger");
    if (variant() == QLatin1String("no-vpnstatus"))
        return QStringLiteral("vpnStatus");
    if (variant() == QLatin1String("no-vpnconnect"))
        return QStringLiteral("vpnConnect");
    return {};
}

} // namespace

class TestNativeVpnBindings : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this before every test function and again for each data row, so the exact
    // comparisons with calls() start from an empty record. Without an engine there is nothing to
    // reset.
    void init()
    {
        if (engineLoadable())
            testengine::reset();
    }

    void openLibrary();
    void missingEntryPointFailsAtFirstUse_data();
    void missingEntryPointFailsAtFirstUse();
    void entryPointsResolvedOnceAndKept();
    void statusText_data();
    void statusText();
    void currentDirectoryIsNotSearched();
};

void TestNativeVpnBindings::openLibrary()
{
    if (engineLoadable()) {
        void *handle = NativeVpnBindings::openLibrary();
        QVERIFY(handle);
        // The loader's own search found the variant's folder, and the test's control handle
        // is the same library.
        QCOMPARE(handle, testengine::handle());
        return;
    }
    try {
        // The call must throw. If it returns, QFAIL records the failure and leaves the function.
        NativeVpnBindings::openLibrary();
        QFAIL("the engine library opened although there is none");
    } catch (const Error &e) {
        const QString message = e.message();
        QVERIFY2(message.startsWith(
                     QStringLiteral("The VPN engine library libcorlith.so could not be opened: ")),
                 qPrintable(message));
        // The loader's own reason has to be part of the message, between the fixed opening and the
        // list of folders.
        QVERIFY2(message.contains(QStringLiteral("libcorlith.so: cannot open shared object file")),
                 qPrintable(message));
        // The message must show the folder in its clean form: for a program in /opt/x/bin that is
        // /opt/x/lib, not /opt/x/bin/../lib.
        const QString libDir =
            QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../lib"));
        QVERIFY2(message.endsWith(QStringLiteral(". It is looked for in ") + libDir
                                  + QStringLiteral(" and the system library folders.")),
                 qPrintable(message));
    }
}

void TestNativeVpnBindings::missingEntryPointFailsAtFirstUse_data()
{
    QTest::addColumn<QString>("entryPoint");
    // vpnConnect only where it is missing: a present one would block this thread.
    QTest::newRow("initLogger") << QStringLiteral("initLogger");
    QTest::newRow("vpnStatus") << QStringLiteral("vpnStatus");
    QTest::newRow("vpnDisconnect") << QStringLiteral("vpnDisconnect");
    QTest::newRow("vpnConnect") << QStringLiteral("vpnConnect");
}

void TestNativeVpnBindings::missingEntryPointFailsAtFirstUse()
{
    QFETCH(QString, entryPoint);
    if (!engineLoadable())
        QSKIP("no engine library in this run");
    // With the variant no-vpnstatus only the vpnStatus row is missing; the other rows take the
    // path of a present entry point. No variant lacks vpnDisconnect, so its row calls through
    // whenever there is an engine.
    const bool missing = entryPoint == missingEntryPoint();
    if (entryPoint == QLatin1String("vpnConnect") && !missing)
        QSKIP("a present vpnConnect blocks; covered by the worker tests");

    NativeVpnBindings bindings(NativeVpnBindings::openLibrary());
    // The empty object is enough for vpnConnect, as this branch is reached only where the entry
    // point is missing.
    auto call = [&] {
        if (entryPoint == QLatin1String("initLogger"))
            bindings.initLogger();
        else if (entryPoint == QLatin1String("vpnStatus"))
            bindings.vpnStatus();
        else if (entryPoint == QLatin1String("vpnDisconnect"))
            bindings.vpnDisconnect();
        else
            bindings.vpnConnect(Json::object());
    };

    if (!missing) {
        call();
        QCOMPARE(testengine::calls(), QStringList{entryPoint});
        return;
    }
    // Missing: an Error naming the entry point and the library, on every use.
    for (int i = 0; i < 2; ++i) {
        // The second pass would catch bindings that remember the failed lookup as done and then
        // call through a null pointer.
        try {
            call();
            QFAIL("a missing entry point was called");
        } catch (const Error &e) {
            QCOMPARE(e.message(), QStringLiteral("The VPN engine library libcorlith.so has no "
                                                 "entry point %1.")
                                      .arg(entryPoint));
        }
    }
    // Neither attempt may have reached another function of the engine.
    QCOMPARE(testengine::calls(), QStringList());
}

void TestNativeVpnBindings::entryPointsResolvedOnceAndKept()
{
    if (variant() != QLatin1String("full"))
        QSKIP("needs every entry point");
    void *handle = NativeVpnBindings::openLibrary();
    std::map<std::string, int> lookups;
    // This constructor takes the lookup function and the library name, so each dlsym can be
    // counted on its way. A name seen first starts at 0 in the map.
    NativeVpnBindings bindings(
        [&](const char *name) {
            ++lookups[name];
            return dlsym(handle, name);
        },
        QStringLiteral("libcorlith.so"));

    QVERIFY(lookups.empty()); // nothing is looked up before its first call
    // Seven calls in mixed order: vpnStatus three times, the others twice. A lookup per call would
    // give counts of 3 and 2 instead of 1.
    bindings.initLogger();
    bindings.vpnStatus();
    bindings.vpnDisconnect();
    bindings.vpnStatus();
    bindings.initLogger();
    bindings.vpnDisconnect();
    bindings.vpnStatus();

    const std::map<std::string, int> once = {
        {"initLogger", 1}, {"vpnDisconnect", 1}, {"vpnStatus", 1}};
    // Comparing whole maps also refuses a lookup of a name that was not called, such as
    // vpnConnect.
    QVERIFY(lookups == once);
    QCOMPARE(testengine::calls(),
             QStringList({"initLogger", "vpnStatus", "vpnDisconnect", "vpnStatus", "initLogger",
                          "vpnDisconnect", "vpnStatus"}));
}

void TestNativeVpnBindings::statusText_data()
{
    QTest::addColumn<QByteArray>("report"); // null: vpnStatus returns null
    QTest::addColumn<QString>("expected");  // null: an Error
    QTest::addColumn<QString>("error");

    QTest::newRow("report") << QByteArray(R"({"Stat":{"bytesSent":1,"bytesReceived":2}})")
                            << QStringLiteral(R"({"Stat":{"bytesSent":1,"bytesReceived":2}})")
                            << QString();
    QTest::newRow("non-ascii") << QByteArray("{\"Server\":\"M\xC3\xBCnchen \xE2\x9C\x93\"}")
                               << QStringLiteral("{\"Server\":\"München ✓\"}") << QString();
    // QByteArray("") is empty but not null, so this row expects an empty text as a normal result,
    // unlike the next one.
    QTest::newRow("empty") << QByteArray("") << QStringLiteral("") << QString();
    QTest::newRow("null") << QByteArray() << QString()
                          << QStringLiteral("The VPN engine returned no text from vpnStatus.");
    // C3 opens a two-byte sequence, but 28 is an ordinary parenthesis and cannot continue it.
    QTest::newRow("malformed") << QByteArray("{\"a\":\"\xC3\x28\"}") << QString()
                               << QStringLiteral("The VPN engine returned a text from vpnStatus "
                                                 "that is not valid UTF-8.");
    QTest::newRow("surrogate") << QByteArray("\xED\xA0\x80") << QString()
                               << QStringLiteral("The VPN engine returned a text from vpnStatus "
                                                 "that is not valid UTF-8.");
}

void TestNativeVpnBindings::statusText()
{
    QFETCH(QByteArray, report);
    QFETCH(QString, expected);
    QFETCH(QString, error);
    if (variant() != QLatin1String("full"))
        QSKIP("needs vpnStatus");

    // constData() of a null QByteArray points to an empty string, so the null pointer has to be
    // passed explicitly.
    testengine::setStatus(report.isNull() ? nullptr : report.constData());
    NativeVpnBindings bindings(NativeVpnBindings::openLibrary());
    try {
        const QString text = bindings.vpnStatus();
        // A row that expects an error must not get here. In the other direction, an unexpected
        // Error fails below, because its message is compared with a null string.
        QVERIFY2(error.isNull(), qPrintable(text));
        QCOMPARE(text, expected);
    } catch (const Error &e) {
        QCOMPARE(e.message(), error);
    }
}

void TestNativeVpnBindings::currentDirectoryIsNotSearched()
{
    if (engineLoadable())
        QSKIP("needs a run without an engine on the search path");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The copy is a complete engine under the very name that is looked for, so a search of the
    // current directory would succeed.
    QVERIFY(QFile::copy(QStringLiteral(TESTENGINE_FULL_LIBRARY),
                        dir.filePath(QStringLiteral("libcorlith.so"))));
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir.path()));
    // Starts as true so that only an Error counts as proof that nothing was opened.
    bool opened = true;
    try {
        NativeVpnBindings::openLibrary();
    } catch (const Error &) {
        opened = false;
    }
    // Restored before the check, since a failing QVERIFY2 returns at once and would leave later
    // code in the temporary folder.
    QDir::setCurrent(previous);
    QVERIFY2(!opened, "the engine was loaded from the current directory");
}

QTEST_GUILESS_MAIN(TestNativeVpnBindings)
#include "tst_nativevpnbindings.moc"
