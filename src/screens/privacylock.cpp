#include "screens/privacylock.h"

#include "app/appstate.h"
#include "app/navigator.h"

#include <QDebug>
#include <QMetaObject>

#include <utility>

namespace tessaway {

PrivacyLock::PrivacyLock(QObject *parent)
    : QObject(parent)
{
    connect(&m_pad, &PasscodePad::created, this, [this](const QString &code) {
        if (m_appState) {
            // Set: the same attempt goes on in unlock mode, also when the write failed (the
            // passcode is in effect; the window says it could not be saved).
            m_appState->setPasscode(code).then(this, [this](QFuture<void> stored) {
                check();
                try {
                    stored.waitForFinished();
                } catch (const std::exception &error) {
                    qDebug() << "The passcode could not be stored:" << error.what();
                }
            });
        }
        close();
    });
    connect(&m_pad, &PasscodePad::accepted, this, [this] {
        unlock();
        close();
    });
    m_pad.setCheck([this](const QString &entry) {
        return m_appState ? m_appState->checkPasscode(entry) : PasscodeVerdict::refused;
    });
}

PrivacyLock::~PrivacyLock()
{
    // A view going away takes its dialog's route with it; nobody is told any more.
    disconnect(m_popWatch);
    // With the pop watch gone, onRoutePopped() will not run for the pop below, so the verification
    // is cancelled here.
    cancelVerification();
    if (Navigator *navigator = m_appState && dialogOpen() ? m_appState->routeObserver().navigator() : nullptr)
        navigator->popRoute(m_routeKey);
}

void PrivacyLock::setAppState(AppState *state)
{
    if (m_appState == state)
        return;
    // The dialog's route lives on the old state's navigator, so it is closed while m_appState and
    // the pop watch still belong to that state.
    close();
    disconnect(m_rebuildHook);
    disconnect(m_popWatch);
    disconnect(m_attemptsWatch);
    m_appState = state;
    if (state) {
        m_attemptsWatch = connect(&state->passcodeAttempts(), &PasscodeAttempts::changed, this,
                                  &PrivacyLock::showWait);
        m_rebuildHook = state->onRebuild(this, [this] { checkOnce(); });
        m_popWatch = connect(&state->routeObserver(), &RouteObserver::didPop, this,
                             [this](const Route &route, const std::optional<Route> &) { onRoutePopped(route); });
    }
    Q_EMIT appStateChanged();
}

void PrivacyLock::setVerifier(QObject *verifier)
{
    if (m_verifier == verifier)
        return;
    disconnect(m_verifiedWatch);
    m_verifier = verifier;
    if (verifier) {
        // By name: the verifier is duck-typed (a C++ back end or a QML stand-in).
        m_verifiedWatch = connect(verifier, SIGNAL(verified()), this, SLOT(onVerified()));
        if (!m_verifiedWatch)
            qWarning() << "PrivacyLock: the verifier has no verified() signal:" << verifier;
    }
    Q_EMIT verifierChanged();
}

void PrivacyLock::setShown(bool shown)
{
    if (m_shown == shown)
        return;
    m_shown = shown;
    // Hiding the view also drops a check that has not run yet.
    m_checkPending = shown;
    Q_EMIT shownChanged();
    // A view that comes into sight has been built: check once after that.
    if (shown)
        QMetaObject::invokeMethod(this, &PrivacyLock::checkOnce, Qt::QueuedConnection);
}

void PrivacyLock::checkOnce()
{
    // Until the AppState is loaded, its builds carry the check on.
    if (!m_checkPending || !m_appState || !m_appState->isLoaded())
        return;
    m_checkPending = false;
    check();
}

void PrivacyLock::check()
{
    if (m_shown && m_appState && m_appState->isLoaded() && m_appState->locked())
        open();
}

void PrivacyLock::lockNow()
{
    if (!m_appState || !m_appState->isLoaded())
        return;
    m_appState->setLocked(true);
    open();
}

void PrivacyLock::open()
{
    if (dialogOpen())
        return;
    Navigator *navigator = m_appState ? m_appState->routeObserver().navigator() : nullptr;
    if (!navigator) {
        qWarning() << "PrivacyLock: no root navigator to open the lock dialog on";
        return;
    }
    // Reset comes first: it picks the mode, which decides whether the wait shown next blocks the
    // digits.
    m_pad.reset(m_appState->passcode());
    showWait();
    m_routeKey = navigator->pushDialog();
    Q_EMIT dialogOpenChanged();
    Q_EMIT openDialog();
}

void PrivacyLock::close()
{
    if (!dialogOpen())
        return;
    Navigator *navigator = m_appState ? m_appState->routeObserver().navigator() : nullptr;
    // Popping tells onRoutePopped, which finishes the close.
    if (navigator && navigator->popRoute(m_routeKey))
        return;
    // Not on top (or no navigator): nothing else may be popped for it; the dialog ends here.
    Route gone;
    // A route made up with the same key passes the test in onRoutePopped(), so state and signals
    // end as after a real pop.
    gone.key = m_routeKey;
    onRoutePopped(gone);
}

void PrivacyLock::onRoutePopped(const Route &route)
{
    // Key 0 means no dialog, so a popped route that carries 0 must not match an empty m_routeKey.
    if (route.key != m_routeKey || m_routeKey == 0)
        return;
    // Cleared before the signals: when the popup hides and dialogClosed() is called, close() finds
    // nothing open and returns.
    m_routeKey = 0;
    cancelVerification();
    Q_EMIT dialogOpenChanged();
    Q_EMIT closeDialog();
}

void PrivacyLock::showWait()
{
    m_pad.setWait(m_appState ? m_appState->passcodeAttempts().secondsLeft() : 0);
}

void PrivacyLock::dialogOpened()
{
    if (dialogOpen() && m_pad.unlockMode())
        verify();
}

void PrivacyLock::verify()
{
    if (!m_verifier || !dialogOpen() || !m_pad.unlockMode())
        return;
    // Only a start that could be invoked is remembered, so closing does not send cancel() for one
    // that failed.
    if (QMetaObject::invokeMethod(m_verifier, "start"))
        m_verifying = true;
    else
        qWarning() << "PrivacyLock: the verifier has no start() method:" << m_verifier.data();
}

void PrivacyLock::cancelVerification()
{
    // The flag drops before the call, so a second close sends no second cancel().
    if (m_verifier && std::exchange(m_verifying, false))
        QMetaObject::invokeMethod(m_verifier, "cancel");
}

void PrivacyLock::dialogClosed()
{
    close();
}

void PrivacyLock::onVerified()
{
    unlock();
    close();
}

void PrivacyLock::unlock()
{
    if (m_appState)
        m_appState->setLocked(false);
}

} // namespace tessaway
