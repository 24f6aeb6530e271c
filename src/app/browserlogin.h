#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <functional>

namespace tessaway {

// Why the engine's login page `address` must not be opened ("" when it may be): only an https
// address with a host goes to the browser, never a file, a command or another scheme.
QString loginPageRefusal(const QString &address);

// Opens an address in the user's default browser: the desktop portal's OpenURI when the session
// has one, else xdg-open (started as a plain argument list, never through a shell). Returns ""
// or why nothing was opened.
QString openInDefaultBrowser(const QUrl &address);

// The login that continues in the user's browser: while `waiting`, the home screen shows
// `message` with a Cancel button. open() comes from the engine (its openLoginPage call); the
// connection's end, or its tunnel coming up, ends the wait.
class BrowserLogin : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The AppState holds the browser login.")
    Q_PROPERTY(bool waiting READ waiting NOTIFY changed FINAL)
    Q_PROPERTY(QString message READ message CONSTANT FINAL)

public:
    // Opens an address; replaced in tests that must see what would have been opened.
    using Opener = std::function<QString(const QUrl &)>;

    explicit BrowserLogin(QObject *parent = nullptr);

    bool waiting() const { return m_waiting; }
    static QString message() { return QStringLiteral("Continue the login in your browser"); }
    void setOpener(Opener opener) { m_opener = std::move(opener); }

    // Checks the address and opens it; throws Error with the reason (nothing opened, not
    // waiting) when it is refused or cannot be opened. Afterwards waiting until end().
    void open(const QString &address);
    // The login is over (its tunnel is up, or the connection ended): nothing waits any more.
    void end();
    // The user's Cancel: cancelRequested, once, while waiting.
    Q_INVOKABLE void cancel();

Q_SIGNALS:
    void changed();
    void cancelRequested();

private:
    Opener m_opener;
    bool m_waiting = false;
};

} // namespace tessaway
