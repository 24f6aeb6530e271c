#include "engine/deviceinfo.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

using namespace tessaway;

class TestDeviceInfo : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The machine identifier never leaves the machine as it is: what the gateway gets is a
    // stable, application-specific UUID that cannot be turned back into it.
    void uniqueIdIsAnAppSpecificUuid()
    {
        const QByteArray machine = "0123456789abcdef0123456789abcdef";
        const QString id = appSpecificMachineId(machine);
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"))
                    .match(id)
                    .hasMatch());
        QCOMPARE(appSpecificMachineId(machine), id);
        QVERIFY(!QString(id).remove(QLatin1Char('-')).contains(QString::fromLatin1(machine.left(12))));
        QVERIFY(appSpecificMachineId("fedcba9876543210fedcba9876543210") != appSpecificMachineId(machine));
    }

    void unreadableMachineIdGivesEmpty_data()
    {
        QTest::addColumn<QByteArray>("machine");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("short") << QByteArray("0123456789abcdef");
        QTest::newRow("not hex") << QByteArray("zz23456789abcdef0123456789abcdef");
    }
    void unreadableMachineIdGivesEmpty()
    {
        QFETCH(QByteArray, machine);
        QCOMPARE(appSpecificMachineId(machine), QString());
    }

    // A fixed machine gives a fixed identifier: the value is pinned, computed apart from this
    // code (HMAC-SHA256 keyed with the machine id over the application id, first 16 bytes, as a
    // version 4 UUID), so that no change to the derivation goes unnoticed by the gateways.
    void uniqueIdKnownAnswer()
    {
        QCOMPARE(appSpecificMachineId("0123456789abcdef0123456789abcdef"),
                 QStringLiteral("6ed70d0d-ebb6-44b7-9cfc-c45abfb73263"));
    }

    // The details of this machine against what its own files say. os-release is a shell
    // fragment: the shell reading it is the reference for its quoting.
    void platformSourceDescribesThisMachine()
    {
        auto source = platformDeviceInfo();
        QFile kernelHostName(QStringLiteral("/proc/sys/kernel/hostname"));
        QVERIFY(kernelHostName.open(QIODevice::ReadOnly));
        QCOMPARE(source->hostName(), QString::fromLocal8Bit(kernelHostName.readAll().trimmed()));
        QCOMPARE(source->deviceType(), QStringLiteral("linux"));
        const auto details = source->queryDetails();

        const QString osRelease = QFile::exists(QStringLiteral("/etc/os-release"))
            ? QStringLiteral("/etc/os-release") : QStringLiteral("/usr/lib/os-release");
        QProcess shell;
        shell.start(QStringLiteral("/bin/sh"),
                    {QStringLiteral("-c"), QStringLiteral(". \"$1\" && printf %s \"$VERSION_ID\""),
                     QStringLiteral("sh"), osRelease});
        QVERIFY(shell.waitForFinished(10000));
        QCOMPARE(shell.exitStatus(), QProcess::NormalExit);
        QCOMPARE(shell.exitCode(), 0);
        const QString versionId = QString::fromUtf8(shell.readAllStandardOutput());
        QCOMPARE(details.platformVersion, versionId);

        // The identifier derived from /etc/machine-id, never the id itself; none without one.
        QFile machineIdFile(QStringLiteral("/etc/machine-id"));
        const QByteArray machineId =
            machineIdFile.open(QIODevice::ReadOnly) ? machineIdFile.readAll().trimmed() : QByteArray();
        QCOMPARE(details.uniqueId, appSpecificMachineId(machineId));
        if (QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(QString::fromLatin1(machineId)).hasMatch()) {
            QVERIFY(!details.uniqueId.isEmpty());
            QVERIFY(!details.uniqueId.contains(QString::fromLatin1(machineId.left(8))));
        }
    }
};

QTEST_GUILESS_MAIN(TestDeviceInfo)
#include "tst_deviceinfo.moc"
