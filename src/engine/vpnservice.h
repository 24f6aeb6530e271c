#pragma once

#include "engine/desktopseam.h"
#include "engine/deviceinfo.h"
#include "engine/nativevpnbindings.h"
#include "engine/resultport.h"
#include "profiles/profile.h"
#include "profiles/profilestore.h"

#include <QElapsedTimer>
#include <QFuture>
#include <QFutureWatcher>
#include <QObject>
#include <QPromise>
#include <QTimer>
#include <QVariant>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace tessaway {

class MessageChannel;

// What the service is built from. Defaults are the platform's own pieces.
struct VpnServiceOptions
{
    std::unique_ptr<DeviceInfoSource> deviceInfo; // null: platformDeviceInfo()
    std::unique_ptr<ProfileStore> store;          // null: the user's own encrypted store
    DesktopIntegration *desktop = nullptr;        // null: no window or tray (tests, tools)
    bool installChannel = true;                   // answer "com.brannox.demo/vpn" on the session bus
    int disconnectBoundMs = 5000;                 // longest wait of a disconnect for its connection
    int exitStepBoundMs = 2000;                   // longest wait of each step of the tray's Exit
};

// The one way from the application to the engine, the message channel, the device description
// and the store. Lives on the UI thread; everything it does runs there, except the connect
// workers (one thread per connection) and the device query.
class VpnService : public QObject, public TrayListener
{
    Q_OBJECT

public:
    // A handler for calls arriving on the message channel. Its result becomes the reply; an
    // exception it throws becomes an error reply.
    using Handler = std::function<QVariant(const QVariantMap &args)>;

    static constexpr const char *channelName = "com.brannox.demo/vpn";
    // The tray icon until the application says what its connection is doing (setTrayState).
    static constexpr const char *trayIconPath = "assets/images/tray_off.ico";
    enum TrayItem { trayItemOpen = 1, trayItemSeparator = 2, trayItemExit = 3, trayItemDisconnect = 4 };

    // Runs the creation steps in order. Throws Error when the engine library cannot be opened,
    // initLogger is missing or the host name cannot be read.
    explicit VpnService(VpnServiceOptions options = {}, QObject *parent = nullptr);
    ~VpnService() override;

    // The process-wide instance, created on first use with `options` (later calls ignore
    // them). Throws what creation throws; a failed creation is retried on the next call.
    static VpnService &instance(VpnServiceOptions options = {});

    void setStatusHandler(Handler handler);
    // The handler of "tokenUsed" ({"counter": the next code's counter}): the engine's word that
    // the running login took a code of the profile's HOTP token.
    void setTokenUsedHandler(Handler handler);
    // Answers the engine's "openLoginPage" calls ({"address": text}): the login continues in
    // the user's browser. A handler that throws Error refuses the page with its reason.
    void setLoginPageHandler(Handler handler);

    // Starts a connect worker for an openconnect profile that is not marked connected;
    // completes once the worker is started. There is never more than one engine connection:
    // while one is still running (its worker has not ended) the connect fails with Error and
    // starts nothing. A connect that starts nothing changes nothing.
    QFuture<void> connect(const Profile &profile);
    // What connect does once it has decided to start: starts the worker for `profile`
    // whatever its flags say (the caller has decided). Throws Error when a connection still
    // runs, the application is closing, or no thread can be started.
    void startConnection(const Profile &profile);
    // vpnDisconnect when the profile is marked connected, then as endConnection().
    QFuture<void> disconnect(const Profile &profile);
    // Ends the running engine connection, whichever profile it belongs to: vpnDisconnect, then
    // completes once its vpnConnect has returned and its closing message has been handled.
    // Until then vpnDisconnect is re-issued every `disconnectRetryMs` (a disconnect that
    // reaches the engine before the worker has entered vpnConnect would otherwise be lost).
    // Fails with Error when the connection is still running after `disconnectBoundMs`: the
    // connection is then still there, and no other may start. Completes at once when no
    // connection runs.
    QFuture<void> endConnection();
    static constexpr int disconnectRetryMs = 100;
    // Whether an engine connection runs: a worker has been started and has not ended yet.
    bool hasLiveConnection() const { return m_liveWorker != 0; }
    // vpnStatus's report when the profile is marked connected, else "".
    QFuture<QString> queryStatus(const Profile &profile);

    // The tray's "Exit": ends the running connection and lets the store's queued writes
    // finish, each waited for at most `exitStepBoundMs`, then ends the process with status 0.
    // Nothing new is started meanwhile (connects fail). Nothing is saved that was not already
    // queued, except that changes a failed write left unsaved are written once more; when they
    // still are not in the file, a line on standard error says so (unsavedAtExitText) and the
    // status is unsavedExitStatus.
    void exitApplication();
    bool isExiting() const { return m_exiting; }
    // EX_IOERR of sysexits.h: settings that could not be written are lost with the process.
    static constexpr int unsavedExitStatus = 74;
    // What an exit says of changes it could not save, for `reason` (see unsavedReason).
    static QString unsavedAtExitText(const QString &reason);

    // Why the store holds changes its file does not (the system's text of the failed write),
    // or "" when every change is saved; unsavedChanged follows it (see SecureStore).
    QString unsavedReason() const;

    // The stored state.
    QFuture<ThemeMode> readThemeMode();
    QFuture<ProfileList> readProfiles();
    ProfileStore::ListParts readProfilesInTwo(std::size_t count);
    QFuture<std::optional<QString>> readPasscode();
    QFuture<std::optional<PasscodeAttemptRecord>> readPasscodeAttempts();
    QFuture<void> writeProfiles(const ProfileList &profiles);
    QFuture<void> writeThemeMode(ThemeMode mode);
    QFuture<void> writePasscode(const QString &passcode);
    QFuture<void> writePasscodeAttempts(const PasscodeAttemptRecord &record);

    // A call from the native side on the message channel. `args` is none when the call had no
    // arguments; a value that is not a map from text to value fails the call. Throws Error for
    // an error reply; returns the reply value (invalid QVariant: empty reply).
    QVariant handleChannelCall(const QString &method, const std::optional<QVariant> &args);

    // The device description as it stands now, in member order.
    const Json &deviceInfo() const { return m_deviceInfo; }
    bool channelInstalled() const;

    // Tray events, delivered on the UI thread.
    void onTrayEvent(TrayEvent event, int itemId) override;
    // What the tray shows of the connection: its icon, its tooltip, and whether its menu offers
    // "Disconnect" (between "Open" and "Exit"; choosing it emits trayDisconnectChosen). Only
    // what changed is handed to the desktop.
    void setTrayState(const QString &iconPath, const QString &toolTip, bool offerDisconnect);
    const std::vector<TrayMenuItem> &trayMenu() const { return m_trayMenu; }

Q_SIGNALS:
    // The device query finished and filled "platformVersion" and "uniqueId".
    void deviceInfoCompleted();
    // A closing message came back from a worker; `current` is false when it does not belong
    // to the running connection, in which case it is not handed to the status handler.
    void closingMessageArrived(const QString &message, bool current);
    // The running connection's worker has ended (after its closing message, if any, was
    // handled); hasLiveConnection() is false from here on.
    void connectionEnded();
    // The exit's steps are done; the desktop's exitProcess follows (without a desktop, this
    // is the end of the exit).
    void exitReady();
    // "Disconnect" was chosen from the tray menu.
    void trayDisconnectChosen();
    // unsavedReason() changed.
    void unsavedChanged();

private:
    struct DisconnectWait
    {
        QPromise<void> promise;
        QElapsedTimer since;
    };

    QFuture<void> disconnectAndWait();
    void onClosingMessage(quint64 tag, const QString &message);
    void onWorkerEnded(quint64 tag);
    void onDisconnectRetry();
    void settleDisconnectWaits(bool timedOut);
    void continueExit();

    std::unique_ptr<ProfileStore> m_store;
    // Shared with the device query, which may outlive a service that is torn down (tests).
    std::shared_ptr<DeviceInfoSource> m_deviceSource;
    // Owned by the service, so a query that finishes after the service is gone reaches nobody.
    QFutureWatcher<DeviceInfoSource::Details> m_deviceQuery;
    Json m_deviceInfo = Json::object();
    std::map<QString, Handler> m_handlers;
    MessageChannel *m_channel = nullptr;
    std::unique_ptr<NativeVpnBindings> m_bindings;
    ResultPort *m_resultPort = nullptr;
    DesktopIntegration *m_desktop = nullptr;
    std::vector<TrayMenuItem> m_trayMenu;
    QString m_trayIcon;
    QString m_trayToolTip;
    // Tags workers; only the running connection's worker (m_liveWorker, 0 for none) reports.
    quint64 m_connectCount = 0;
    quint64 m_liveWorker = 0;
    std::vector<std::unique_ptr<DisconnectWait>> m_disconnectWaits;
    QTimer m_disconnectRetry;
    int m_disconnectBoundMs = 5000;
    int m_exitStepBoundMs = 2000;
    bool m_exiting = false;
    int m_exitStep = 0;
    QTimer m_exitDeadline;
};

} // namespace tessaway
