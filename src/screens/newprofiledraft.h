#pragma once

#include "app/appstate.h"
#include "profiles/profile.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace tessaway {



// What the "New Profile" dialog holds while it is open: the name, the gateway URL and whether
// the name is typed by the user (`customize`). While customize is off, every change of the
// URL derives the name from it.
class NewProfileDraft : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(tessaway::AppState *appState READ appState WRITE setAppState NOTIFY appStateChanged FINAL)
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged FINAL)
    Q_PROPERTY(QString url READ url WRITE setUrl NOTIFY urlChanged FINAL)
    Q_PROPERTY(bool customize READ customize WRITE setCustomize NOTIFY customizeChanged FINAL)

public:
    explicit NewProfileDraft(QObject *parent = nullptr);

    // The name a gateway URL gives: the part after the first "//" (the whole text when there
    // is none), cut at its first ":" and then at its first "/". "https://vpn.example.com:443/x"
    // gives "vpn.example.com"; "[2001:db8::1]:443" gives "[2001".
    static QString nameFromUrl(const QString &url);
    // The profile "OK" makes: a fresh id, openconnect, `name`, default local flags and one
    // remote whose host is the whole URL text.
    static Profile buildProfile(const QString &name, const QString &url);

    AppState *appState() const { return m_appState; }
    void setAppState(AppState *state);
    QString name() const { return m_name; }
    void setName(const QString &name);
    QString url() const { return m_url; }
    // Sets the URL; unless customize is on or the text is empty, the name follows it.
    void setUrl(const QString &url);
    bool customize() const { return m_customize; }
    void setCustomize(bool customize);

    // Back to an empty draft with customize off (each opening of the dialog).
    Q_INVOKABLE void clear();
    // Hands the profile to the AppState (appended unless an equal one is listed, then stored);
    // also while the AppState is locked (adding shows no stored settings).
    Q_INVOKABLE void submit();

Q_SIGNALS:
    void appStateChanged();
    void nameChanged();
    void urlChanged();
    void customizeChanged();

private:
    AppState *m_appState = nullptr;
    QString m_name;
    QString m_url;
    bool m_customize = false;
};

} // namespace tessaway
