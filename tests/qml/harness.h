#pragma once

#include "app/appstate.h"
#include "app/navigator.h"

#include <QObject>
#include <QTemporaryDir>
#include <QUrl>
#include <QStringList>
#include <QVariant>

#include <memory>


// What a QML test reaches as `harness`: a real AppState on the test engine and the real
// encrypted store of the private test session, a navigator observed by it, and the few levers
// a test needs around them (fixtures, the engine's call log, status reports, restarts).
class QmlTestHarness : public QObject
{
    Q_OBJECT
    Q_PROPERTY(tessaway::AppState *appState READ appState NOTIFY appStateChanged)
    Q_PROPERTY(tessaway::Navigator *navigator READ navigator NOTIFY appStateChanged)

public:
    explicit QmlTestHarness(QObject *parent = nullptr);
    ~QmlTestHarness() override;

    tessaway::AppState *appState() const { return m_state.get(); }
    tessaway::Navigator *navigator() const { return m_navigator.get(); }

    // Ends every engine connection, empties the store (no profiles, no passcode, theme
    // "system") and starts a fresh AppState on it, locked as after a start.
    Q_INVOKABLE void reset();
    // A fresh AppState on the same store, loaded (as after a restart of the application).
    Q_INVOKABLE void restart();

    // Adds a profile through the AppState and waits for the write. `spec` members: name, host,
    // type ("openconnect"...), otp (bool: the first remote asks for a one-time password),
    // remotes ("absent" | "empty"), local ("absent"), lastErr (text). Returns the new profile's id.
    Q_INVOKABLE QString addProfile(const QVariantMap &spec);
    // Adds `count` openconnect profiles named "Profile <n>" in one write.
    Q_INVOKABLE void addProfiles(int count);
    // Sets the listed profile's last error (null: none), then writes the list and notifies.
    Q_INVOKABLE void setLastError(const QString &id, const QVariant &text);
    // The listed profile as its JSON object (members in stored order); null when not listed.
    Q_INVOKABLE QVariant profileJson(const QString &id) const;
    // The stored list, read back from the store file.
    Q_INVOKABLE QVariantList storedProfiles();
    // Writes `content` into a file named `name` in a folder of the test; returns its URL.
    Q_INVOKABLE QUrl writeTempFile(const QString &name, const QByteArray &content);
    // The same, with the content given in Base64 (a binary file: a JavaScript string would reach
    // writeTempFile as UTF-8).
    Q_INVOKABLE QUrl writeTempFileFromBase64(const QString &name, const QString &base64);
    // Makes a folder named `name` in a folder of the test; returns its URL.
    Q_INVOKABLE QUrl makeTempFolder(const QString &name);
    // Turns the listed profile's switch on (no lock check: that is the screens' business).
    Q_INVOKABLE void connectProfile(const QString &id);
    // Whether the listed profile's engine connection runs and its tunnel is up.
    Q_INVOKABLE bool tunnelUp(const QString &id) const;
    // Whether a file whose name contains `part` is mapped into this process.
    Q_INVOKABLE static bool mapped(const QString &part);

    // Stores `code` as the passcode through the AppState and waits for it.
    Q_INVOKABLE void setPasscode(const QString &code);
    // What the store holds under "passcode" ("" when none) and "themeMode" ("system", "light",
    // "dark"), read back from the store.
    Q_INVOKABLE QString storedPasscode();
    Q_INVOKABLE QString storedThemeMode();
    // Writes a theme mode into the store behind the AppState's back: a later write by the
    // AppState overwrites it, so a test sees whether one happened.
    Q_INVOKABLE void storeThemeModeDirectly(const QString &name);

    // The engine's calls so far (initLogger left out, repeated disconnects counted once).
    // The text on the application's clipboard.
    Q_INVOKABLE static QString clipboardText();
    Q_INVOKABLE QStringList engineCalls() const;
    Q_INVOKABLE void clearEngineCalls();
    // Ends every running vpnConnect with `message` as its closing message.
    Q_INVOKABLE void finishConnections(const QString &message);
    // What vpnStatus answers from now on.
    Q_INVOKABLE void setEngineStatus(const QString &text);
    // A report on the message channel, as the engine sends it.
    Q_INVOKABLE void report(const QVariantMap &report);
    // The application's window as the start-up builds it (Main.qml with its own navigator, the
    // connection status, theme and strings) on this AppState, hidden; gone with the next reset.
    Q_INVOKABLE QObject *openWindow();

Q_SIGNALS:
    void appStateChanged();

private:
    void settleEngine();

    tessaway::VpnService *m_service = nullptr;
    std::unique_ptr<tessaway::AppState> m_state;
    std::unique_ptr<tessaway::Navigator> m_navigator;
    std::unique_ptr<QObject> m_windowOwner; // owns what openWindow made
    QTemporaryDir m_files;
    int m_callsSeen = 0; // engine calls before the last clearEngineCalls
};
