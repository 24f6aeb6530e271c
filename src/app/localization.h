#pragma once

#include <QLocale>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace tessaway {

// A locale as the localization machinery asks about it: language, optional script and country.
struct LocaleId
{
    QString languageCode; // "en", "fr", ...
    QString scriptCode;   // "" when none
    QString countryCode;  // "" when none

    // The language code with a deprecated form mapped to the current one ("iw" -> "he",
    // "in" -> "id", ...), using Qt's locale data.
    QString canonicalLanguageCode() const;
    // "<language>[_<script>][_<country>]" with the canonical language code, e.g. "fr_FR".
    QString identifier() const;

    // The system's locale ("de_DE" gives {"de", "", "DE"}; a script is kept only when the
    // locale name carries one).
    static LocaleId fromQLocale(const QLocale &locale);
};

// The application's own string table. English only; its one entry is the application title.
class AppLocalizations : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Loaded through AppLocalizations::load().")
    Q_PROPERTY(QString title READ title CONSTANT FINAL)

public:
    // The delegate, as the root view's localization set-up uses it.
    // True exactly when the language is "en", whatever the country or script.
    static bool isSupported(const LocaleId &locale);
    // The table for "en" (after mapping deprecated language codes); completes at once. Any
    // other language throws Error: AppLocalizations.delegate failed to load unsupported locale
    // "<identifier>". followed by a sentence naming the table generator as the likely cause.
    static AppLocalizations *load(const LocaleId &locale, QObject *parent = nullptr);
    // Never reloaded on a locale change.
    static bool shouldReload() { return false; }

    // The supported locales: exactly language "en" with no country.
    static QList<LocaleId> supportedLocales();

    // "brannox".
    QString title() const;

private:
    explicit AppLocalizations(QObject *parent);
};

} // namespace tessaway
