#include "app/appstate.h"

#include "profiles/tokensecret.h"

#include "engine/connectworker.h"
#include "engine/vpnservice.h"
#include "profiles/error.h"
#include "profiles/whenfinished.h"

#include <corlith_closing.h>

#include <QDateTime>
#include <QDebug>
#include <QMetaObject>
#include <QPromise>

#include <algorithm>
#include <functional>
#include <vector>

namespace tessaway {

namespace {

// Runs `start` and hands back its future; a synchronous throw becomes a failed future, so
// every operation reports its failures the same way.
template<typename T, typename Fn>
QFuture<T> guarded(Fn &&start)
{
    try {
        return start();
    } catch (...) {
        return QtFuture::makeExceptionalFuture<T>(std::current_exception());
    }
}

// Whether a connection of p can be made without asking anyone: no one-time password to type
// (the first remote's flag, as the switch reads it, unless a token computes it), and a password
// or a certificate stored.
bool needsNobody(const Profile &p)
{
    if (p.asksForOneTimePassword())
        return false;
    const auto has = [](const OptText &t) { return t && !t->isEmpty(); };
    return p.local && (has(p.local->password) || has(p.local->cert));
}

QFuture<void> readyVoid()
{
    return QtFuture::makeReadyFuture();
}

Error unsetField(const char *name)
{
    return Error(QStringLiteral("AppState.%1 was read before the state was loaded from the store.")
                     .arg(QLatin1String(name)));
}

} // namespace

AppState::AppState(VpnService &vpnService, QObject *parent)
    : QObject(parent)
    , m_vpnService(vpnService)
    , m_currentProfile(new ProfileHolder(this))
    , m_routeObserver(new RouteObserver(this))
    , m_passcodeAttempts(new PasscodeAttempts(this))
    , m_browserLogin(new BrowserLogin(this))
{
    m_vpnService.setStatusHandler([this](const QVariantMap &report) {
        handleStatusChanged(report);
        return QVariant();
    });
    m_vpnService.setTokenUsedHandler([this](const QVariantMap &report) {
        handleTokenUsed(report);
        return QVariant();
    });
    m_vpnService.setLoginPageHandler([this](const QVariantMap &args) {
        if (!m_live)
            throw Error(QStringLiteral("No connection is being made."));
        m_browserLogin->open(args.value(QStringLiteral("address")).toString());
        return QVariant();
    });
    QObject::connect(m_browserLogin, &BrowserLogin::cancelRequested, this, &AppState::cancelBrowserLogin);
    QObject::connect(&m_vpnService, &VpnService::connectionEnded, this, &AppState::onConnectionEnded);
    // A failed write (or the next one that stores what it left) changes saveProblem and the
    // rows' lines.
    QObject::connect(&m_vpnService, &VpnService::unsavedChanged, this, &AppState::notify);
}

AppState::~AppState()
{
    // Only in tests: the production AppState lives until the process ends. A report must not
    // reach a destroyed state.
    m_vpnService.setStatusHandler({});
    m_vpnService.setTokenUsedHandler({});
    m_vpnService.setLoginPageHandler({});
}

void AppState::cancelBrowserLogin()
{
    const ProfilePtr p = m_live;
    if (!p)
        return;
    disconnectProfile(p).then(this, [this, p] {
        if (p->connected)
            return; // connected again meanwhile: that connection's own
        p->lastErr = QString::fromLatin1(browserLoginCancelled);
        notify();
    });
}

ThemeMode AppState::themeMode() const
{
    if (!m_themeMode)
        throw unsetField("themeMode");
    return *m_themeMode;
}

const ProfileList &AppState::profiles() const
{
    if (!m_profiles)
        throw unsetField("profiles");
    return *m_profiles;
}

ProfileList &AppState::mutableProfiles()
{
    if (!m_profiles)
        throw unsetField("profiles");
    return *m_profiles;
}

const QString &AppState::passcode() const
{
    if (!m_passcode)
        throw unsetField("passcode");
    return *m_passcode;
}

QString AppState::themeModeName() const
{
    return m_themeMode ? tessaway::themeModeName(*m_themeMode) : QString();
}

void AppState::notify()
{
    Q_EMIT changed();
    if (m_rebuildPending)
        return;
    m_rebuildPending = true;
    QMetaObject::invokeMethod(this, [this] {
        m_rebuildPending = false;
        Q_EMIT rebuilt();
    }, Qt::QueuedConnection);
}

QMetaObject::Connection AppState::onRebuild(QObject *context, std::function<void()> hook)
{
    // The screen's own first build, after it has been set up.
    QMetaObject::invokeMethod(context, [hook] { hook(); }, Qt::QueuedConnection);
    return connect(this, &AppState::rebuilt, context, [hook] { hook(); });
}

QFuture<void> AppState::loadFromStore()
{
    return guarded<void>([this] {
        // All three reads are queued on the store's thread at once: they go on while this thread
        // is busy (compiling the view at start), and their results are taken in order here.
        const QFuture<ThemeMode> theme = m_vpnService.readThemeMode();
        const QFuture<ProfileList> profiles = m_vpnService.readProfiles();
        const QFuture<std::optional<QString>> passcode = m_vpnService.readPasscode();
        const QFuture<std::optional<PasscodeAttemptRecord>> attempts = m_vpnService.readPasscodeAttempts();
        return QtFuture::whenAll(theme, profiles, passcode, attempts)
            .then(this, [this, theme, profiles, passcode, attempts](const auto &) {
                takeLoaded(theme.result(), profiles.result(), passcode.result(), attempts.result());
            });
    });
}

void AppState::takeLoaded(ThemeMode theme, ProfileList list, const std::optional<QString> &passcode,
                          const std::optional<PasscodeAttemptRecord> &attempts)
{
    m_themeMode = theme;
    for (const ProfilePtr &p : list)
        p->connected = false;
    m_profiles = std::move(list);
    m_passcode = passcode.value_or(QString());
    m_passcodeAttempts->restore(attempts.value_or(PasscodeAttemptRecord{}), QDateTime::currentMSecsSinceEpoch());
    notify();
}

AppState::Loading AppState::loadFromStoreInTwo(std::size_t rows)
{
    auto whole = std::make_shared<QPromise<void>>();
    whole->start();
    Loading loading{QFuture<void>(), whole->future()};
    loading.shown = guarded<void>([this, rows, whole] {
        // The list is asked for last: its rest is read after the other values are in.
        const QFuture<ThemeMode> theme = m_vpnService.readThemeMode();
        const QFuture<std::optional<QString>> passcode = m_vpnService.readPasscode();
        const QFuture<std::optional<PasscodeAttemptRecord>> attempts = m_vpnService.readPasscodeAttempts();
        const ProfileStore::ListParts parts = m_vpnService.readProfilesInTwo(rows);
        m_restPending = true;
        auto rest = std::make_shared<std::optional<ProfileList>>();
        const QFuture<ProfileList> restRead = parts.rest;
        whenFinished(this, restRead, [this, whole, rest, restRead](const std::exception_ptr &failure) {
            if (failure) {
                whole->setException(failure);
                whole->finish();
                return;
            }
            *rest = restRead.result();
            if (m_profiles) { // else the first part's turn takes it
                takeRestOfList(std::move(**rest));
                whole->finish();
            }
        });
        const QFuture<ProfileList> first = parts.first;
        return QtFuture::whenAll(theme, first, passcode, attempts)
            .then(this, [this, theme, first, passcode, attempts, rest, whole](const auto &) {
                takeLoaded(theme.result(), first.result(), passcode.result(), attempts.result());
                if (*rest) {
                    takeRestOfList(std::move(**rest));
                    whole->finish();
                }
            });
    });
    return loading;
}

void AppState::takeRestOfList(ProfileList rest)
{
    // Every change of the list was held meanwhile: the rest goes right after the first part.
    for (const ProfilePtr &p : rest)
        p->connected = false;
    ProfileList &list = *m_profiles;
    list.insert(list.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
    m_restPending = false;
    notify();
    if (std::exchange(m_listWriteHeld, false))
        writeProfilesWithoutWaiting();
    for (const std::function<void()> &call : std::exchange(m_heldCalls, {}))
        call();
}

template<typename T, typename Fn>
QFuture<T> AppState::whenWholeList(Fn start)
{
    if (!m_restPending)
        return guarded<T>(std::move(start));
    auto promise = std::make_shared<QPromise<T>>();
    promise->start();
    m_heldCalls.push_back([this, promise, start = std::move(start)]() mutable {
        guarded<T>(std::move(start)).then(this, [promise](QFuture<T> done) {
            try {
                if constexpr (std::is_void_v<T>)
                    done.waitForFinished();
                else
                    promise->addResult(done.result());
            } catch (...) {
                promise->setException(std::current_exception());
            }
            promise->finish();
        });
    });
    return promise->future();
}

void AppState::handleTokenUsed(const QVariantMap &report)
{
    if (!m_live || m_tunnelUp || m_liveReportedOver || !m_loginCounter || !m_live->local ||
        !m_live->local->tokenSecret)
        throw Error(QStringLiteral("No login with an HOTP token is running."));
    const QVariant value = report.value(QStringLiteral("counter"));
    bool ok = false;
    const quint64 counter = value.toULongLong(&ok);
    const bool whole = value.typeId() == QMetaType::ULongLong || value.typeId() == QMetaType::UInt ||
                       ((value.typeId() == QMetaType::LongLong || value.typeId() == QMetaType::Int) && value.toLongLong() >= 0);
    if (!ok || !whole)
        throw Error(QStringLiteral("The \"tokenUsed\" report's \"counter\" must be a whole number."));
    const std::optional<quint64> stored = hotpCounter(*m_live->local->tokenSecret);
    if (!stored || counter <= *stored || counter - *m_loginCounter > tokenStepsPerLogin)
        throw Error(QStringLiteral("The HOTP counter %1 is not one the running login can have reached.").arg(counter));
    const auto updated = withHotpCounter(*m_live->local->tokenSecret, counter);
    if (!updated)
        throw Error(QStringLiteral("The HOTP counter %1 is not one the running login can have reached.").arg(counter));
    m_live->local->tokenSecret = *updated;
    saveProfiles();
}

void AppState::handleStatusChanged(const QVariantMap &report)
{
    const QVariant connected = report.value(QStringLiteral("connected"));
    if (connected.typeId() != QMetaType::Bool)
        throw Error(QStringLiteral("The \"statusChanged\" report's \"connected\" must be a boolean."));
    m_browserLogin->end(); // the login is over, one way or the other

    if (connected.toBool()) {
        const ProfilePtr current = m_currentProfile->value();
        // A report about a connection that is being ended (the user turned it off, or is
        // switching to another) is late news: neither the switch nor the screen follows it.
        if (current && current != m_wanted)
            return;
        const auto state = report.constFind(QStringLiteral("state"));
        const bool hasState = state != report.constEnd();
        if (hasState && state->typeId() != QMetaType::QString)
            throw Error(QStringLiteral("The \"statusChanged\" report's \"state\" must be a text."));
        bool wasUp = false;
        bool retried = false;
        if (current) {
            current->markConnected();
            if (current == m_live) {
                wasUp = m_tunnelUp;
                retried = m_retrying == current;
                const QString engineState = hasState ? state->toString() : QString();
                if (!m_tunnelUp || engineState != m_liveEngineState) {
                    m_tunnelUp = true;
                    m_liveEngineState = engineState;
                    m_retrying = nullptr;
                    Q_EMIT connectionStateChanged();
                }
            }
        }
        // The engine tells each change of a running tunnel (reconnecting, connected again):
        // only its first coming up leads to the detail screen, and not when the application
        // itself made the connection again.
        if (wasUp || retried)
            return;
        if (m_locked) {
            m_detailHeld = true;
            return;
        }
        Navigator *navigator = m_routeObserver->navigator();
        if (!navigator)
            return;
        const Route &top = navigator->top();
        if (top.name == QString::fromLatin1(Routes::profileDetailRoute))
            return;
        navigator->restorablePushNamed(QString::fromLatin1(Routes::profileDetailRoute),
                                       current ? QVariant(current->id) : QVariant());
        return;
    }

    const ProfilePtr current = m_currentProfile->value();
    if (!current)
        return;
    OptText message;
    const auto msg = report.constFind(QStringLiteral("msg"));
    if (msg != report.constEnd() && msg->isValid() && !msg->isNull()) {
        if (msg->typeId() != QMetaType::QString)
            throw Error(QStringLiteral("The \"statusChanged\" report's \"msg\" must be a text."));
        message = msg->toString();
    }
    if (current == m_live)
        m_liveReportedOver = true; // its worker may still run: it is ended before anything else
    if (current == m_wanted && !m_ending && m_retrying != current && message &&
        endedForNetworkOrSession(*message) && needsNobody(*current)) {
        // Made again at once, on the application's account: the switch stays on.
        m_retrying = current;
    } else if (current == m_wanted && m_ending) {
        // The end of a connection that was being ended on purpose, whose switch the user has
        // turned on again since: it is started afresh; the switch stays on.
    } else {
        current->markDisconnected(message);
        if (m_retrying == current)
            m_retrying = nullptr;
        if (current == m_wanted) {
            // The connection the user wants has ended on the engine's side.
            m_wanted = nullptr;
            m_userEnded = false;
        }
    }
    notify();
    m_currentProfile->set(nullptr);
    // A report from the native side may arrive while the worker still runs: end it.
    scheduleReconcile();
}

QFuture<void> AppState::connectProfile(ProfilePtr p)
{
    return whenWholeList<void>([this, p] {
        if (p->connected)
            return readyVoid();
        (void)profiles(); // loaded
        if (p->type != ProfileType::openconnect) {
            p->lastErr = QStringLiteral("%1 profiles cannot be connected yet.").arg(profileTypeName(p->type));
            notify();
            return readyVoid();
        }
        const bool switching = m_wanted != nullptr;
        if (m_wanted)
            turnOff(m_wanted);
        // Any other profile still marked connected (one added or edited so) has no connection.
        for (const ProfilePtr &q : profiles()) {
            if (q->connected)
                q->markDisconnected();
        }
        p->markConnected();
        p->lastErr.reset();
        m_wanted = p;
        if (!switching)
            writeProfilesWithoutWaiting();
        notify();
        Q_EMIT connectionStateChanged();
        return afterReconcile();
    });
}

QFuture<void> AppState::disconnectProfile(ProfilePtr p)
{
    return whenWholeList<void>([this, p] {
        (void)profiles(); // loaded
        turnOff(p);
        if (p != m_live) // no connection of its own to wait for
            writeProfilesWithoutWaiting();
        notify();
        Q_EMIT connectionStateChanged();
        return afterReconcile();
    });
}

void AppState::turnOff(const ProfilePtr &p)
{
    p->markDisconnected();
    if (m_retrying == p)
        m_retrying = nullptr;
    if (p == m_wanted) {
        m_wanted = nullptr;
        m_userEnded = true; // its end, when it comes, leaves no error behind
    }
}

bool AppState::connectionPending(const Profile &p) const
{
    const bool running = m_live.get() == &p;
    // A connection reported over is being ended (and, when still wanted, started afresh).
    return p.connected ? !running || m_liveReportedOver : running;
}

bool AppState::tunnelUp(const Profile &p) const
{
    return m_live.get() == &p && m_tunnelUp;
}

QString AppState::engineState(const Profile &p) const
{
    return tunnelUp(p) ? m_liveEngineState : QString();
}

bool AppState::retrying(const Profile &p) const
{
    return m_retrying.get() == &p;
}

bool AppState::endedForNetworkOrSession(const QString &closingMessage)
{
    if (closingMessage == QLatin1String(CORLITH_CLOSING_SESSION_ENDED))
        return true;
    // The network's text names the engine's bound ("5 minutes", "20 seconds") where the
    // format has its one %s.
    static const QString format = QString::fromLatin1(CORLITH_CLOSING_NETWORK_LOST_FMT);
    const qsizetype at = format.indexOf(QLatin1String("%s"));
    const QString prefix = format.left(at), suffix = format.mid(at + 2);
    return closingMessage.size() > prefix.size() + suffix.size() && closingMessage.startsWith(prefix) &&
           closingMessage.endsWith(suffix);
}

void AppState::writeProfilesWithoutWaiting()
{
    if (m_restPending) { // written once the rest is in
        m_listWriteHeld = true;
        return;
    }
    (void)writeList();
}

QFuture<void> AppState::writeList()
{
    // Its failure reaches the user through the store's unsaved state (saveProblem); the rows
    // changed before it stay marked until a write of the list lands.
    const QSet<QString> changed = m_unsavedIds;
    QFuture<void> written = guarded<void>([this] { return m_vpnService.writeProfiles(profiles()); });
    whenFinished(this, written, [this, changed](const std::exception_ptr &failure) {
        if (!failure)
            m_unsavedIds.subtract(changed);
    });
    return written;
}

QString AppState::saveProblem() const
{
    const QString reason = m_vpnService.unsavedReason();
    return reason.isEmpty() ? QString() : QStringLiteral("Could not save settings: %1").arg(reason);
}

QString AppState::unsavedNote(const Profile &p) const
{
    const QString reason = m_vpnService.unsavedReason();
    if (reason.isEmpty() || !m_unsavedIds.contains(p.id))
        return {};
    return QStringLiteral("Not saved: %1").arg(reason);
}

QFuture<void> AppState::afterReconcile()
{
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    m_waiters.push_back(promise);
    scheduleReconcile();
    return promise->future();
}

void AppState::scheduleReconcile()
{
    // Always from the event loop: a report or a completion that asks for it has finished its
    // own steps first, and the worker's end notice (queued right after its closing message)
    // has been seen.
    if (m_reconcileQueued)
        return;
    m_reconcileQueued = true;
    QMetaObject::invokeMethod(this, [this] {
        m_reconcileQueued = false;
        reconcile();
    }, Qt::QueuedConnection);
}

// Brings the engine one step closer to the switches: end the running connection when it is
// not the wanted one, or start the wanted one when none runs. One step at a time; the end of
// a step schedules the next.
void AppState::reconcile()
{
    if (m_ending)
        return;
    if (m_vpnService.hasLiveConnection()) {
        if (m_live && m_live == m_wanted && !m_liveReportedOver)
            return settleWaiters(nullptr);
        m_ending = true;
        whenFinished(this, m_vpnService.endConnection(), [this](const std::exception_ptr &failure) {
            m_ending = false;
            if (!failure)
                return scheduleReconcile();
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception &e) {
                onEndFailed(QString::fromUtf8(e.what()));
            } catch (...) {
                onEndFailed(QStringLiteral("unknown failure"));
            }
        });
        return;
    }
    if (!m_wanted)
        return settleWaiters(nullptr);
    const ProfilePtr p = m_wanted;
    try {
        m_vpnService.startConnection(*p);
    } catch (const std::exception &e) {
        p->markDisconnected(QString::fromUtf8(e.what()));
        m_wanted = nullptr;
        notify();
        Q_EMIT connectionStateChanged();
        return settleWaiters(std::current_exception());
    }
    m_live = p;
    m_tunnelUp = false;
    m_liveEngineState.clear();
    m_loginCounter = p->local && p->local->tokenSecret ? hotpCounter(*p->local->tokenSecret) : std::nullopt;
    m_currentProfile->set(p);
    notify();
    Q_EMIT connectionStateChanged();
    settleWaiters(nullptr);
}

void AppState::onConnectionEnded()
{
    m_browserLogin->end();
    const ProfilePtr ended = m_live;
    const bool reportedOver = std::exchange(m_liveReportedOver, false);
    m_live = nullptr;
    m_tunnelUp = false;
    m_liveEngineState.clear();
    m_loginCounter.reset();
    if (ended && ended == m_wanted && !m_ending && !reportedOver) {
        // Over on the engine's side and nobody was told: the switch must not stay on.
        ended->markDisconnected(QString::fromLatin1(unreadableClosingMessage));
        m_wanted = nullptr;
    } else if (ended && ended != m_wanted && m_userEnded) {
        // Ended because the user asked: the switch's last error is cleared and the list kept.
        ended->markDisconnected();
        m_userEnded = false;
        writeProfilesWithoutWaiting();
    }
    notify();
    Q_EMIT connectionStateChanged();
    scheduleReconcile();
}

void AppState::onEndFailed(const QString &reason)
{
    // The running connection is still there, so its switch shows it again, and the one the
    // user wanted instead cannot start.
    const QString message = QStringLiteral("The running connection could not be ended: %1").arg(reason);
    if (m_wanted && m_wanted != m_live)
        m_wanted->markDisconnected(message);
    else if (m_live)
        m_live->lastErr = message;
    m_wanted = m_live;
    m_userEnded = false;
    m_liveReportedOver = false;
    if (m_live) {
        m_live->markConnected();
        m_currentProfile->set(m_live);
    }
    notify();
    Q_EMIT connectionStateChanged();
    settleWaiters(std::make_exception_ptr(Error(reason)));
}

void AppState::settleWaiters(const std::exception_ptr &failure)
{
    auto waiters = std::exchange(m_waiters, {});
    for (const auto &promise : waiters) {
        if (failure)
            promise->setException(failure);
        promise->finish();
    }
}

QFuture<void> AppState::addProfile(ProfilePtr p)
{
    return whenWholeList<void>([this, p] {
        ProfileList &list = mutableProfiles();
        if (std::any_of(list.begin(), list.end(), [&](const ProfilePtr &q) { return *q == *p; }))
            return readyVoid();
        list.push_back(p);
        m_unsavedIds.insert(p->id);
        writeProfilesWithoutWaiting();
        notify();
        return readyVoid();
    });
}

QFuture<void> AppState::removeProfile(const ProfilePtr &p)
{
    return whenWholeList<void>([this, p] {
        ProfileList &list = mutableProfiles();
        const auto found = std::find_if(list.begin(), list.end(), [&](const ProfilePtr &q) { return *q == *p; });
        if (found != list.end()) {
            const ProfilePtr removed = *found;
            list.erase(found);
            if (removed == m_wanted) {
                turnOff(removed);
                scheduleReconcile();
            }
        }
        writeProfilesWithoutWaiting();
        notify();
        return readyVoid();
    });
}

QFuture<void> AppState::updateProfile(const ProfilePtr &e)
{
    return whenWholeList<void>([this, e] {
        const ProfilePtr target = profileById(e->id);
        target->copySettingsFrom(*e);
        m_unsavedIds.insert(target->id);
        notify();
        return readyVoid();
    });
}

ProfilePtr AppState::profileById(const QString &id) const
{
    const ProfileList &list = profiles();
    const auto found = std::find_if(list.begin(), list.end(), [&](const ProfilePtr &q) { return q->id == id; });
    if (found == list.end())
        throw Error(QStringLiteral("No profile has the id \"%1\".").arg(id));
    return *found;
}

QFuture<void> AppState::saveProfiles()
{
    return whenWholeList<void>([this] {
        // Screens write after every confirmed edit, so a write is often still queued when this
        // state goes (an exit right after an edit): its completion then runs nothing here, and
        // the write itself finishes on the store's thread.
        auto promise = std::make_shared<QPromise<void>>();
        promise->start();
        whenFinished(this, writeList(), [this, promise](const std::exception_ptr &failure) {
            if (failure)
                promise->setException(failure);
            else
                notify();
            promise->finish();
        });
        return promise->future();
    });
}

QFuture<QString> AppState::profileStatus(const ProfilePtr &p)
{
    return guarded<QString>([this, p] {
        if (!p->connected)
            return QtFuture::makeReadyFuture(QStringLiteral("{}"));
        return m_vpnService.queryStatus(*p);
    });
}

QFuture<void> AppState::setThemeMode(ThemeMode mode)
{
    return guarded<void>([this, mode] {
        if (mode == themeMode())
            return readyVoid();
        m_themeMode = mode;
        notify();
        return m_vpnService.writeThemeMode(mode);
    });
}

void AppState::setThemeModeName(const QString &name)
{
    if (const std::optional<ThemeMode> mode = themeModeFromName(name))
        (void)setThemeMode(*mode);
}

QFuture<void> AppState::setPasscode(const QString &passcode)
{
    return guarded<void>([this, passcode] {
        // Also after a failed write: the store keeps the passcode for its next write.
        return m_vpnService.writePasscode(passcode).then(this, [this, passcode](QFuture<void> written) {
            m_passcode = passcode;
            notify();
            written.waitForFinished(); // passes a failure on
        });
    });
}

void AppState::setLocked(bool locked)
{
    if (m_locked == locked)
        return;
    m_locked = locked;
    Q_EMIT lockedChanged();
    if (!locked && m_detailHeld) {
        // After the steps of the unlock: its dialog is gone from the navigator by then.
        QMetaObject::invokeMethod(this, &AppState::releaseHeldDetail, Qt::QueuedConnection);
    }
}

void AppState::releaseHeldDetail()
{
    if (m_locked || !std::exchange(m_detailHeld, false))
        return; // locked again meanwhile: still held
    const ProfilePtr current = m_currentProfile->value();
    if (!current || !tunnelUp(*current) || current != m_wanted)
        return;
    Navigator *navigator = m_routeObserver->navigator();
    if (!navigator || navigator->top().name == QString::fromLatin1(Routes::profileDetailRoute))
        return;
    navigator->restorablePushNamed(QString::fromLatin1(Routes::profileDetailRoute), current->id);
}

PasscodeVerdict AppState::checkPasscode(const QString &entry)
{
    if (m_passcodeAttempts->waiting())
        return PasscodeVerdict::refused;
    if (passcodesMatch(entry, passcode())) {
        if (m_passcodeAttempts->failures() > 0) {
            m_passcodeAttempts->clear();
            writePasscodeAttempts(m_passcodeAttempts->record());
        }
        return PasscodeVerdict::accepted;
    }
    writePasscodeAttempts(m_passcodeAttempts->fail(QDateTime::currentMSecsSinceEpoch()));
    return PasscodeVerdict::rejected;
}

void AppState::writePasscodeAttempts(const PasscodeAttemptRecord &record)
{
    // Not waited for; a failure reaches only the debug output.
    whenFinished(this, guarded<void>([&] { return m_vpnService.writePasscodeAttempts(record); }),
                 [](const std::exception_ptr &failure) {
                     if (!failure)
                         return;
                     try {
                         std::rethrow_exception(failure);
                     } catch (const std::exception &error) {
                         qDebug() << "The count of wrong passcodes could not be stored:" << error.what();
                     } catch (...) {
                         qDebug() << "The count of wrong passcodes could not be stored.";
                     }
                 });
}

} // namespace tessaway
