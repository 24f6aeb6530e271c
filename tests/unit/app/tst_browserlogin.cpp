// The login that continues in the user's browser: which addresses may be opened, the waiting
// state the home screen shows, and the two ways an address is opened (the desktop portal on
// the private session bus; else xdg-open, found on PATH, given the address as one argument).
#include "app/browserlogin.h"
#include "desktop/ownenvironment.h"
#include "profiles/error.h"

#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QFile>
#include <QtConcurrent>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace tessaway;

namespace {

// A stand-in for the portal's OpenURI on its own connection to the private session bus.
class FakeOpenUri : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.OpenURI")

public:
    static constexpr const char *connectionName = "fake-openuri";
    FakeOpenUri()
        : m_bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, QString::fromLatin1(connectionName)))
    {
    }
    ~FakeOpenUri() override
    {
        m_bus.unregisterObject(QStringLiteral("/org/freedesktop/portal/desktop"));
        m_bus.unregisterService(QStringLiteral("org.freedesktop.portal.Desktop"));
        QDBusConnection::disconnectFromBus(QString::fromLatin1(connectionName));
    }
    bool start()
    {
        return m_bus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), this, QDBusConnection::ExportAllSlots)
               && m_bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop"));
    }
    QStringList opened;

public Q_SLOTS:
    QDBusObjectPath OpenURI(const QString &, const QString &uri, const QVariantMap &)
    {
        opened << uri;
        return QDBusObjectPath("/org/freedesktop/portal/desktop/request/1");
    }

private:
    QDBusConnection m_bus;
};

} // namespace

class TestBrowserLogin : public QObject
{
    Q_OBJECT

    QTemporaryDir m_bin;

    QString argsFile() const { return m_bin.filePath(QStringLiteral("xdg-open.args")); }

private Q_SLOTS:
    void initTestCase()
    {
        // A stand-in xdg-open first on PATH: it writes each argument it got on a line of its own,
        // and its environment.
        QFile script(m_bin.filePath(QStringLiteral("xdg-open")));
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\nenv > \"$0.env\"\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args.tmp\"\nmv \"$0.args.tmp\" \"$0.args\"\n");
        script.close();
        QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        qputenv("PATH", (m_bin.path() + QLatin1Char(':')).toUtf8() + qgetenv("PATH"));
    }

    void addressCheck_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("refusal"); // the start of the sentence; "" when it may open
        const QString notHttps = QStringLiteral("The gateway's login page is not an https address");
        QTest::newRow("https") << "https://idp.example.com/saml2?SAMLRequest=abc%2B&RelayState=x" << "";
        QTest::newRow("https with port") << "https://10.0.0.5:8443/+CSCOE+/saml/sp/login" << "";
        QTest::newRow("upper-case scheme") << "HTTPS://Idp.Example.com/" << "";
        QTest::newRow("https literal IPv6") << "https://[2001:db8::1]/login" << "";
        QTest::newRow("http") << "http://idp.example.com/login" << notHttps;
        QTest::newRow("file") << "file:///etc/passwd" << notHttps;
        QTest::newRow("javascript") << "javascript:alert(1)" << notHttps;
        QTest::newRow("data") << "data:text/html,<script>alert(1)</script>" << "The gateway's login page";
        QTest::newRow("data, encoded") << "data:text/html,%3Cb%3E" << notHttps;
        QTest::newRow("another scheme") << "x-scheme-handler:run" << notHttps;
        QTest::newRow("ftp") << "ftp://idp.example.com/" << notHttps;
        QTest::newRow("a command") << "sh -c 'touch /tmp/owned'" << "The gateway's login page";
        QTest::newRow("an option") << "--help" << notHttps;
        QTest::newRow("no host") << "https:///login" << "The gateway's login page names no host.";
        QTest::newRow("empty") << "" << "The gateway's login page has no valid address.";
    }
    void addressCheck()
    {
        QFETCH(QString, address);
        QFETCH(QString, refusal);
        const QString got = loginPageRefusal(address);
        if (refusal.isEmpty())
            QCOMPARE(got, QString());
        else
            QVERIFY2(got.startsWith(refusal), qPrintable(got));
    }

    // Opened: waiting until the end; refused or not opened: never waiting, the reason thrown.
    void waitingState()
    {
        BrowserLogin login;
        QStringList opened;
        QString failure;
        login.setOpener([&](const QUrl &url) {
            opened << url.toString();
            return failure;
        });
        QSignalSpy changed(&login, &BrowserLogin::changed);
        QSignalSpy cancelled(&login, &BrowserLogin::cancelRequested);

        QVERIFY_THROWS_EXCEPTION(Error, login.open(QStringLiteral("file:///etc/passwd")));
        QVERIFY(opened.isEmpty());
        QVERIFY(!login.waiting());

        failure = QStringLiteral("No browser could be started (xdg-open is missing).");
        QVERIFY_THROWS_EXCEPTION(Error, login.open(QStringLiteral("https://idp.example.com/a")));
        QVERIFY(!login.waiting());
        QCOMPARE(changed.count(), 0);

        failure.clear();
        login.open(QStringLiteral("https://idp.example.com/b"));
        QCOMPARE(opened.last(), QStringLiteral("https://idp.example.com/b"));
        QVERIFY(login.waiting());
        QCOMPARE(BrowserLogin::message(), QStringLiteral("Continue the login in your browser"));
        QCOMPARE(changed.count(), 1);

        login.cancel();
        login.cancel();
        QVERIFY(!login.waiting());
        QCOMPARE(cancelled.count(), 1);
        QCOMPARE(changed.count(), 2);

        login.open(QStringLiteral("https://idp.example.com/c"));
        login.end();
        QVERIFY(!login.waiting());
        QCOMPARE(cancelled.count(), 1);
    }

    // Without a portal: xdg-open gets the address as its one argument, as it was; nothing in it
    // is run by a shell.
    void xdgOpenGetsOneArgument()
    {
        QFile::remove(argsFile());
        const QString witness = m_bin.filePath(QStringLiteral("witness"));
        const QString address = QStringLiteral("https://idp.example.com/login?a=1&b=$(touch%20") + witness
                                + QStringLiteral(")%3Btouch%20") + witness;
        QCOMPARE(openInDefaultBrowser(QUrl(address, QUrl::StrictMode)), QString());
        QTRY_VERIFY(QFile::exists(argsFile()));
        QFile args(argsFile());
        QVERIFY(args.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(args.readAll()), QUrl(address).toString(QUrl::FullyEncoded) + QLatin1Char('\n'));
        QVERIFY(!QFile::exists(witness));
    }

    // The browser gets the environment the application was started with: not the variables the
    // application set for itself (Qt's tuning), but every one the user had, the same names too.
    void xdgOpenGetsTheUsersEnvironment()
    {
        qputenv("TESSAWAY_TEST_USERS_OWN", "kept");
        qputenv("QSG_ATLAS_HEIGHT", "512"); // the user's: the application leaves it as it is
        setForThisProcess("QSG_ATLAS_WIDTH", "256");
        setForThisProcess("QSG_ATLAS_HEIGHT", "256");
        QCOMPARE(qgetenv("QSG_ATLAS_WIDTH"), QByteArray("256"));
        QCOMPARE(qgetenv("QSG_ATLAS_HEIGHT"), QByteArray("512"));
        QFile::remove(argsFile());
        QCOMPARE(openInDefaultBrowser(QUrl(QStringLiteral("https://idp.example.com/e"))), QString());
        QTRY_VERIFY(QFile::exists(argsFile()));
        QFile env(m_bin.filePath(QStringLiteral("xdg-open.env")));
        QVERIFY(env.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = env.readAll().split('\n');
        QVERIFY(lines.contains("TESSAWAY_TEST_USERS_OWN=kept"));
        QVERIFY(lines.contains("QSG_ATLAS_HEIGHT=512"));
        for (const QByteArray &line : lines)
            QVERIFY2(!line.startsWith("QSG_ATLAS_WIDTH="), line.constData());
    }

    // With a portal: OpenURI gets the address, xdg-open is not run.
    void portalOpensFirst()
    {
        FakeOpenUri portal;
        QVERIFY(portal.start());
        QFile::remove(argsFile());
        // From another thread, as the portal's answer needs this thread's event loop.
        QFuture<QString> result = QtConcurrent::run([] { return openInDefaultBrowser(QUrl(QStringLiteral("https://idp.example.com/p"))); });
        QTRY_VERIFY(result.isFinished());
        QCOMPARE(result.result(), QString());
        QCOMPARE(portal.opened, QStringList{QStringLiteral("https://idp.example.com/p")});
        QTest::qWait(300);
        QVERIFY(!QFile::exists(argsFile()));
    }
};

QTEST_GUILESS_MAIN(TestBrowserLogin)
#include "tst_browserlogin.moc"
