// The key provider when the system's libsecret cannot be loaded: run with LD_LIBRARY_PATH naming
// a folder whose libsecret-1.so.0 is not a library (tests/CMakeLists.txt). Every call reports
// "no Secret Service" with a sentence naming the library, and nothing crashes.

#include "profiles/keyprovider.h"

#include <QTemporaryDir>
#include <QTest>

#include <functional>

using namespace tessaway;

class TestSecretLibrary : public QObject
{
    Q_OBJECT

private slots:
    void unloadableLibrary_data()
    {
        QTest::addColumn<std::function<void(KeyProvider &)>>("call");
        QTest::newRow("load") << std::function<void(KeyProvider &)>([](KeyProvider &p) { p.load(); });
        QTest::newRow("save") << std::function<void(KeyProvider &)>([](KeyProvider &p) { p.save(FileKey::random()); });
    }

    void unloadableLibrary()
    {
        QFETCH(std::function<void(KeyProvider &)>, call);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("settings.store"));
        auto provider = platformKeyProvider(path);
        // Twice: the failure is kept, not a half-loaded library.
        for (int round = 0; round < 2; ++round) {
            try {
                call(*provider);
                QFAIL("no error without libsecret");
            } catch (const StoreError &error) {
                QCOMPARE(error.kind(), StoreError::Kind::noSecretService);
                const QString text = QString::fromUtf8(error.what());
                QVERIFY2(text.contains(QLatin1String("libsecret-1.so.0")) && text.contains(QLatin1String("libsecret-1-0")),
                         qPrintable(text));
            }
        }
        QVERIFY(provider->lockedPlaces().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestSecretLibrary)
#include "tst_secretlibrary.moc"
