#pragma once

#include "engine/desktopseam.h"
#include "engine/deviceinfo.h"
#include "engine/nativevpnbindings.h"
#include "engine/resultport.h"
#include "profiles/profile.h"
#include "profiles/profilestore.h"

#include <QElapsedTimer>
#include <QFuture>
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
    static constexpr const char *trayIconPath = "assets/images/app_logo.ico";
    enum TrayItem { trayItemOpen = 1, trayItemSeparator = 2, trayItemExit = 3 };

    // Runs the creation steps in order. Throws Error when the engine library cannot be opened,
    // initLogger is missing or the host name cannot be read.
    explicit VpnService(VpnServiceOptions options = {}, QObject *parent = nullptr);
    ~VpnService() override;

    // The process-wide instance, created on first use with `options` (later calls ignore
    // them). Throws what creation throws; a failed creation is retried on the next call.
    static VpnService &instance(VpnServiceOptions options = {});

    void setStatusHandler(Handler handler);

    // Starts a connect worker for an openconnect profile that is not marked connected;
    // completes once the worker is started.
    QFuture<void> connect(const Profile &profile);
    // vpnDisconnect when the profile is marked connected. Completes once the running
    // connection's vpnConnect has returned (its closing message is handled first), or after
    // `disconnectBoundMs`. Until then vpnDisconnect is re-issued every `disconnectRetryMs`:
    // a disconnect that reaches the engine before the worker has entered vpnConnect would
    // otherwise be lost and leave the tunnel up.
    QFuture<void> disconnect(const Profile &profile);
    static constexpr int disconnectRetryMs = 100;
    // vpnStatus's report when the profile is marked connected, else "".
    QFuture<QString> queryStatus(const Profile &profile);

    // The stored state.
    QFuture<ThemeMode> readThemeMode();
    QFuture<ProfileList> readProfiles();
    QFuture<std::optional<QString>> readPasscode();
    QFuture<void> writeProfiles(const ProfileList &profiles);
    QFuture<void> writeThemeMode(ThemeMode mode);
    QFuture<void> writePasscode(const QString &passcode);

    // A call from the native side on the message channel. `args` is none when the call had no
    // arguments; a value that is not a map from text to value fails the call. Throws Error for
    // an error reply; returns the reply value (invalid QVariant: empty reply).
    QVariant handleChannelCall(const QString &method, const std::optional<QVariant> &args);

    // The device description as it stands now, in member order.
    const Json &deviceInfo() const { return m_deviceInfo; }
    bool channelInstalled() const;

    // Tray events, delivered on the UI thread.
    void onTrayEvent(TrayEvent event, int itemId) override;

Q_SIGNALS:
    // The device query finished and filled "platformVersion" and "uniqueId".
    void deviceInfoCompleted();
    // A closing message came back from a worker; `current` is false when a later connect has
    // started since, in which case the message is not handed to the status handler.
    void closingMessageArrived(const QString &message, bool current);

private:
    struct DisconnectWait
    {
        QPromise<void> promise;
        std::set<quint64> workers; // still running when the disconnect was issued
        quint64 connectCount = 0;  // a newer connect ends the waiting
        QElapsedTimer since;
    };

    void onClosingMessage(quint64 tag, const QString &message);
    void onWorkerEnded(quint64 tag);
    void onDisconnectRetry();
    void settleDisconnectWaits(bool timedOut);

    std::unique_ptr<ProfileStore> m_store;
    // Shared with the device query, which may outlive a service that is torn down (tests).
    std::shared_ptr<DeviceInfoSource> m_deviceSource;
    Json m_deviceInfo = Json::object();
    std::map<QString, Handler> m_handlers;
    MessageChannel *m_channel = nullptr;
    std::unique_ptr<NativeVpnBindings> m_bindings;
    ResultPort *m_resultPort = nullptr;
    DesktopIntegration *m_desktop = nullptr;
    std::vector<TrayMenuItem> m_trayMenu;
    // Counts every connect call; a worker reports only while its count is the latest, so a
    // stopped connection's closing message never lands on the connection started after it.
    quint64 m_connectCount = 0;
    std::set<quint64> m_liveWorkers;
    std::vector<std::unique_ptr<DisconnectWait>> m_disconnectWaits;
    QTimer m_disconnectRetry;
    int m_disconnectBoundMs = 5000;
};

} // namespace tessaway
