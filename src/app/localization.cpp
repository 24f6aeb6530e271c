#include "app/localization.h"

#include "profiles/error.h"

namespace tessaway {

QString LocaleId::canonicalLanguageCode() const
{
    // Qt's locale data knows the deprecated codes ("iw", "in", "ji", "mo", ...) and maps them to
    // the current language; codes it does not know stay as given.
    // Language codes are lower case; Qt's lookup would also accept other spellings.
    if (languageCode != languageCode.toLower())
        return languageCode;
    const QLocale::Language language = QLocale::codeToLanguage(languageCode);
    if (language == QLocale::AnyLanguage || language == QLocale::C)
        return languageCode;
    const QString code = QLocale::languageToCode(language);
    return code.isEmpty() ? languageCode : code;
}

QString LocaleId::identifier() const
{
    QString id = canonicalLanguageCode();
    if (!scriptCode.isEmpty())
        id += QLatin1Char('_') + scriptCode;
    if (!countryCode.isEmpty())
        id += QLatin1Char('_') + countryCode;
    return id;
}

LocaleId LocaleId::fromQLocale(const QLocale &locale)
{
    LocaleId id;
    id.languageCode = QLocale::languageToCode(locale.language());
    // bcp47Name() names the script only when it is not the language's usual one.
    const QStringList parts = locale.bcp47Name().split(QLatin1Char('-'));
    if (parts.size() > 1 && parts[1].size() == 4)
        id.scriptCode = parts[1];
    if (locale.territory() != QLocale::AnyTerritory)
        id.countryCode = QLocale::territoryToCode(locale.territory());
    return id;
}

AppLocalizations::AppLocalizations(QObject *parent)
    : QObject(parent)
{
}

bool AppLocalizations::isSupported(const LocaleId &locale)
{
    return locale.canonicalLanguageCode() == QLatin1String("en");
}

AppLocalizations *AppLocalizations::load(const LocaleId &locale, QObject *parent)
{
    if (locale.canonicalLanguageCode() == QLatin1String("en"))
        return new AppLocalizations(parent);
    throw Error(QStringLiteral("AppLocalizations.delegate failed to load unsupported locale \"%1\". "
                               "This is likely an issue with the localizations generation tool. "
                               "Please file an issue on GitHub with a reproducible sample app and "
                               "the gen-l10n configuration that was used.")
                    .arg(locale.identifier()));
}

QList<LocaleId> AppLocalizations::supportedLocales()
{
    return {LocaleId{QStringLiteral("en"), QString(), QString()}};
}

QString AppLocalizations::title() const
{
    return QStringLiteral("brannox");
}

} // namespace tessaway
