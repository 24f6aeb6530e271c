// Whether the desktop shows a tray, as the window needs it: the notice said once, the close
// request that exits only without a tray, and the watch that follows a tray host coming and going.

#include "desktop/trayavailability.h"

#include <QSignalSpy>
#include <QTest>

using namespace tessaway;

namespace {
using Steps = QList<bool>; // what the probe answers at the start and at each refresh after it
}

class TestTrayAvailability : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void followsTheProbe_data();
    void followsTheProbe();
    void closeExitsOnlyWithoutATrayNow_data();
    void closeExitsOnlyWithoutATrayNow();
    void dismissedNoticeStaysAway();
    void pollWatchesTheTray();
};

void TestTrayAvailability::followsTheProbe_data()
{
    QTest::addColumn<Steps>("probe");
    QTest::addColumn<bool>("available");
    QTest::addColumn<QString>("notice");
    QTest::addColumn<int>("availableChanges");
    const QString notice = TrayAvailability::noTrayNotice;
    QTest::newRow("tray all along") << Steps{true, true} << true << QString() << 0;
    QTest::newRow("no tray from the start") << Steps{false, false} << false << notice << 1;
    QTest::newRow("tray host ends later") << Steps{true, false} << false << notice << 1;
    QTest::newRow("tray host starts later") << Steps{false, true} << true << QString() << 2;
    // Told once: a tray host that goes again does not bring the line back.
    QTest::newRow("tray flaps") << Steps{false, true, false} << false << QString() << 3;
}

void TestTrayAvailability::followsTheProbe()
{
    QFETCH(Steps, probe);
    qsizetype next = 0;
    TrayAvailability tray([&] { return probe.at(next); }, {}, 60000);
    QSignalSpy changed(&tray, &TrayAvailability::availableChanged);
    QSignalSpy noticeChanged(&tray, &TrayAvailability::noticeChanged);
    // The first answer came in the constructor, before the spies: count its change by hand.
    int changes = tray.available() ? 0 : 1;
    for (next = 1; next < probe.size(); ++next)
        tray.refresh();
    QTEST(tray.available(), "available");
    QTEST(tray.notice(), "notice");
    QTEST(int(changed.count()) + changes, "availableChanges");
}

void TestTrayAvailability::closeExitsOnlyWithoutATrayNow_data()
{
    QTest::addColumn<bool>("atStart");
    QTest::addColumn<bool>("atClose");
    QTest::addColumn<bool>("exits");
    QTest::newRow("with a tray") << true << true << false;
    QTest::newRow("without a tray") << false << false << true;
    // The close asks the probe itself rather than trusting the last poll.
    QTest::newRow("tray gone since the last poll") << true << false << true;
    QTest::newRow("tray come since the last poll") << false << true << false;
}

void TestTrayAvailability::closeExitsOnlyWithoutATrayNow()
{
    QFETCH(bool, atStart);
    QFETCH(bool, atClose);
    bool present = atStart;
    int exits = 0;
    TrayAvailability tray([&] { return present; }, [&] { ++exits; }, 60000);
    present = atClose;
    QTEST(tray.closeRequested(), "exits");
    QTEST(exits == 1, "exits");
    QCOMPARE(tray.available(), atClose);
}

void TestTrayAvailability::dismissedNoticeStaysAway()
{
    int exits = 0;
    TrayAvailability tray([] { return false; }, [&] { ++exits; }, 60000);
    QCOMPARE(tray.notice(), TrayAvailability::noTrayNotice);
    QSignalSpy noticeChanged(&tray, &TrayAvailability::noticeChanged);
    tray.dismissNotice();
    tray.refresh();
    QCOMPARE(tray.notice(), QString());
    QCOMPARE(noticeChanged.count(), 1);
    tray.exitApplication();
    QCOMPARE(exits, 1);
}

void TestTrayAvailability::pollWatchesTheTray()
{
    bool present = true;
    TrayAvailability tray([&] { return present; }, {}, 20);
    QSignalSpy changed(&tray, &TrayAvailability::availableChanged);
    present = false;
    QVERIFY(changed.wait(2000));
    QVERIFY(!tray.available());
}

QTEST_GUILESS_MAIN(TestTrayAvailability)
#include "tst_trayavailability.moc"
