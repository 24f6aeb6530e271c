#include "app/appstate.h"

#include "engine/vpnservice.h"
#include "profiles/error.h"

#include <QMetaObject>

#include <algorithm>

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

QFuture<void> readyVoid()
{
    return QtFuture::makeReadyFuture();
}

// Starts a store write that nobody waits for: its failure reaches nobody, the in-memory state
// keeps the change.
template<typename Fn>
void startWithoutWaiting(Fn &&start)
{
    try {
        (void)start();
    } catch (...) {
    }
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
{
    m_vpnService.setStatusHandler([this](const QVariantMap &report) {
        handleStatusChanged(report);
        return QVariant();
    });
}

AppState::~AppState()
{
    // Only in tests: the production AppState lives until the process ends. A report must not
    // reach a destroyed state.
    m_vpnService.setStatusHandler({});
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
        return m_vpnService.readThemeMode()
            .then(this, [this](ThemeMode mode) {
                m_themeMode = mode;
                return m_vpnService.readProfiles();
            })
            .unwrap()
            .then(this, [this](ProfileList profiles) {
                m_profiles = std::move(profiles);
                return m_vpnService.readPasscode();
            })
            .unwrap()
            .then(this, [this](std::optional<QString> passcode) {
                m_passcode = passcode.value_or(QString());
                notify();
            });
    });
}

void AppState::handleStatusChanged(const QVariantMap &report)
{
    const QVariant connected = report.value(QStringLiteral("connected"));
    if (connected.typeId() != QMetaType::Bool)
        throw Error(QStringLiteral("The \"statusChanged\" report's \"connected\" must be a boolean."));

    if (connected.toBool()) {
        if (const ProfilePtr &current = m_currentProfile->value())
            current->markConnected();
        Navigator *navigator = m_routeObserver->navigator();
        if (!navigator)
            return;
        const Route &top = navigator->top();
        if (top.name == QString::fromLatin1(Routes::profileDetailRoute))
            return;
        const ProfilePtr &current = m_currentProfile->value();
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
    current->markDisconnected(message);
    notify();
    m_currentProfile->set(nullptr);
}

QFuture<void> AppState::connectProfile(ProfilePtr p)
{
    return guarded<void>([this, p] {
        if (p->connected)
            return readyVoid();
        const ProfileList &list = profiles();
        const auto found = std::find_if(list.begin(), list.end(),
                                        [](const ProfilePtr &q) { return q->connected; });
        const ProfilePtr other = found != list.end() ? *found : p;
        return disconnectProfile(other).then(this, [this, p] {
            startWithoutWaiting([&] { return m_vpnService.connect(*p); });
            p->markConnected();
            m_currentProfile->set(p);
            notify();
        });
    });
}

QFuture<void> AppState::disconnectProfile(ProfilePtr p)
{
    return guarded<void>([this, p] {
        return m_vpnService.disconnect(*p).then(this, [this, p] {
            p->markDisconnected();
            startWithoutWaiting([&] { return m_vpnService.writeProfiles(profiles()); });
            notify();
        });
    });
}

QFuture<void> AppState::addProfile(ProfilePtr p)
{
    return guarded<void>([this, p] {
        ProfileList &list = mutableProfiles();
        if (std::any_of(list.begin(), list.end(), [&](const ProfilePtr &q) { return *q == *p; }))
            return readyVoid();
        list.push_back(p);
        startWithoutWaiting([&] { return m_vpnService.writeProfiles(list); });
        notify();
        return readyVoid();
    });
}

QFuture<void> AppState::removeProfile(const ProfilePtr &p)
{
    return guarded<void>([this, p] {
        ProfileList &list = mutableProfiles();
        const auto found = std::find_if(list.begin(), list.end(), [&](const ProfilePtr &q) { return *q == *p; });
        if (found != list.end())
            list.erase(found);
        startWithoutWaiting([&] { return m_vpnService.writeProfiles(list); });
        notify();
        return readyVoid();
    });
}

QFuture<void> AppState::updateProfile(const ProfilePtr &e)
{
    return guarded<void>([this, e] {
        const ProfilePtr target = profileById(e->id);
        target->copySettingsFrom(*e);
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
    return guarded<void>([this] {
        return m_vpnService.writeProfiles(profiles()).then(this, [this] { notify(); });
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
        return m_vpnService.writePasscode(passcode).then(this, [this, passcode] {
            m_passcode = passcode;
            notify();
        });
    });
}

void AppState::setLocked(bool locked)
{
    if (m_locked == locked)
        return;
    m_locked = locked;
    Q_EMIT lockedChanged();
}

} // namespace tessaway
