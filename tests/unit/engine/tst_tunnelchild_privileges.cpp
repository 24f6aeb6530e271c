// The tunnel process (corlith-tunnel, as built) runs only as corlithd starts it: under an
// unprivileged uid, real and effective, with no_new_privs. Started any other way it refuses, with
// its reason, before it reads anything.
#include <QtTest>

#include "support/toolskip.h"

#include <unistd.h>

namespace {

// Looked for inside the child's standard error: the refused rows need it there, the accepted row
// needs it absent.
constexpr const char *kRefused = "corlith-tunnel refuses to run with privileges";

} // namespace

class TestTunnelChildPrivileges : public QObject {
    Q_OBJECT

private slots:
    void refusesPrivileges_data()
    {
        QTest::addColumn<QStringList>("ids"); // setpriv's options
        QTest::addColumn<bool>("refused");
        const QString other = QStringLiteral("61999");
        // --reuid sets the real and the effective uid together. setpriv takes a change of gid only
        // along with a choice about supplementary groups, hence --clear-groups.
        const QStringList unprivileged{"--reuid=" + other, "--regid=" + other, QStringLiteral("--clear-groups")};
        QTest::newRow("root, no_new_privs") << QStringList{QStringLiteral("--nnp")} << true;
        // Only one of the two uids is root here and in the next row, so a check of just the other
        // one would let a row through.
        QTest::newRow("real uid root") << QStringList{QStringLiteral("--ruid=0"), "--euid=" + other, "--regid=" + other,
                                                      QStringLiteral("--clear-groups"), QStringLiteral("--nnp")}
                                       << true;
        QTest::newRow("effective uid root") << QStringList{"--ruid=" + other, QStringLiteral("--euid=0"), "--regid=" + other,
                                                           QStringLiteral("--clear-groups"), QStringLiteral("--nnp")}
                                            << true;
        // Differs from the accepted row by --nnp alone, so the refusal can come only from the
        // missing no_new_privs.
        QTest::newRow("without no_new_privs") << unprivileged << true;
        QTest::newRow("as corlithd starts it") << (unprivileged + QStringList{QStringLiteral("--nnp")}) << false;
    }

    void refusesPrivileges()
    {
        QFETCH(QStringList, ids);
        QFETCH(bool, refused);
        if (geteuid() != 0)
            TESSAWAY_SKIP_MISSING("starting a process under other uids needs root");
        QProcess child;
        // setpriv replaces itself with the program named after its options, so the exit code and
        // standard error read below are that program's.
        child.start(QStringLiteral("setpriv"), ids << QStringLiteral(CORLITH_TUNNEL));
        QVERIFY(child.waitForStarted());
        // A child that gets past the privilege check meets end of input instead of waiting for a
        // request.
        child.closeWriteChannel();
        QVERIFY(child.waitForFinished(10000));
        const QString err = QString::fromUtf8(child.readAllStandardError());
        // A failure of setpriv itself also ends in an exit code and must not pass for the child's
        // answer.
        QVERIFY2(!err.contains(QLatin1String("setpriv:")), qPrintable(err));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        if (refused) {
            QVERIFY2(err.contains(QLatin1String(kRefused)), qPrintable(err));
            QCOMPARE(child.exitCode(), 2);
        } else {
            // It got as far as its tunnel request, which nobody sends here.
            QVERIFY2(!err.contains(QLatin1String(kRefused)), qPrintable(err));
            QCOMPARE(child.exitCode(), 1);
        }
    }
};

TESSAWAY_GUILESS_TEST_MAIN(TestTunnelChildPrivileges)
#include "tst_tunnelchild_privileges.moc"
