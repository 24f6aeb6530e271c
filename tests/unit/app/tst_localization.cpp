/*
 * Checks how locale ids are spelled and which of them the application's text table loads for. The
 * load rows run one path: build a LocaleId from its three parts, compare its identifier and the
 * support answer, then either load the table and read its title or expect an Error that names the
 * locale. The systemLocale rows enter through QLocale instead and confirm that the supported list
 * stays a single entry.
 */
#include "app/localization.h"
#include "profiles/error.h"

#include <QTest>

using namespace tessaway;

class TestLocalization : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void load_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("country");
        QTest::addColumn<bool>("supported");
        QTest::addColumn<QString>("identifier");

        QTest::newRow("en") << "en" << "" << "" << true << "en";
        // Empty parts are left out together with their separator: "en", "", "US" gives "en_US",
        // not "en__US".
        QTest::newRow("en_US") << "en" << "" << "US" << true << "en_US";
        QTest::newRow("en_Latn_GB") << "en" << "Latn" << "GB" << true << "en_Latn_GB";
        QTest::newRow("fr") << "fr" << "" << "" << false << "fr";
        QTest::newRow("de_DE") << "de" << "" << "DE" << false << "de_DE";
        // A deprecated code is named by its current form.
        QTest::newRow("iw_IL") << "iw" << "" << "IL" << false << "he_IL";
        // The match is case-sensitive and the identifier keeps the case it was given, so "EN" is
        // refused although "en" loads.
        QTest::newRow("EN is not en") << "EN" << "" << "" << false << "EN";
    }

    void load()
    {
        QFETCH(QString, language);
        QFETCH(QString, script);
        QFETCH(QString, country);
        QFETCH(bool, supported);
        QFETCH(QString, identifier);

        const LocaleId locale{language, script, country};
        QCOMPARE(locale.identifier(), identifier);
        QCOMPARE(AppLocalizations::isSupported(locale), supported);
        QVERIFY(!AppLocalizations::shouldReload());
        if (supported) {
            // The caller owns the returned table, hence the unique_ptr here and the delete in the
            // failing branch.
            std::unique_ptr<AppLocalizations> table(AppLocalizations::load(locale));
            QCOMPARE(table->title(), QStringLiteral("brannox"));
            return;
        }
        try {
            delete AppLocalizations::load(locale);
            QFAIL("an unsupported locale loaded");
        } catch (const Error &e) {
            // The message carries the canonical identifier, not the input: the iw_IL row must read
            // "he_IL" here.
            const QString prefix = QStringLiteral("AppLocalizations.delegate failed to load unsupported locale \"%1\". ").arg(identifier);
            QVERIFY2(e.message().startsWith(prefix), qPrintable(e.message()));
            QVERIFY(e.message().contains(QLatin1String("localizations generation tool")));
        }
    }

    void systemLocale_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("supported");
        QTest::newRow("en_US") << "en_US" << true;
        QTest::newRow("en_GB") << "en_GB" << true;
        QTest::newRow("fr_FR") << "fr_FR" << false;
        QTest::newRow("de_DE") << "de_DE" << false;
    }

    // Whatever the system's language, the application resolves to its one supported locale.
    void systemLocale()
    {
        QFETCH(QString, name);
        QFETCH(bool, supported);
        // The QLocale is built from an explicit name, so the result does not depend on the machine
        // running the test.
        const LocaleId id = LocaleId::fromQLocale(QLocale(name));
        QCOMPARE(AppLocalizations::isSupported(id), supported);
        const QList<LocaleId> locales = AppLocalizations::supportedLocales();
        QCOMPARE(locales.size(), 1);
        QCOMPARE(locales.first().identifier(), QStringLiteral("en"));
    }
};

QTEST_GUILESS_MAIN(TestLocalization)
#include "tst_localization.moc"
