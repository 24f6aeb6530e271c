#include "app/platformbackends.h"
#include "desktop/userverification.h"
#include "profiles/error.h"

#include <QTest>

using namespace tessaway;

class TestPlatformBackends : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void defaultOrder()
    {
        QStringList names;
        for (const PlatformBackend &backend : platformBackends())
            names << backend.name;
        QCOMPARE(names, (QStringList{"device information", "file selection dialog",
                                     "encrypted key-value storage", "user verification",
                                     "application directories", "opening web addresses"}));
        QCOMPARE(registerPlatformBackends(), 6);
    }

    // The application has one user verification, owned by the application object, whoever
    // asks for it and however often the back ends register.
    void oneUserVerification()
    {
        registerPlatformBackends();
        registerPlatformBackends();
        const auto made = QCoreApplication::instance()->findChildren<UserVerification *>(Qt::FindDirectChildrenOnly);
        QCOMPARE(made.size(), 1);
        QCOMPARE(userVerification(), made.constFirst());
    }

    // A failing back end is reported by name with its error; the rest still register.
    void failureIsPrintedAndSkipped()
    {
        QStringList ran;
        const std::vector<PlatformBackend> backends{
            {QStringLiteral("first"), [&] { ran << "first"; }},
            {QStringLiteral("user verification"), [&] { ran << "broken"; throw Error(QStringLiteral("no polkit agent")); }},
            {QStringLiteral("last"), [&] { ran << "last"; }},
        };
        QTest::ignoreMessage(QtDebugMsg, "Failed to register the user verification back end: no polkit agent");
        QCOMPARE(registerPlatformBackends(backends), 2);
        QCOMPARE(ran, (QStringList{"first", "broken", "last"}));
    }
};

QTEST_GUILESS_MAIN(TestPlatformBackends)
#include "tst_platformbackends.moc"
