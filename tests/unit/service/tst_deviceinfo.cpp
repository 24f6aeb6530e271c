#include "engine/deviceinfo.h"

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

    void platformSourceDescribesThisMachine()
    {
        auto source = platformDeviceInfo();
        QVERIFY(!source->hostName().isEmpty());
        QCOMPARE(source->deviceType(), QStringLiteral("linux"));
        const auto details = source->queryDetails();
        QVERIFY(!details.platformVersion.contains(QLatin1Char('"')));
    }
};

QTEST_GUILESS_MAIN(TestDeviceInfo)
#include "tst_deviceinfo.moc"
