/*
 * Checks how DesktopAppearance learns from the desktop portal whether dark colours are preferred,
 * and what it falls back to. A FakePortal on the session bus answers the first read and sends
 * change signals, which arrive through the event loop, so the tests wait for settled or poll.
 * Without a portal, or without a bus, the object must still settle, and on light. The unwrapping
 * of the portal's value is tested apart, on plain variants.
 */
#include "app/theme.h"
#include "fakeportal.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QSignalSpy>
#include <QTest>

using namespace tessaway;

class TestTheme : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // A failure here makes Qt Test skip the test functions, instead of letting them wait for
        // answers that cannot come.
        QVERIFY2(QDBusConnection::sessionBus().isConnected(), "tests run on a private session bus");
    }

    void followsPortal_data()
    {
        QTest::addColumn<uint>("initial");
        QTest::addColumn<bool>("initialDark");
        QTest::newRow("dark") << 1u << true;
        QTest::newRow("light") << 2u << false;
        // Only 1 means dark; 0 counts as light, just like 2.
        QTest::newRow("no preference") << 0u << false;
    }

    void followsPortal()
    {
        QFETCH(uint, initial);
        QFETCH(bool, initialDark);

        // The portal has to be on the bus before the appearance is created, or its first read
        // would find no service.
        FakePortal portal(initial);
        QVERIFY(portal.start());
        DesktopAppearance appearance;
        QSignalSpy settled(&appearance, &DesktopAppearance::settled);
        // Asynchronous: nothing has been answered when the constructor returns.
        QVERIFY(!appearance.isSettled());
        QVERIFY(settled.wait(5000));
        QCOMPARE(portal.reads, 1);
        QCOMPARE(appearance.prefersDark(), initialDark);

        QSignalSpy changed(&appearance, &DesktopAppearance::prefersDarkChanged);
        // Sends the opposite of the start value: a dark start (1) gets 2, a light one (2 or 0)
        // gets 1.
        portal.change(initialDark ? 2 : 1);
        QTRY_COMPARE(appearance.prefersDark(), !initialDark);
        QCOMPARE(changed.size(), 1);

        // Other settings are none of its business: a value that would turn it back, sent in
        // another namespace, is ignored. A later Read's answer comes after that signal on the
        // bus, so once a second reader has settled, the signal has been handled.
        portal.change(initialDark ? 1 : 2, QStringLiteral("org.gnome.desktop.interface"));
        {
            DesktopAppearance later;
            QSignalSpy laterSettled(&later, &DesktopAppearance::settled);
            QVERIFY(laterSettled.wait(5000));
        }
        QCOMPARE(appearance.prefersDark(), !initialDark);
        QCOMPARE(changed.size(), 1);

        portal.change(initialDark ? 1 : 2);
        QTRY_COMPARE(appearance.prefersDark(), initialDark);
        QCOMPARE(changed.size(), 2);
    }

    void noPortalIsLight()
    {
        // The portals of the earlier rows were local objects; this makes sure that none still
        // holds the service name.
        QVERIFY(!QDBusConnection::sessionBus().interface()->isServiceRegistered(
            QString::fromLatin1(DesktopAppearance::service)));
        DesktopAppearance appearance;
        QSignalSpy settled(&appearance, &DesktopAppearance::settled);
        // A failed read must settle the object too, or whoever waits for settled would hang.
        QVERIFY(settled.wait(5000));
        QVERIFY(!appearance.prefersDark());
    }

    void noBusIsLight()
    {
        const QDBusConnection none = QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"), QStringLiteral("nobus"));
        DesktopAppearance appearance(none);
        // With no connection there is nothing to wait for, so it is settled when the constructor
        // returns.
        QVERIFY(appearance.isSettled());
        QVERIFY(!appearance.prefersDark());
        // Qt keeps a named connection registered until it is disconnected by that name.
        QDBusConnection::disconnectFromBus(QStringLiteral("nobus"));
    }

    // Last: the portal tests above must not depend on types this one registers.
    void unwrap_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<int>("scheme"); // -1: not a number

        const auto once = [](const QVariant &v) { return QVariant::fromValue(QDBusVariant(v)); };
        QTest::newRow("plain") << QVariant(uint(1)) << 1;
        QTest::newRow("wrapped once") << once(uint(2)) << 2;
        QTest::newRow("wrapped twice") << once(once(uint(1))) << 1;
        QTest::newRow("text") << once(QStringLiteral("dark")) << -1;
        QTest::newRow("nothing") << QVariant() << -1;
    }

    void unwrap()
    {
        QFETCH(QVariant, value);
        QFETCH(int, scheme);
        // 99 occurs in no row, so a missing value fails the comparison below instead of passing as
        // a scheme.
        const std::optional<uint> got = DesktopAppearance::unwrapColorScheme(value);
        if (scheme < 0)
            QVERIFY(!got);
        else
            QCOMPARE(got.value_or(99), uint(scheme));
    }
};

QTEST_GUILESS_MAIN(TestTheme)
#include "tst_theme.moc"
