/*
 * Checks a login page address, hands it to the user's browser and keeps the flag that says a login
 * is going on there. BrowserLogin::open() runs loginPageRefusal() first and calls the stored
 * opener only when that returns an empty text. Both follow one convention: an empty string means
 * success, and other text is the reason, which open() throws as Error. end() and cancel() clear
 * the flag, and changed() goes out only when its value flips.
 */
#include "app/browserlogin.h"

#include "desktop/ownenvironment.h"
#include "profiles/error.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QProcess>
#include <QVariantMap>

namespace tessaway {

QString loginPageRefusal(const QString &address)
{
    const QUrl url(address, QUrl::StrictMode);
    if (address.isEmpty() || !url.isValid())
        return QStringLiteral("The gateway's login page has no valid address.");
    if (url.scheme() != QLatin1String("https"))
        return QStringLiteral("The gateway's login page is not an https address (it is %1:).")
            .arg(url.scheme().isEmpty() ? QStringLiteral("no scheme, ") : url.scheme());
    if (url.host().isEmpty())
        return QStringLiteral("The gateway's login page names no host.");
    return QString();
}

namespace {

constexpr const char *kPortal = "org.freedesktop.portal.Desktop";

// The portal, when the session bus has it running or can start it.
bool portalAvailable(const QDBusConnection &bus)
{
    QDBusConnectionInterface *iface = bus.interface();
    if (!iface)
        return false;
    if (iface->isServiceRegistered(QString::fromLatin1(kPortal)))
        return true;
    // A portal that is not running may still be one the bus starts on demand. An error or no
    // answer within 2 seconds counts as no portal.
    const QDBusMessage names = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
        QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("org.freedesktop.DBus"),
        QStringLiteral("ListActivatableNames"));
    const QDBusMessage reply = bus.call(names, QDBus::Block, 2000);
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()
           && reply.arguments().first().toStringList().contains(QString::fromLatin1(kPortal));
}

} // namespace

QString openInDefaultBrowser(const QUrl &address)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    QString portalError;
    if (bus.isConnected() && portalAvailable(bus)) {
        QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(kPortal),
            QStringLiteral("/org/freedesktop/portal/desktop"), QStringLiteral("org.freedesktop.portal.OpenURI"),
            QStringLiteral("OpenURI"));
        call << QString() << address.toString(QUrl::FullyEncoded) << QVariantMap();
        const QDBusMessage reply = bus.call(call, QDBus::Block, 5000);
        if (reply.type() == QDBusMessage::ReplyMessage)
            return QString();
        // An error reply or a timeout falls through to xdg-open; the text is kept for the message
        // in case that fails too.
        portalError = reply.errorMessage();
    }
    // A plain argument list: the address is one argument, whatever it holds.
    QProcess browser;
    browser.setProgram(QStringLiteral("xdg-open"));
    browser.setArguments({address.toString(QUrl::FullyEncoded)});
    browser.setProcessEnvironment(environmentForChildren());
    // Started detached, xdg-open outlives this local QProcess.
    if (browser.startDetached())
        return QString();
    return portalError.isEmpty()
               ? QStringLiteral("No browser could be started (xdg-open is missing).")
               : QStringLiteral("No browser could be started (the desktop portal answered: %1).").arg(portalError);
}

BrowserLogin::BrowserLogin(QObject *parent)
    : QObject(parent)
    , m_opener(&openInDefaultBrowser)
{
}

void BrowserLogin::open(const QString &address)
{
    const QString refusal = loginPageRefusal(address);
    if (!refusal.isEmpty())
        throw Error(refusal);
    // Parsed in the same mode as in the check, so the address opened is the one that was checked.
    const QString failure = m_opener(QUrl(address, QUrl::StrictMode));
    if (!failure.isEmpty())
        throw Error(failure);
    if (!m_waiting) {
        m_waiting = true;
        Q_EMIT changed();
    }
}

void BrowserLogin::end()
{
    if (!m_waiting)
        return;
    m_waiting = false;
    Q_EMIT changed();
}

void BrowserLogin::cancel()
{
    if (!m_waiting)
        return;
    // The wait ends first, so whoever handles cancelRequested already sees waiting as false, and a
    // second cancel() from there does nothing.
    end();
    Q_EMIT cancelRequested();
}

} // namespace tessaway
