#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

class QDBusPendingCallWatcher;

namespace tessaway {

// Asks the desktop's own authentication prompt whether the person at the keyboard is the
// session's user, through polkit: CheckAuthorization of the action "com.brannox.demo.unlock"
// (data/com.brannox.demo.unlock.policy, auth_self) for this process, with user interaction
// allowed, so that polkit's authentication agent shows its password dialog.
//
// One check at a time. Every check ends with exactly one finished(); verified() follows only an
// Authorized one. Errors are printed to the debug output and end as Failed: nothing here is
// shown to the user, the caller's own unlock path stays usable.
class UserVerification : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made once by the platform back ends (tessaway::userVerification()).")
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged FINAL)

public:
    enum Outcome {
        Authorized,    // the user authenticated, or polkit asks no authentication of them
        NotAuthorized, // polkit refused
        Challenge,     // authentication is needed but no agent could ask (none running)
        Dismissed,     // the user closed the agent's prompt
        Cancelled,     // cancel() ended the check
        Failed,        // no system bus, no polkit, unknown action, malformed answer...
    };
    Q_ENUM(Outcome)

    static constexpr const char *actionId = "com.brannox.demo.unlock";
    static constexpr const char *service = "org.freedesktop.PolicyKit1";
    static constexpr const char *path = "/org/freedesktop/PolicyKit1/Authority";
    static constexpr const char *interface = "org.freedesktop.PolicyKit1.Authority";
    // The system bus's own socket. Deliberately not DBUS_SYSTEM_BUS_ADDRESS: whoever sets the
    // environment could otherwise answer "authorized" from a bus of their own.
    static constexpr const char *systemBusAddress = "unix:path=/run/dbus/system_bus_socket";
    // A person types a password within this time; D-Bus's default (25 s) is too short.
    static constexpr int callTimeoutMs = 5 * 60 * 1000;

    // Talks to polkit on the system bus at systemBusAddress, over a private connection made on
    // the first check (and made again when it was lost).
    explicit UserVerification(QObject *parent = nullptr);
    // Talks to whatever answers as org.freedesktop.PolicyKit1 on `bus`. For tests, which run a
    // stand-in authority on a private bus; the application uses the constructor above.
    explicit UserVerification(const QDBusConnection &bus, QObject *parent = nullptr);
    // A check still running is cancelled with polkit (its prompt closes); nothing is emitted.
    ~UserVerification() override;

    bool busy() const;

    // Begins a check; does nothing while one is running.
    Q_INVOKABLE void start();
    // Ends the running check: polkit is told to cancel it (same cancellation id) and
    // finished(Cancelled) is emitted; its late answer is ignored. Does nothing when idle.
    Q_INVOKABLE void cancel();

Q_SIGNALS:
    void busyChanged();
    void finished(tessaway::UserVerification::Outcome outcome);
    void verified();

private:
    void answered(QDBusPendingCallWatcher *call);
    void finish(Outcome outcome);
    void sendCancel();
    QDBusConnection connection();

    QString m_connectionName; // set when this object owns its private system bus connection
    QDBusConnection m_bus;
    QDBusPendingCallWatcher *m_pending = nullptr;
    QString m_cancellationId;
};

} // namespace tessaway
