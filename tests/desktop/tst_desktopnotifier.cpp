// Desktop notifications over the private session bus: a notification service and a desktop
// portal of our own, each on its own bus connection, record what they are sent; the notifier
// makes its real Qt DBus calls and hears their real ActionInvoked signals.

#include "desktop/desktopnotifier.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QSignalSpy>
#include <QTest>

using namespace tessaway;

namespace {

// One record per call received, in order of arrival. Both services below can write to the same
// list, so a test sees which of them was called and that the other one stayed silent.
struct Sent
{
    QString route; // "notifications" or "portal"
    QString title;
    QString body;
    // 0 means that nothing is replaced. Records from the portal always hold 0, because
    // AddNotification() has no such argument.
    uint replaces = 0;
    QString portalId;
    QStringList actions; // notifications: its actions; portal: its default action
};

// org.freedesktop.Notifications, as a notification daemon offers it.
class NotificationService : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    // The list is kept by reference, so a test must declare it before the service and keep it
    // alive longer. The connection name is unique within the process: connectToBus() with a name
    // already in use would hand back that existing connection.
    explicit NotificationService(QList<Sent> &sent)
        : m_sent(sent)
        , m_bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("notification-service")))
    {
    }
    ~NotificationService() override
    {
        // The tests run in one process and build a new service each time, so the bus name has to
        // be free again for the next start(). It is released explicitly because
        // disconnectFromBus() only drops Qt's named entry, while m_bus still holds a reference to
        // the connection.
        m_bus.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
        QDBusConnection::disconnectFromBus(QStringLiteral("notification-service"));
    }
    bool start()
    {
        // The object is registered before the name, since calls may arrive as soon as the name is
        // on the bus. The result is false if another process already owns the name, such as a real
        // notification daemon on this session bus. Only slots are exported, so start() and click()
        // can't be called from outside.
        return m_bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), this,
                                    QDBusConnection::ExportAllSlots)
            && m_bus.registerService(QStringLiteral("org.freedesktop.Notifications"));
    }
    // The id is sent as given, without a check that Notify() ever handed it out. That lets a test
    // imitate a click on a notification of some other application.
    void click(uint id, const QString &action)
    {
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                                         QStringLiteral("org.freedesktop.Notifications"),
                                                         QStringLiteral("ActionInvoked"));
        signal << id << action;
        m_bus.send(signal);
    }
    // The id in the latest reply, or 0 before the first call. Tests derive the ids they click from
    // it.
    uint lastId = 0;

public Q_SLOTS:
    // Qt matches an incoming call by slot name and argument types, here susssasa{sv}i. The unnamed
    // arguments are not recorded but must stay, or the call would find no matching slot. The
    // return value travels back as the reply.
    uint Notify(const QString &, uint replacesId, const QString &, const QString &summary, const QString &body,
                const QStringList &actions, const QVariantMap &, int)
    {
        m_sent.append({QStringLiteral("notifications"), summary, body, replacesId, {}, actions});
        // A replacement keeps its id and a new notification gets the next one: Notify with 0
        // returns 41, then Notify with 41 returns 41 again and leaves the counter alone.
        lastId = replacesId ? replacesId : ++m_nextId;
        return lastId;
    }

private:
    QList<Sent> &m_sent;
    QDBusConnection m_bus;
    // Incremented before use, so the first id from a fresh service is 41, the number the tests
    // compare with.
    uint m_nextId = 40;
};

// The desktop portal's org.freedesktop.portal.Notification, as a sandboxed application meets it.
class NotificationPortal : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Notification")

public:
    explicit NotificationPortal(QList<Sent> &sent)
        : m_sent(sent)
        , m_bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("notification-portal")))
    {
    }
    ~NotificationPortal() override
    {
        m_bus.unregisterService(QStringLiteral("org.freedesktop.portal.Desktop"));
        QDBusConnection::disconnectFromBus(QStringLiteral("notification-portal"));
    }
    bool start()
    {
        // Same order as in the other service: the path must answer before the name can be found.
        return m_bus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), this,
                                    QDBusConnection::ExportAllSlots)
            && m_bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop"));
    }
    void click(const QString &id, const QString &action)
    {
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/portal/desktop"),
                                                         QStringLiteral("org.freedesktop.portal.Notification"),
                                                         QStringLiteral("ActionInvoked"));
        // The signal has three arguments, and the empty list is the last one, sent as an array of
        // variants (av). Leaving it out would change the signature that a receiver matches on.
        signal << id << action << QVariantList{};
        m_bus.send(signal);
    }

public Q_SLOTS:
    // Here the caller picks the id, as a string, and the reply carries no value, unlike Notify(),
    // which returns a number the caller has to remember.
    void AddNotification(const QString &id, const QVariantMap &notification)
    {
        // A key missing from the map gives an empty string, so it shows up as a failed comparison
        // in the test. The actions list holds one entry even then.
        m_sent.append({QStringLiteral("portal"), notification.value(QStringLiteral("title")).toString(),
                       notification.value(QStringLiteral("body")).toString(), 0, id,
                       {notification.value(QStringLiteral("default-action")).toString()}});
    }

private:
    QList<Sent> &m_sent;
    QDBusConnection m_bus;
};

} // namespace

class TestDesktopNotifier : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void texts_data();
    void texts();
    void eventsReachTheNotificationService();
    void clickOnOursOpensTheWindow_data();
    void clickOnOursOpensTheWindow();
    void portalInsideASandbox();
};

void TestDesktopNotifier::texts_data()
{
    using E = DesktopNotifier::Event;
    // The column names are looked up at run time: QFETCH takes the variable's name and QTEST its
    // string, so renaming one means renaming the other.
    QTest::addColumn<E>("event");
    QTest::addColumn<QString>("detail");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("body");
    // The rows pair each event that takes a detail with an empty one. A detail is either worked
    // into a sentence, as the address is here, or becomes the whole body; without it a fixed
    // sentence is expected.
    QTest::newRow("came up") << E::cameUp << "10.77.0.50" << "office is connected"
                             << "The tunnel is up with the address 10.77.0.50.";
    QTest::newRow("came up, no address yet") << E::cameUp << "" << "office is connected" << "The tunnel is up.";
    QTest::newRow("dropped") << E::dropped << "server closed the connection" << "office was disconnected"
                             << "server closed the connection";
    QTest::newRow("dropped, no reason") << E::dropped << "" << "office was disconnected" << "The connection ended.";
    QTest::newRow("never came up") << E::notConnected << "The gateway refused the login." << "office could not connect"
                                   << "The gateway refused the login.";
    QTest::newRow("never came up, no reason") << E::notConnected << "" << "office could not connect"
                                              << "The connection could not be made.";
    QTest::newRow("reconnected") << E::reconnected << "" << "office is connected again" << "The tunnel is back up.";
}

void TestDesktopNotifier::texts()
{
    QFETCH(DesktopNotifier::Event, event);
    QFETCH(QString, detail);
    const DesktopNotifier::Text text = DesktopNotifier::textFor(event, QStringLiteral("office"), detail);
    // QTEST compares with the value in the named column of the current row.
    QTEST(text.title, "title");
    QTEST(text.body, "body");
}

void TestDesktopNotifier::eventsReachTheNotificationService()
{
    QList<Sent> sent;
    NotificationService service(sent);
    QVERIFY(service.start());
    // sessionBus() is a different connection from the service's own, so calls and replies really
    // pass through the bus.
    DesktopNotifier notifier(QDBusConnection::sessionBus(), DesktopNotifier::Route::notifications);

    notifier.tunnelCameUp(QStringLiteral("office"), QStringLiteral("10.77.0.50"));
    // The service's slots run in this same thread, so the wait has to keep the event loop turning;
    // a blocking wait would keep Notify() from ever running.
    QTRY_COMPARE(sent.size(), 1);
    // The call being recorded doesn't mean that its reply has arrived. The notifier can learn the
    // id 41 only from the reply, and the next event needs it to replace this notification.
    QTRY_COMPARE(notifier.lastId(), 41u);
    notifier.tunnelDropped(QStringLiteral("office"), QStringLiteral("server closed the connection"));
    QTRY_COMPARE(sent.size(), 2);
    notifier.reconnected(QStringLiteral("office"));
    QTRY_COMPARE(sent.size(), 3);

    QCOMPARE(sent[0].title, QStringLiteral("office is connected"));
    QCOMPARE(sent[0].replaces, 0u);
    // The list alternates keys and labels: "default" is the key sent back on a click, "Open" the
    // text shown.
    QCOMPARE(sent[0].actions, (QStringList{QStringLiteral("default"), QStringLiteral("Open")}));
    QCOMPARE(sent[1].title, QStringLiteral("office was disconnected"));
    QCOMPARE(sent[1].body, QStringLiteral("server closed the connection"));
    // Each replaces the one before: one notification speaks of the connection at a time.
    QCOMPARE(sent[1].replaces, 41u);
    QCOMPARE(sent[2].title, QStringLiteral("office is connected again"));
    QCOMPARE(sent[2].replaces, 41u);
}

void TestDesktopNotifier::clickOnOursOpensTheWindow_data()
{
    QTest::addColumn<int>("idOffset"); // from the id of the notification sent
    QTest::addColumn<QString>("action");
    QTest::addColumn<bool>("opens");
    QTest::newRow("ours, clicked") << 0 << "default" << true;
    // The service has given out only 41, so this row clicks 48 with an action that would otherwise
    // count.
    QTest::newRow("another application's") << 7 << "default" << false;
    QTest::newRow("ours, another action") << 0 << "dismiss" << false;
}

void TestDesktopNotifier::clickOnOursOpensTheWindow()
{
    QFETCH(int, idOffset);
    QFETCH(QString, action);
    QList<Sent> sent;
    NotificationService service(sent);
    QVERIFY(service.start());
    DesktopNotifier notifier(QDBusConnection::sessionBus(), DesktopNotifier::Route::notifications);
    QSignalSpy open(&notifier, &DesktopNotifier::openRequested);
    notifier.tunnelCameUp(QStringLiteral("office"), QStringLiteral("10.77.0.50"));
    // Without the id from the reply, the notifier could not tell its own notification from another
    // one.
    QTRY_COMPARE(notifier.lastId(), 41u);

    service.click(service.lastId + uint(idOffset), action);
    QFETCH(bool, opens);
    // A click that should do nothing always costs the full 300 ms, while the expected signal ends
    // its wait as soon as it arrives, with 2000 ms as the limit.
    if (opens)
        QVERIFY(open.wait(2000));
    else
        QVERIFY(!open.wait(300));
}

void TestDesktopNotifier::portalInsideASandbox()
{
    QList<Sent> sent;
    // Both services run and share one list, so a message sent the wrong way would be recorded too
    // instead of failing unnoticed.
    NotificationService service(sent);
    NotificationPortal portal(sent);
    QVERIFY(service.start());
    QVERIFY(portal.start());
    DesktopNotifier notifier(QDBusConnection::sessionBus(), DesktopNotifier::Route::portal);
    QSignalSpy open(&notifier, &DesktopNotifier::openRequested);

    notifier.tunnelDropped(QStringLiteral("office"), QStringLiteral("server closed the connection"));
    QTRY_COMPARE(sent.size(), 1);
    QCOMPARE(sent[0].route, QStringLiteral("portal"));
    QCOMPARE(sent[0].portalId, QString::fromLatin1(DesktopNotifier::portalId));
    QCOMPARE(sent[0].title, QStringLiteral("office was disconnected"));
    QCOMPARE(sent[0].body, QStringLiteral("server closed the connection"));

    // The action is the same in both clicks and only the id differs, so it is the id that decides.
    portal.click(QStringLiteral("another"), QStringLiteral("app.open"));
    QVERIFY(!open.wait(300));
    portal.click(QString::fromLatin1(DesktopNotifier::portalId), QStringLiteral("app.open"));
    QVERIFY(open.wait(2000));
    // Nothing went to the notification service meanwhile.
    QCOMPARE(sent.size(), 1);
}

// Runs on a QCoreApplication, so no display is needed, only a session bus.
QTEST_GUILESS_MAIN(TestDesktopNotifier)
#include "tst_desktopnotifier.moc"
