#include "engine/vpnservice.h"

#include "engine/connectrequest.h"
#include "engine/connectworker.h"
#include "engine/messagechannel.h"
#include "profiles/error.h"

#include <QtConcurrent/QtConcurrentRun>

namespace tessaway {

namespace {

std::unique_ptr<VpnService> &instanceSlot()
{
    static std::unique_ptr<VpnService> service;
    return service;
}

template<typename T>
QFuture<T> failedFuture(const std::exception_ptr &error)
{
    QPromise<T> promise;
    promise.start();
    promise.setException(error);
    promise.finish();
    return promise.future();
}

// Runs `work` now and gives its result as a finished future, or its exception as a failed one.
template<typename Work>
auto settled(Work &&work) -> QFuture<decltype(work())>
{
    using T = decltype(work());
    try {
        if constexpr (std::is_void_v<T>) {
            work();
            return QtFuture::makeReadyFuture();
        } else {
            return QtFuture::makeReadyFuture<T>(work());
        }
    } catch (...) {
        return failedFuture<T>(std::current_exception());
    }
}

} // namespace

VpnService::VpnService(VpnServiceOptions options, QObject *parent)
    : QObject(parent)
{
    // 1. store, empty device description and handlers
    m_store = options.store ? std::move(options.store)
                            : std::make_unique<ProfileStore>(std::make_unique<SecureStore>());
    m_deviceSource = options.deviceInfo ? std::shared_ptr<DeviceInfoSource>(std::move(options.deviceInfo))
                                       : std::shared_ptr<DeviceInfoSource>(platformDeviceInfo());
    m_desktop = options.desktop;
    m_disconnectBoundMs = options.disconnectBoundMs;

    // 2. the message channel
    if (options.installChannel) {
        m_channel = new MessageChannel(
            [this](const QString &method, const std::optional<QVariant> &args) {
                return handleChannelCall(method, args);
            },
            this);
        m_channel->install();
    }

    // 3. the engine library
    m_bindings = std::make_unique<NativeVpnBindings>(NativeVpnBindings::openLibrary());

    // 4. closing messages of connect workers
    m_resultPort = new ResultPort(this);
    QObject::connect(m_resultPort, &ResultPort::received, this, &VpnService::onClosingMessage);
    QObject::connect(m_resultPort, &ResultPort::ended, this, &VpnService::onWorkerEnded);
    m_disconnectRetry.setInterval(disconnectRetryMs);
    QObject::connect(&m_disconnectRetry, &QTimer::timeout, this, &VpnService::onDisconnectRetry);

    // 5.
    m_bindings->initLogger();

    // 6.
    m_deviceInfo["computerName"] = m_deviceSource->hostName().toStdString();
    m_deviceInfo["deviceType"] = m_deviceSource->deviceType().toStdString();

    // 7. the slow part of the device description, off the UI thread
    QtConcurrent::run([source = m_deviceSource] { return source->queryDetails(); })
        .then(this, [this](const DeviceInfoSource::Details &details) {
            m_deviceInfo["platformVersion"] = details.platformVersion.toStdString();
            m_deviceInfo["uniqueId"] = details.uniqueId.toStdString();
            Q_EMIT deviceInfoCompleted();
        })
        .onFailed(this, [] {});

    // 8 to 11: window and tray, started and not waited for
    if (m_desktop) {
        m_desktop->startWindowSetup();
        m_desktop->setTrayIcon(QString::fromLatin1(trayIconPath));
        m_trayMenu = {
            {trayItemOpen, QStringLiteral("Open"), false, true},
            {trayItemSeparator, QString(), true, false},
            {trayItemExit, QStringLiteral("Exit"), false, true},
        };
        m_desktop->setTrayMenu(m_trayMenu);
        if (!m_desktop->hasTrayListener())
            m_desktop->addTrayListener(this);
    }
}

VpnService::~VpnService() = default;

VpnService &VpnService::instance(VpnServiceOptions options)
{
    auto &slot = instanceSlot();
    if (!slot)
        slot = std::make_unique<VpnService>(std::move(options));
    return *slot;
}

void VpnService::setStatusHandler(Handler handler)
{
    m_handlers[QStringLiteral("statusChanged")] = std::move(handler);
}

bool VpnService::channelInstalled() const
{
    return m_channel && m_channel->isInstalled();
}

QFuture<void> VpnService::connect(const Profile &profile)
{
    return settled([&] {
        const quint64 count = ++m_connectCount;
        if (profile.connected || profile.type != ProfileType::openconnect)
            return;
        startConnectWorker(buildConnectRequest(profile, m_deviceInfo), count, m_resultPort->sender());
        m_liveWorkers.insert(count);
    });
}

QFuture<void> VpnService::disconnect(const Profile &profile)
{
    if (!profile.connected)
        return QtFuture::makeReadyFuture();
    try {
        m_bindings->vpnDisconnect();
    } catch (...) {
        return failedFuture<void>(std::current_exception());
    }
    if (m_liveWorkers.empty())
        return QtFuture::makeReadyFuture();

    auto wait = std::make_unique<DisconnectWait>();
    wait->workers = m_liveWorkers;
    wait->connectCount = m_connectCount;
    wait->since.start();
    wait->promise.start();
    QFuture<void> future = wait->promise.future();
    m_disconnectWaits.push_back(std::move(wait));
    m_disconnectRetry.start();
    return future;
}

void VpnService::onWorkerEnded(quint64 tag)
{
    m_liveWorkers.erase(tag);
    for (auto &wait : m_disconnectWaits)
        wait->workers.erase(tag);
    settleDisconnectWaits(false);
}

void VpnService::onDisconnectRetry()
{
    settleDisconnectWaits(true);
    // Once per tick, however many disconnects wait, and never after a newer connect started:
    // the engine's disconnect would end that one too.
    for (const auto &wait : m_disconnectWaits) {
        if (wait->connectCount == m_connectCount) {
            try {
                m_bindings->vpnDisconnect();
            } catch (const std::exception &) {
                // Already failed the first time it mattered; keep waiting out the bound.
            }
            break;
        }
    }
}

void VpnService::settleDisconnectWaits(bool timedOut)
{
    std::erase_if(m_disconnectWaits, [&](const std::unique_ptr<DisconnectWait> &wait) {
        const bool over = wait->workers.empty() || wait->connectCount != m_connectCount
                          || (timedOut && wait->since.elapsed() >= m_disconnectBoundMs);
        if (over)
            wait->promise.finish();
        return over;
    });
    if (m_disconnectWaits.empty())
        m_disconnectRetry.stop();
}

QFuture<QString> VpnService::queryStatus(const Profile &profile)
{
    return settled([&] { return profile.connected ? m_bindings->vpnStatus() : QString(); });
}

QFuture<ThemeMode> VpnService::readThemeMode() { return m_store->readThemeMode(); }
QFuture<ProfileList> VpnService::readProfiles() { return m_store->readProfiles(); }
QFuture<std::optional<QString>> VpnService::readPasscode() { return m_store->readPasscode(); }
QFuture<void> VpnService::writeProfiles(const ProfileList &profiles) { return m_store->writeProfiles(profiles); }
QFuture<void> VpnService::writeThemeMode(ThemeMode mode) { return m_store->writeThemeMode(mode); }
QFuture<void> VpnService::writePasscode(const QString &passcode) { return m_store->writePasscode(passcode); }

QVariant VpnService::handleChannelCall(const QString &method, const std::optional<QVariant> &args)
{
    const auto handler = m_handlers.find(method);
    if (handler == m_handlers.end())
        return QVariant();
    QVariantMap map;
    if (args) {
        if (args->metaType() != QMetaType::fromType<QVariantMap>())
            throw Error(QStringLiteral("The arguments of \"%1\" must be a map from text to value.").arg(method));
        map = args->toMap();
    }
    return handler->second(map);
}

void VpnService::onClosingMessage(quint64 tag, const QString &message)
{
    const bool current = tag == m_connectCount;
    Q_EMIT closingMessageArrived(message, current);
    if (!current)
        return;
    const auto handler = m_handlers.find(QStringLiteral("statusChanged"));
    if (handler == m_handlers.end())
        return;
    try {
        handler->second(QVariantMap{{QStringLiteral("connected"), false}, {QStringLiteral("msg"), message}});
    } catch (const std::exception &) {
        // Nobody waits on a closing message; the handler's failure has no one to go to.
    }
}

void VpnService::onTrayEvent(TrayEvent event, int itemId)
{
    if (!m_desktop)
        return;
    switch (event) {
    case TrayEvent::leftButtonDown:
        m_desktop->popUpTrayMenu();
        break;
    case TrayEvent::menuItemClicked:
        for (const TrayMenuItem &item : m_trayMenu) {
            if (item.id != itemId || item.separator)
                continue;
            if (item.id == trayItemOpen)
                m_desktop->showWindow();
            else if (item.id == trayItemExit)
                m_desktop->exitProcess(0);
        }
        break;
    default:
        break;
    }
}

} // namespace tessaway
