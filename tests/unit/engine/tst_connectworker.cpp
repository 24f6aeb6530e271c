/*
 * Checks that a connect worker reports the end of its connection exactly once, whatever the engine
 * does. A worker thread blocks in vpnConnect; when that returns, its closing message and then an
 * end notice go through a ResultSender to the ResultPort, which emits them on its own thread. The
 * tests start a worker, wait until the engine blocks, let the call finish and wait for the end
 * notice. An environment variable tells which engine library the run has, and tests that do not
 * fit it are skipped.
 */
#include "engine/connectworker.h"
#include "engine/nativevpnbindings.h"
#include "engine/resultport.h"
#include "fakes/testengine.h"
#include "profiles/error.h"

#include <QSignalSpy>
#include <QDir>
#include <QThread>
#include <QtTest>

#include <set>

using namespace tessaway;

namespace {

// The tests tell apart "full", a working engine, and "missing", no library; another value is taken
// as a library without vpnConnect.
QString variant()
{
    return qEnvironmentVariable("TESTENGINE_VARIANT");
}

struct Delivery
{
    quint64 tag;
    QString message;
    QThread *thread;
};

// Collects every delivery of a port with the thread it happened on, and the end notices.
class Receiver
{
public:
    // With direct connections the lambdas run on the thread that emits, so currentThread() shows
    // where the port really delivers. A queued connection would hide a signal emitted from the
    // worker's thread.
    explicit Receiver(ResultPort &port)
    {
        QObject::connect(
            &port, &ResultPort::received, &port,
            [this](quint64 tag, const QString &message) {
                deliveries.push_back({tag, message, QThread::currentThread()});
            },
            Qt::DirectConnection);
        QObject::connect(
            &port, &ResultPort::ended, &port,
            [this](quint64 tag) {
                ended.push_back(tag);
                // Storing the count at this moment proves the order: 1 means that the message came
                // before the end notice.
                deliveriesAtEnd.push_back(deliveries.size());
            },
            Qt::DirectConnection);
    }
    // Waits for the end notices of `count` workers: a worker sends nothing after its own.
    bool waitEnded(size_t count)
    {
        // qWaitFor() keeps the event loop running, without which nothing queued for the port would
        // arrive; after five seconds it gives up and returns false.
        return QTest::qWaitFor([&] { return ended.size() >= count; }, 5000);
    }
    std::vector<Delivery> deliveries;
    std::vector<quint64> ended;
    std::vector<size_t> deliveriesAtEnd; // deliveries seen when each end notice arrived
};

Json someRequest()
{
    return Json::parse(R"({"logLevel":"Info","host":"gw"})");
}

// Threads of this process; a worker's thread is gone only after its last send.
int threadCount()
{
    // Linux lists one directory per thread of the process here.
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

} // namespace

class TestConnectWorker : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        // In the "missing" variant there is no engine library whose record could be cleared.
        if (variant() != QLatin1String("missing"))
            testengine::reset();
    }

    void deliversClosingMessageOnce_data();
    void deliversClosingMessageOnce();
    void disconnectEndsConnection();
    void unreadableResultStillEnds_data();
    void unreadableResultStillEnds();
    void missingEngineStillEnds();
    void twoWorkersEachDeliverOnce();
    void portGoneBeforeTheEnd();
};

void TestConnectWorker::deliversClosingMessageOnce_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("message");
    QTest::newRow("empty") << QByteArray("") << QString();
    QTest::newRow("text") << QByteArray("Server closed the connection")
                          << QStringLiteral("Server closed the connection");
    QTest::newRow("non-ascii") << QByteArray("Verbindung getrennt: \xC3\xBC \xE2\x9C\x93 \xF0\x9F\x98\x80")
                               << QStringLiteral("Verbindung getrennt: ü ✓ 😀");
}

void TestConnectWorker::deliversClosingMessageOnce()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, message);
    if (variant() != QLatin1String("full"))
        QSKIP("needs a working engine");

    ResultPort port;
    Receiver receiver(port);
    startConnectWorker(someRequest(), 42, port.sender());
    QVERIFY(testengine::waitBlocked(1));
    // Handles events already queued, so that a message sent too early would show up in the check
    // below.
    QCoreApplication::processEvents();
    QVERIFY(receiver.deliveries.empty()); // nothing while the connection lasts

    QCOMPARE(testengine::finishOldest(bytes), 1);
    QVERIFY(receiver.waitEnded(1));
    QCOMPARE(receiver.ended, std::vector<quint64>{42});
    QCOMPARE(receiver.deliveriesAtEnd, std::vector<size_t>{1}); // the message, then the end
    QCOMPARE(receiver.deliveries[0].tag, quint64(42));
    QCOMPARE(receiver.deliveries[0].message, message);
    // The worker sends from its own thread, but delivery has to happen on the port's.
    QCOMPARE(receiver.deliveries[0].thread, port.thread());
    // A second message may still be queued after the end notice; this gives it a chance to appear
    // before the count is checked again.
    QCoreApplication::processEvents();
    QCOMPARE(receiver.deliveries.size(), size_t(1));
    // The worker touched vpnConnect only: no initLogger of its own.
    QCOMPARE(testengine::calls(), QStringList{QStringLiteral("vpnConnect")});
}

void TestConnectWorker::disconnectEndsConnection()
{
    if (variant() != QLatin1String("full"))
        QSKIP("needs a working engine");
    ResultPort port;
    Receiver receiver(port);
    startConnectWorker(someRequest(), 3, port.sender());
    QVERIFY(testengine::waitBlocked(1));

    // These bindings belong to the test, not to the worker, yet the disconnect must end the call
    // that blocks in the worker's thread.
    NativeVpnBindings bindings(NativeVpnBindings::openLibrary());
    bindings.vpnDisconnect();
    QVERIFY(receiver.waitEnded(1));
    QCOMPARE(receiver.deliveries.size(), size_t(1));
    QCOMPARE(receiver.deliveries[0].tag, quint64(3));
    // An ordinary disconnect carries no text, so the message is empty.
    QCOMPARE(receiver.deliveries[0].message, QString());
}

void TestConnectWorker::unreadableResultStillEnds_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // A null result is not the same as the empty text above: empty is a normal end without a
    // message, null counts as unreadable.
    QTest::newRow("null") << QByteArray();
    QTest::newRow("malformed") << QByteArray("closed \xFF");
    QTest::newRow("truncated") << QByteArray("closed \xE2\x9C");
    QTest::newRow("overlong") << QByteArray("\xC0\xAF");
}

// A result that cannot be read still ends the connection, with a plain message instead.
void TestConnectWorker::unreadableResultStillEnds()
{
    QFETCH(QByteArray, bytes);
    if (variant() != QLatin1String("full"))
        QSKIP("needs a working engine");
    ResultPort port;
    Receiver receiver(port);
    startConnectWorker(someRequest(), 1, port.sender());
    QVERIFY(testengine::waitBlocked(1));
    QCOMPARE(testengine::finishOldest(bytes), 1);
    QVERIFY(receiver.waitEnded(1));
    QCOMPARE(receiver.deliveries.size(), size_t(1));
    QCOMPARE(receiver.deliveries[0].message, QString::fromLatin1(unreadableClosingMessage));
}

// Without a library, or without vpnConnect in it, the worker ends at once and says why.
void TestConnectWorker::missingEngineStillEnds()
{
    if (variant() == QLatin1String("full"))
        QSKIP("needs a run without library or without vpnConnect");
    ResultPort port;
    Receiver receiver(port);
    // There is no waitBlocked() here, because without vpnConnect no call ever blocks.
    startConnectWorker(someRequest(), 1, port.sender());
    QVERIFY(receiver.waitEnded(1));
    QCOMPARE(receiver.deliveries.size(), size_t(1));
    const QString message = receiver.deliveries[0].message;
    if (variant() == QLatin1String("missing")) {
        QVERIFY2(message.contains(QLatin1String("could not be opened")), qPrintable(message));
    } else {
        QVERIFY2(message.contains(QLatin1String("no entry point vpnConnect")), qPrintable(message));
        QCOMPARE(testengine::calls(), QStringList()); // and it tried no other entry point
    }
}

void TestConnectWorker::twoWorkersEachDeliverOnce()
{
    if (variant() != QLatin1String("full"))
        QSKIP("needs a working engine");
    ResultPort port;
    Receiver receiver(port);
    startConnectWorker(someRequest(), 1, port.sender());
    startConnectWorker(someRequest(), 2, port.sender());
    // Both calls must be blocked before either is finished, so that the two connections really
    // overlap.
    QVERIFY(testengine::waitBlocked(2));

    QCOMPARE(testengine::finishOldest("first"), 1);
    QCOMPARE(testengine::finishOldest("second"), 1);
    QVERIFY(receiver.waitEnded(2));
    QCOMPARE(receiver.deliveries.size(), size_t(2));

    // Sets, because the threads race to enter the engine: worker 2 may hold the oldest call and so
    // receive "first".
    std::set<quint64> tags;
    std::set<QString> messages;
    for (const auto &d : receiver.deliveries) {
        tags.insert(d.tag);
        messages.insert(d.message);
        QCOMPARE(d.thread, port.thread());
    }
    // With exactly two deliveries, finding both tags shows that each worker delivered once. The
    // extra parentheses keep the macro from splitting its argument at the comma.
    QVERIFY((tags == std::set<quint64>{1, 2}));
    QVERIFY((messages == std::set<QString>{QStringLiteral("first"), QStringLiteral("second")}));
}

void TestConnectWorker::portGoneBeforeTheEnd()
{
    if (variant() != QLatin1String("full"))
        QSKIP("needs a working engine");
    // Taken before the worker starts, so that its thread can be seen to appear and, after the port
    // is gone, to end.
    const int threadsBefore = threadCount();
    auto port = std::make_unique<ResultPort>();
    // The sender is kept apart from the port because it is used again after the port is destroyed.
    const ResultSender sender = port->sender();
    startConnectWorker(someRequest(), 9, sender);
    QVERIFY(testengine::waitBlocked(1));
    QCOMPARE(threadCount(), threadsBefore + 1);
    port.reset();

    // The worker's sends find no port and go nowhere; its thread ends after its last send.
    QCOMPARE(testengine::finishOldest("late"), 1);
    // The thread ends some time after its call returns, so the count is polled.
    QTRY_COMPARE(threadCount(), threadsBefore);
    QCoreApplication::processEvents();
    // send() reports false when the port no longer exists, and so does a default-made sender that
    // never had one.
    QVERIFY(!sender.send(1, QStringLiteral("x")));
    QVERIFY(!ResultSender().send(1, QStringLiteral("x")));
}

QTEST_GUILESS_MAIN(TestConnectWorker)
#include "tst_connectworker.moc"
