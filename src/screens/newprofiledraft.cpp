/*
 * Holds the new-profile dialog's fields and hands the AppState a profile built from them. A URL
 * change may set the name as well, so urlChanged can be followed by nameChanged.
 */
#include "newprofiledraft.h"

#include "app/appstate.h"

namespace tessaway {

NewProfileDraft::NewProfileDraft(QObject *parent)
    : QObject(parent)
{
}

QString NewProfileDraft::nameFromUrl(const QString &url)
{
    const QStringList pieces = url.split(QStringLiteral("//"));
    // split() gives at least one piece, even for empty text, so at(0) is valid here.
    QString name = pieces.size() >= 2 ? pieces.at(1) : pieces.at(0);
    // With "gw.example.org/a:1" this cut leaves "gw.example.org/a" and the slash cut then
    // "gw.example.org".
    const qsizetype colon = name.indexOf(QLatin1Char(':'));
    if (colon >= 0)
        name.truncate(colon);
    const qsizetype slash = name.indexOf(QLatin1Char('/'));
    if (slash >= 0)
        name.truncate(slash);
    return name;
}

Profile NewProfileDraft::buildProfile(const QString &name, const QString &url)
{
    return Profile::create(name, url);
}

void NewProfileDraft::setAppState(AppState *state)
{
    if (m_appState == state)
        return;
    m_appState = state;
    Q_EMIT appStateChanged();
}

void NewProfileDraft::setName(const QString &name)
{
    if (m_name == name)
        return;
    m_name = name;
    Q_EMIT nameChanged();
}

void NewProfileDraft::setUrl(const QString &url)
{
    if (m_url == url)
        return;
    m_url = url;
    Q_EMIT urlChanged();
    if (!m_customize && !url.isEmpty())
        setName(nameFromUrl(url));
}

void NewProfileDraft::setCustomize(bool customize)
{
    if (m_customize == customize)
        return;
    m_customize = customize;
    Q_EMIT customizeChanged();
}

void NewProfileDraft::clear()
{
    setCustomize(false);
    setUrl(QString());
    // Needed on its own: setUrl() does not touch the name when the text is empty.
    setName(QString());
}

void NewProfileDraft::submit()
{
    // Adding shows no profile's settings, so it needs no unlock.
    if (!m_appState)
        return;
    // Each call builds a new profile object; the draft keeps its fields until clear().
    m_appState->addProfile(std::make_shared<Profile>(buildProfile(m_name, m_url)));
}

} // namespace tessaway
