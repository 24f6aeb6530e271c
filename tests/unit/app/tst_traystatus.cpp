// What the tray shows of each connection phase: the icon, the tooltip with the profile and the
// phase, and whether the menu offers "Disconnect".

#include "desktop/traystatus.h"

#include <QTest>

using namespace tessaway;

// trayLookFor() is called directly with a phase, a profile name and a summary, so neither a tray
// icon nor a running connection is needed.
class TestTrayStatus : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void lookOfEachPhase_data();
    void lookOfEachPhase();
};

void TestTrayStatus::lookOfEachPhase_data()
{
    using P = ConnectionPhase;
    QTest::addColumn<P>("phase");
    QTest::addColumn<QString>("profile");
    QTest::addColumn<QString>("summary");
    QTest::addColumn<QString>("icon");
    QTest::addColumn<QString>("toolTip");
    QTest::addColumn<bool>("disconnect");
    // The expected icons come from the header's own constants, so the rows check which icon is
    // chosen, not its path.
    const QString off = QString::fromLatin1(trayIconOff);
    const QString on = QString::fromLatin1(trayIconConnected);
    const QString between = QString::fromLatin1(trayIconConnecting);
    // Without a profile name the "name: " part is left out of the tooltip.
    QTest::newRow("nothing ever connected") << P::Off << "" << "" << off << "Tessaway · Not connected" << false;
    QTest::newRow("off") << P::Off << "office" << "" << off << "Tessaway · office: Not connected" << false;
    // A failure looks like Off, but the summary follows "Not connected: " as the reason.
    QTest::newRow("failed") << P::Failed << "office" << "server closed the connection" << off
                            << "Tessaway · office: Not connected: server closed the connection" << false;
    // An attempt that is still under way can already be disconnected; its summary is shown
    // unchanged in the tooltip.
    QTest::newRow("connecting") << P::Connecting << "office" << "Connecting…" << between
                                << "Tessaway · office: Connecting…" << true;
    QTest::newRow("connected") << P::Connected << "office" << "Connected · 10.77.0.50 · 12 min" << on
                               << "Tessaway · office: Connected · 10.77.0.50 · 12 min" << true;
    QTest::newRow("reconnecting") << P::Reconnecting << "office" << "Reconnecting…" << between
                                  << "Tessaway · office: Reconnecting…" << true;
    // Shares the icon of Connecting, but offers no "Disconnect", as the connection is already
    // ending.
    QTest::newRow("ending") << P::Ending << "office" << "Disconnecting…" << between
                            << "Tessaway · office: Disconnecting…" << false;
}

void TestTrayStatus::lookOfEachPhase()
{
    QFETCH(ConnectionPhase, phase);
    QFETCH(QString, profile);
    QFETCH(QString, summary);
    const TrayLook look = trayLookFor(phase, profile, summary);
    // QTEST compares with the named column of the current row, so these three columns need no
    // QFETCH.
    QTEST(look.iconPath, "icon");
    QTEST(look.toolTip, "toolTip");
    QTEST(look.offerDisconnect, "disconnect");
}

QTEST_GUILESS_MAIN(TestTrayStatus)
#include "tst_traystatus.moc"
