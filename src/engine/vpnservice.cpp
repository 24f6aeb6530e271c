/*
 * Ties the profile store, the engine library, the connect workers and the tray together behind
 * calls that answer with futures. A connect starts a worker under a fresh tag kept in
 * m_liveWorker, where 0 means that no worker runs. The worker's closing message and its end come
 * back through the ResultPort as queued signals, and the end clears that tag. Disconnects ask the
 * engine to stop and then wait for that end, with a repeating timer that asks again and fails
 * waits that exceed their bound. Exit runs as numbered steps over the same machinery, each limited
 * by a deadline.
 */
#include "engine/vpnservice.h"

#include "engine/connectrequest.h"
#include "engine/connectworker.h"
#include "engine/messagechannel.h"
#include "profiles/error.h"
#include "profiles/whenfinished.h"

#include <QtConcurrent/QtConcurrentRun>

#include <cstdio>

namespace tessaway {

namespace {

std::unique_ptr<VpnService> &instanceSlot()
{
    // Built on first use and kept until the program ends, so instance() can hand out a plain
    // reference.
    static std::unique_ptr<VpnService> service;
    return service;
}

template<typename T>
QFuture<T> failedFuture(const std::exception_ptr &error)
{
    // The promise is started, failed and finished before its future is handed out, so the caller
    // gets one that is already over and rethrows the error when its result is asked for.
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
    // The work runs on the calling thread before this returns; what it throws reaches the caller
    // through the future alone.
    try {
        // A void result cannot be passed on as an argument, so that case needs its own branch.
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

// The tray menu: "Open", "Disconnect" while offered, "Exit".
std::vector<TrayMenuItem> trayMenuItems(bool offerDisconnect)
{
    // Three entries without "Disconnect", four with it. setTrayState relies on this difference in
    // length to notice a change.
    std::vector<TrayMenuItem> items{{VpnService::trayItemOpen, QStringLiteral("Open"), false, true}};
    if (offerDisconnect)
        items.push_back({VpnService::trayItemDisconnect, QStringLiteral("Disconnect"), false, true});
    items.push_back({VpnService::trayItemSeparator, QString(), true, false});
    items.push_back({VpnService::trayItemExit, QStringLiteral("Exit"), false, true});
    return items;
}
} // namespace

// The order matters: the store and handlers exist before the channel can deliver a call, and the
// port is connected before a worker can be started. A library that cannot be opened, or one
// without initLogger, throws out of here; instance() then keeps an empty slot and its next call
// tries again.
VpnService::VpnService(VpnServiceOptions options, QObject *parent)
    : QObject(parent)
{
    // 1. store, empty device description and handlers
    m_store = options.store ? std::move(options.store)
                            : std::make_unique<ProfileStore>(std::make_unique<SecureStore>());
    // Shared, because the query started in step 7 holds its own reference on a pool thread and may
    // still be running when the service is gone.
    m_deviceSource = options.deviceInfo ? std::shared_ptr<DeviceInfoSource>(std::move(options.deviceInfo))
                                       : std::shared_ptr<DeviceInfoSource>(platformDeviceInfo());
    m_desktop = options.desktop;
    m_disconnectBoundMs = options.disconnectBoundMs;
    m_exitStepBoundMs = options.exitStepBoundMs;
    QObject::connect(&m_store->secureStore(), &SecureStore::unsavedChanged, this, &VpnService::unsavedChanged);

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
    m_exitDeadline.setSingleShot(true);
    QObject::connect(&m_exitDeadline, &QTimer::timeout, this, &VpnService::continueExit);
    QObject::connect(&m_disconnectRetry, &QTimer::timeout, this, &VpnService::onDisconnectRetry);

    // 5.
    m_bindings->initLogger();

    // 6.
    m_deviceInfo["computerName"] = m_deviceSource->hostName().toStdString();
    // These two members are set at once, while platformVersion and uniqueId follow when the query
    // ends. A connect made before that builds its request from a description without them.
    m_deviceInfo["deviceType"] = m_deviceSource->deviceType().toStdString();

    // 7. the slow part of the device description, off the UI thread
    QObject::connect(&m_deviceQuery, &QFutureWatcherBase::finished, this, [this] {
        // A future holding an exception also counts as cancelled, and result() would rethrow that
        // exception inside this slot.
        if (m_deviceQuery.future().isCanceled() || m_deviceQuery.future().resultCount() == 0)
            return; // the query failed: neither member is ever set
        const DeviceInfoSource::Details details = m_deviceQuery.result();
        m_deviceInfo["platformVersion"] = details.platformVersion.toStdString();
        m_deviceInfo["uniqueId"] = details.uniqueId.toStdString();
        Q_EMIT deviceInfoCompleted();
    });
    // Set after the finished signal is connected, so that even a query that ends at once is
    // noticed.
    m_deviceQuery.setFuture(QtConcurrent::run([source = m_deviceSource] { return source->queryDetails(); }));

    // 8 to 11: window and tray, started and not waited for
    if (m_desktop) {
        m_desktop->startWindowSetup();
        m_trayIcon = QString::fromLatin1(trayIconPath);
        m_desktop->setTrayIcon(m_trayIcon);
        m_trayMenu = trayMenuItems(false);
        m_desktop->setTrayMenu(m_trayMenu);
        if (!m_desktop->hasTrayListener())
            m_desktop->addTrayListener(this);
    }
}

VpnService::~VpnService() = default;

// The options take effect on the call that creates the service; later calls return the existing
// one and ignore theirs.
VpnService &VpnService::instance(VpnServiceOptions options)
{
    auto &slot = instanceSlot();
    if (!slot)
        slot = std::make_unique<VpnService>(std::move(options));
    return *slot;
}

void VpnService::setStatusHandler(Handler handler)
{
    // Handlers share one map keyed by method name, so setting one again replaces it. This one
    // serves both calls from the channel and the closing messages of workers.
    m_handlers[QStringLiteral("statusChanged")] = std::move(handler);
}

void VpnService::setTokenUsedHandler(Handler handler)
{
    m_handlers[QStringLiteral("tokenUsed")] = std::move(handler);
}

void VpnService::setLoginPageHandler(Handler handler)
{
    m_handlers[QStringLiteral("openLoginPage")] = std::move(handler);
}

bool VpnService::channelInstalled() const
{
    return m_channel && m_channel->isInstalled();
}

QFuture<void> VpnService::connect(const Profile &profile)
{
    // The future is already finished when returned: it says whether the worker was started, not
    // how the connection fares. A profile that is connected already or of another type succeeds
    // without doing anything.
    return settled([&] {
        if (profile.connected || profile.type != ProfileType::openconnect)
            return;
        startConnection(profile);
    });
}

void VpnService::startConnection(const Profile &profile)
{
    if (m_exiting)
        throw Error(QStringLiteral("The application is closing; no connection is started."));
    if (m_liveWorker != 0)
        throw Error(QStringLiteral("The previous VPN connection has not ended yet."));
    // Tags start at 1, as 0 stands for no worker. The count and the live tag change after the
    // start has succeeded: with a count of 4, a request that fails to build leaves it at 4 and the
    // next attempt uses 5 again. The worker's signals are queued to this thread, so none is
    // handled before m_liveWorker is set.
    const quint64 tag = m_connectCount + 1;
    startConnectWorker(buildConnectRequest(profile, m_deviceInfo), tag, m_resultPort->sender());
    m_connectCount = tag;
    m_liveWorker = tag;
}

QFuture<void> VpnService::disconnect(const Profile &profile)
{
    // Goes by the profile's own flag, whereas endConnection goes by the live worker.
    if (!profile.connected)
        return QtFuture::makeReadyFuture();
    return disconnectAndWait();
}

QFuture<void> VpnService::endConnection()
{
    if (m_liveWorker == 0)
        return QtFuture::makeReadyFuture();
    return disconnectAndWait();
}

QFuture<void> VpnService::disconnectAndWait()
{
    // The engine is called first, so a failure here is reported at once and leaves no wait behind.
    try {
        m_bindings->vpnDisconnect();
    } catch (...) {
        return failedFuture<void>(std::current_exception());
    }
    // Without a live worker no end will be announced, and a wait would have nothing to settle it.
    if (m_liveWorker == 0)
        return QtFuture::makeReadyFuture();
    auto wait = std::make_unique<DisconnectWait>();
    wait->since.start();
    wait->promise.start();
    QFuture<void> future = wait->promise.future();
    m_disconnectWaits.push_back(std::move(wait));
    m_disconnectRetry.start();
    return future;
}

void VpnService::onWorkerEnded(quint64 tag)
{
    // The end of an earlier worker must not clear the tag of the current one.
    if (tag != m_liveWorker)
        return;
    // Cleared before settling, since settleDisconnectWaits reads 0 as a connection that has ended.
    m_liveWorker = 0;
    settleDisconnectWaits(false);
    Q_EMIT connectionEnded();
}

void VpnService::onDisconnectRetry()
{
    // Expired waits are failed first, so the engine is asked again only if someone is still
    // waiting.
    settleDisconnectWaits(true);
    // Once per tick, however many disconnects wait.
    if (m_disconnectWaits.empty() || m_liveWorker == 0)
        return;
    try {
        m_bindings->vpnDisconnect();
    } catch (const std::exception &) {
        // Already failed the first time it mattered; keep waiting out the bound.
    }
}

void VpnService::settleDisconnectWaits(bool timedOut)
{
    // Taken out first and settled after: a continuation may run right here and connect or
    // disconnect again, which must see a consistent list.
    std::vector<std::unique_ptr<DisconnectWait>> over;
    for (auto it = m_disconnectWaits.begin(); it != m_disconnectWaits.end();) {
        // With a bound of 10000 ms, a timer tick takes out a wait begun 10200 ms ago and leaves
        // one begun 4000 ms ago. Once the worker has ended, age no longer counts and the whole
        // list is taken.
        if (m_liveWorker == 0 || (timedOut && (*it)->since.elapsed() >= m_disconnectBoundMs)) {
            over.push_back(std::move(*it));
            it = m_disconnectWaits.erase(it);
        } else {
            ++it;
        }
    }
    // Stopped before the promises are settled: a continuation that disconnects again starts this
    // timer, and a later stop would silence it.
    if (m_disconnectWaits.empty())
        m_disconnectRetry.stop();
    for (auto &wait : over) {
        if (m_liveWorker != 0) {
            wait->promise.setException(std::make_exception_ptr(
                Error(QStringLiteral("The VPN engine did not end the connection within %1 seconds.")
                          .arg(m_disconnectBoundMs / 1000.0))));
        }
        wait->promise.finish();
    }
}

QFuture<QString> VpnService::queryStatus(const Profile &profile)
{
    // A profile that is not connected gives an empty text without calling the engine. A missing
    // entry point or an unreadable report becomes a failed future.
    return settled([&] { return profile.connected ? m_bindings->vpnStatus() : QString(); });
}

QFuture<ThemeMode> VpnService::readThemeMode() { return m_store->readThemeMode(); }
QFuture<ProfileList> VpnService::readProfiles() { return m_store->readProfiles(); }
ProfileStore::ListParts VpnService::readProfilesInTwo(std::size_t count) { return m_store->readProfilesInTwo(count); }
QFuture<std::optional<QString>> VpnService::readPasscode() { return m_store->readPasscode(); }
// An empty text means that nothing is unsaved, which is what the last exit step tests.
QString VpnService::unsavedReason() const { return m_store->secureStore().unsavedReason(); }
QString VpnService::unsavedAtExitText(const QString &reason)
{
    return QStringLiteral("Settings could not be saved: %1. The changes made since are lost.").arg(reason);
}
QFuture<void> VpnService::writeProfiles(const ProfileList &profiles) { return m_store->writeProfiles(profiles); }
QFuture<void> VpnService::writeThemeMode(ThemeMode mode) { return m_store->writeThemeMode(mode); }
QFuture<void> VpnService::writePasscode(const QString &passcode) { return m_store->writePasscode(passcode); }
QFuture<std::optional<PasscodeAttemptRecord>> VpnService::readPasscodeAttempts() { return m_store->readPasscodeAttempts(); }
QFuture<void> VpnService::writePasscodeAttempts(const PasscodeAttemptRecord &record) { return m_store->writePasscodeAttempts(record); }

QVariant VpnService::handleChannelCall(const QString &method, const std::optional<QVariant> &args)
{
    // A method without a handler answers with an invalid QVariant instead of an error.
    const auto handler = m_handlers.find(method);
    if (handler == m_handlers.end())
        return QVariant();
    QVariantMap map;
    if (args) {
        // The type must match exactly, as toMap() would turn a number, for example, into an empty
        // map and the handler would run as if called without arguments. Leaving the arguments out
        // altogether is allowed and gives an empty map.
        if (args->metaType() != QMetaType::fromType<QVariantMap>())
            throw Error(QStringLiteral("The arguments of \"%1\" must be one map from text to value.").arg(method));
        map = args->toMap();
    }
    return handler->second(map);
}

void VpnService::onClosingMessage(quint64 tag, const QString &message)
{
    // A worker's message arrives before its end, so the live tag still matches here for the
    // current one. A message from an earlier worker is still signalled, marked as not current, but
    // does not reach the status handler.
    const bool current = tag == m_liveWorker;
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

void VpnService::setTrayState(const QString &iconPath, const QString &toolTip, bool offerDisconnect)
{
    if (!m_desktop)
        return;
    // The icon, tool tip and menu are each compared with what was last set, so repeated calls with
    // the same state leave the desktop alone.
    if (iconPath != m_trayIcon) {
        m_trayIcon = iconPath;
        m_desktop->setTrayIcon(iconPath);
    }
    if (toolTip != m_trayToolTip) {
        m_trayToolTip = toolTip;
        m_desktop->setTrayToolTip(toolTip);
    }
    std::vector<TrayMenuItem> menu = trayMenuItems(offerDisconnect);
    if (menu.size() != m_trayMenu.size()) {
        m_trayMenu = std::move(menu);
        m_desktop->setTrayMenu(m_trayMenu);
    }
}

void VpnService::onTrayEvent(TrayEvent event, int itemId)
{
    if (!m_desktop)
        return;
    switch (event) {
    case TrayEvent::leftButtonDown:
    case TrayEvent::rightButtonDown:
        m_desktop->popUpTrayMenu();
        break;
    case TrayEvent::menuItemClicked:
        for (const TrayMenuItem &item : m_trayMenu) {
            if (item.id != itemId || item.separator)
                continue;
            // Choosing "Disconnect" only emits a signal; ending the connection is left to whoever
            // listens.
            if (item.id == trayItemOpen)
                m_desktop->showWindow();
            else if (item.id == trayItemExit)
                exitApplication();
            else if (item.id == trayItemDisconnect)
                Q_EMIT trayDisconnectChosen();
        }
        break;
    default:
        break;
    }
}

void VpnService::exitApplication()
{
    if (m_exiting)
        return;
    // From here on startConnection refuses, so no new worker can appear while the steps run.
    m_exiting = true;
    m_exitStep = 0;
    continueExit();
}

// Steps of the exit, each started by the end of the one before or by its deadline, whichever
// comes first: 1. end the running connection; 2. let queued store writes finish; 3. end.
void VpnService::continueExit()
{
    const int step = ++m_exitStep;
    m_exitDeadline.stop();
    // Lets a step's end count only while that step is current. If step 1 runs into its deadline,
    // the timer moves m_exitStep to 2; when the disconnect finishes later, its callback compares 2
    // with 1 and does nothing, so step 2 is not cut short.
    auto next = [this, step] {
        if (m_exitStep == step)
            continueExit();
    };
    switch (step) {
    case 1:
        if (m_liveWorker == 0)
            return continueExit();
        // The error is ignored on purpose: a disconnect that fails moves the exit on just as a
        // successful one does.
        whenFinished(this, endConnection(), [next](const std::exception_ptr &) { next(); });
        m_exitDeadline.start(m_exitStepBoundMs);
        return;
    case 2:
        // A change a failed write left unsaved gets one more try.
        whenFinished(this, m_store->secureStore().saveAgain(), [next](const std::exception_ptr &) { next(); });
        m_exitDeadline.start(m_exitStepBoundMs);
        return;
    default: {
        // Read after the last save attempt has ended or run out of time, so the message and the
        // exit status reflect what is still unsaved at that point.
        const QString unsaved = unsavedReason();
        if (!unsaved.isEmpty()) {
            std::fprintf(stderr, "tessaway: %s\n", qUtf8Printable(unsavedAtExitText(unsaved)));
            std::fflush(stderr);
        }
        // Emitted before the process is told to exit, and the sole sign of completion when there
        // is no desktop.
        Q_EMIT exitReady();
        if (m_desktop)
            m_desktop->exitProcess(unsaved.isEmpty() ? 0 : unsavedExitStatus);
        return;
    }
    }
}

} // namespace tessaway
