/*
 * Turns the home screen's row actions into calls on the AppState or signals to the view, and feeds
 * last errors one by one to the message bar. Rows are resolved to shared profiles at the moment of
 * the call, so a stale or missing row ends the action quietly. Errors travel from the profiles
 * through takeLastErrors() into a queue that showNextMessage() empties, paced by two single-shot
 * timers.
 */
#include "homecontroller.h"

#include "app/appstate.h"
#include "app/navigator.h"
#include "profilelistmodel.h"
#include "profiles/whenfinished.h"
#include "statustext.h"

namespace tessaway {

HomeController::HomeController(QObject *parent)
    : QObject(parent)
{
    m_messageTimer.setSingleShot(true);
    m_messageGap.setSingleShot(true);
    m_messageGap.setInterval(messageGapMs);
    // Ending a message starts the gap rather than the next message: with the default 4000 ms, a
    // second queued error appears about 4300 ms after the first.
    connect(&m_messageTimer, &QTimer::timeout, this, [this] {
        m_message.clear();
        Q_EMIT messageChanged();
        m_messageGap.start();
    });
    connect(&m_messageGap, &QTimer::timeout, this, &HomeController::showNextMessage);
}

void HomeController::setAppState(AppState *state)
{
    if (m_appState == state)
        return;
    disconnect(m_rebuildHook);
    m_appState = state;
    // The profile waiting for a one-time password came from the previous state's list; kept, it
    // could be connected through the new state.
    m_otpProfile.reset();
    if (state) {
        // Each build of the list queues one task that runs after the build.
        m_rebuildHook = state->onRebuild(this, [this] {
            QTimer::singleShot(0, this, &HomeController::takeLastErrors);
        });
    }
    Q_EMIT appStateChanged();
}

void HomeController::setModel(ProfileListModel *model)
{
    if (m_model == model)
        return;
    m_model = model;
    Q_EMIT modelChanged();
}

void HomeController::setMessageDuration(int ms)
{
    if (m_messageDuration == ms)
        return;
    m_messageDuration = ms;
    Q_EMIT messageDurationChanged();
}

ProfilePtr HomeController::profileAt(int row) const
{
    return m_model ? m_model->profileAt(row) : nullptr;
}

bool HomeController::refusedWhileLocked()
{
    if (!m_appState || !m_appState->locked())
        return false;
    Q_EMIT drawerRequested();
    return true;
}

void HomeController::add()
{
    if (!m_appState)
        return;
    Q_EMIT newProfileRequested();
}

void HomeController::open(int row)
{
    const ProfilePtr p = profileAt(row);
    // The lock check stands last because it has a side effect: a row without a profile must not
    // ask for the drawer.
    if (!p || !m_appState || refusedWhileLocked())
        return;
    if (Navigator *navigator = m_appState->routeObserver().navigator())
        navigator->restorablePushNamed(QStringLiteral("/profile_detail"), p->id);
}

void HomeController::turnSwitch(int row, bool on)
{
    const ProfilePtr p = profileAt(row);
    if (!p || !m_appState)
        return;
    if (!on) {
        m_appState->disconnectProfile(p);
        return;
    }
    if (refusedWhileLocked())
        return;
    if (p->asksForOneTimePassword()) {
        // The profile itself is held, not its row, so a list that changes while the prompt is open
        // cannot redirect the code to another profile.
        m_otpProfile = p;
        Q_EMIT otpRequested(p->name);
        return;
    }
    m_appState->connectProfile(p);
}

void HomeController::submitOtp(const QString &code)
{
    // Taken out before the checks, so a second submit finds nothing, and one refused by the lock
    // needs the switch turned again.
    const ProfilePtr p = std::exchange(m_otpProfile, nullptr);
    if (!p || !m_appState || refusedWhileLocked())
        return;
    if (EndpointConfig *first = p->firstRemote())
        first->secretKey = code;
    m_appState->connectProfile(p);
}

void HomeController::dismissOtp()
{
    m_otpProfile.reset();
}

void HomeController::showStatus(int row)
{
    const ProfilePtr p = profileAt(row);
    if (!p || !m_appState)
        return;
    // The handler is only told of a failure, so it shares the future to read the result from. The
    // name is copied now and labels the answer even if the profile is renamed meanwhile.
    auto status = std::make_shared<QFuture<QString>>(m_appState->profileStatus(p));
    whenFinished(this, *status, [this, status, name = p->name](const std::exception_ptr &failure) {
        QString text;
        if (failure) {
            // An exception_ptr can only be read by rethrowing it; a cancelled request arrives here
            // as the text "cancelled".
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception &error) {
                text = QString::fromUtf8(error.what());
            } catch (...) {
                text = QStringLiteral("The status could not be read.");
            }
        } else {
            text = status->result();
        }
        Q_EMIT statusReady(name, text, statusEntries(text));
    });
}

void HomeController::disconnectRow(int row)
{
    if (const ProfilePtr p = profileAt(row); p && m_appState)
        m_appState->disconnectProfile(p);
}

void HomeController::removeRow(int row)
{
    if (const ProfilePtr p = profileAt(row); p && m_appState)
        m_appState->removeProfile(p);
}

QVariantList HomeController::statusRows(const QString &statusText)
{
    return statusEntries(statusText);
}

void HomeController::takeLastErrors()
{
    if (!m_appState || !m_appState->isLoaded())
        return;
    // Each last error is queued once and stays on its profile (its row shows it) until the
    // next connect clears it; an error seen unset and then set again is new.
    QHash<const Profile *, QString> told;
    for (const ProfilePtr &p : m_appState->profiles()) {
        if (!p->lastErr)
            continue;
        // An empty error has nothing to say: it is cleared without a message bar.
        if (p->lastErr->isEmpty()) {
            p->lastErr.reset();
            continue;
        }
        // If a profile still holds "A" on the next pass, nothing is queued; "B" in its place is.
        const auto before = m_told.constFind(p.get());
        if (before == m_told.constEnd() || *before != *p->lastErr)
            m_pendingMessages << *p->lastErr;
        told.insert(p.get(), *p->lastErr);
    }
    // Replaced, not merged: profiles without an error or no longer listed drop out, which is what
    // makes a later identical error count as new.
    m_told = std::move(told);
    showNextMessage();
}

void HomeController::showNextMessage()
{
    // Called both after list builds and when the gap ends, so it must refuse while a message shows
    // or the gap runs.
    if (!m_message.isEmpty() || m_messageGap.isActive() || m_pendingMessages.isEmpty())
        return;
    m_message = m_pendingMessages.takeFirst();
    Q_EMIT messageChanged();
    // The duration is read here, so a change applies from the next message on.
    m_messageTimer.start(m_messageDuration);
}

} // namespace tessaway
