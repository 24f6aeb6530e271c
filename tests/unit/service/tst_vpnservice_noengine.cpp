/*
 * The test binary starts a copy of itself for each data row, with the row's directory as the
 * library path and a marker variable set. The copy enters the same method, sees the marker and
 * tries to construct the service. Its exit code and stderr carry the outcome back to the parent,
 * which does the checking.
 */
#include "engine/vpnservice.h"
#include "profiles/error.h"
#include "profiles/securestore.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace tessaway;

// Creation fails, naming the library, when the engine cannot be opened or lacks initLogger.
class TestVpnServiceCreation : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Row names double as command-line selectors for the child, so they must stay unique.
    void creationFails_data()
    {
        QTest::addColumn<QString>("variantDir");
        QTest::addColumn<QString>("expected");
        QTest::newRow("missing library") << QStringLiteral(TESTENGINE_DIR_MISSING) << QStringLiteral("libcorlith.so");
        QTest::newRow("no initLogger") << QStringLiteral(TESTENGINE_DIR_NO_INITLOGGER) << QStringLiteral("initLogger");
    }
    void creationFails()
    {
        QFETCH(QString, variantDir);
        QFETCH(QString, expected);
        // LD_LIBRARY_PATH is read once per process: run each case as a child of this test.
        if (qEnvironmentVariableIsSet("TESSAWAY_CREATION_CHILD")) {
            QTemporaryDir dir;
            const QString path = dir.filePath(QStringLiteral("store"));
            VpnServiceOptions options;
            options.store = std::make_unique<ProfileStore>(
                std::make_unique<SecureStore>(path, platformKeyProvider(path)));
            options.installChannel = false;
            try {
                VpnService service(std::move(options));
            } catch (const Error &e) {
                // The prefix lets the parent tell a caught Error from other stderr output. Exit
                // code 3 means creation threw and 0 means it succeeded; exiting either way keeps
                // the child from going on to spawn another.
                fprintf(stderr, "CREATION-ERROR: %s\n", e.what());
                ::exit(3);
            }
            ::exit(0);
        }
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TESSAWAY_CREATION_CHILD"), QStringLiteral("1"));
        env.insert(QStringLiteral("LD_LIBRARY_PATH"), variantDir);
        child.setProcessEnvironment(env);
        // The second row gives "creationFails:no initLogger", passed as one argument, so the space
        // needs no quoting.
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("creationFails:") + QString::fromLatin1(QTest::currentDataTag())});
        // False if the child never starts or runs past 10 seconds.
        QVERIFY(child.waitForFinished(10000));
        const QString err = QString::fromUtf8(child.readAllStandardError());
        QCOMPARE(child.exitCode(), 3);
        QVERIFY2(err.contains(QStringLiteral("CREATION-ERROR")) && err.contains(expected), qPrintable(err));
    }
};

QTEST_GUILESS_MAIN(TestVpnServiceCreation)
#include "tst_vpnservice_noengine.moc"
