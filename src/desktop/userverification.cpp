#include "desktop/userverification.h"

#include <QDBusArgument>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDebug>
#include <QFile>
#include <QMap>
#include <QUuid>
#include <QVariantMap>

#include <mutex>

#include <sys/types.h>
#include <unistd.h>

namespace tessaway::polkit {

// polkit's subject, (sa{sv}): a kind and its details.
struct Subject
{
    QString kind;
    QVariantMap details;
};

// polkit's answer to CheckAuthorization, (bba{ss}).
struct AuthorizationResult
{
    bool isAuthorized = false;
    bool isChallenge = false;
    QMap<QString, QString> details;
};

QDBusArgument &operator<<(QDBusArgument &argument, const Subject &subject)
{
    argument.beginStructure();
    argument << subject.kind << subject.details;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, Subject &subject)
{
    argument.beginStructure();
    argument >> subject.kind >> subject.details;
    argument.endStructure();
    return argument;
}

QDBusArgument &operator<<(QDBusArgument &argument, const AuthorizationResult &result)
{
    argument.beginStructure();
    argument << result.isAuthorized << result.isChallenge << result.details;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, AuthorizationResult &result)
{
    argument.beginStructure();
    argument >> result.isAuthorized >> result.isChallenge >> result.details;
    argument.endStructure();
    return argument;
}

} // namespace tessaway::polkit

Q_DECLARE_METATYPE(tessaway::polkit::Subject)
Q_DECLARE_METATYPE(tessaway::polkit::AuthorizationResult)

namespace tessaway {

namespace {

using Details = QMap<QString, QString>;

constexpr uint allowUserInteraction = 1;
constexpr const char *cancelledError = "org.freedesktop.PolicyKit1.Error.Cancelled";
// Set by polkit in the answer's details when the user closed the agent's prompt.
constexpr const char *dismissedDetail = "polkit.dismissed";

void registerTypes()
{
    static std::once_flag once;
    std::call_once(once, [] {
        qDBusRegisterMetaType<polkit::Subject>();
        qDBusRegisterMetaType<polkit::AuthorizationResult>();
        qDBusRegisterMetaType<Details>();
    });
}

// This process's start time in clock ticks since boot: field 22 of /proc/self/stat. Together
// with the pid it names this process and no later one that reuses the pid. 0 when unreadable,
// which polkit takes as "look it up yourself".
quint64 processStartTime()
{
    QFile stat(QStringLiteral("/proc/self/stat"));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray line = stat.readAll();
    // Field 2 is the command name in parentheses, which may itself hold spaces and ')': the
    // fields after it start behind the last ')'. Those are fields 3, 4, ...
    const qsizetype nameEnd = line.lastIndexOf(')');
    if (nameEnd < 0)
        return 0;
    const QList<QByteArray> fields = line.mid(nameEnd + 1).simplified().split(' ');
    constexpr int startTimeIndex = 22 - 3;
    if (fields.size() <= startTimeIndex)
        return 0;
    bool ok = false;
    const quint64 startTime = fields.at(startTimeIndex).toULongLong(&ok);
    return ok ? startTime : 0;
}

polkit::Subject thisProcess()
{
    return {QStringLiteral("unix-process"),
            {
                {QStringLiteral("pid"), QVariant::fromValue<quint32>(quint32(::getpid()))},
                {QStringLiteral("start-time"), QVariant::fromValue<quint64>(processStartTime())},
                // polkit ignores a uid of any type but int32.
                {QStringLiteral("uid"), QVariant::fromValue<qint32>(qint32(::getuid()))},
            }};
}

QDBusMessage authorityCall(const QString &method)
{
    return QDBusMessage::createMethodCall(QString::fromLatin1(UserVerification::service),
                                          QString::fromLatin1(UserVerification::path),
                                          QString::fromLatin1(UserVerification::interface), method);
}

} // namespace

UserVerification::UserVerification(QObject *parent)
    : QObject(parent)
    , m_connectionName(QStringLiteral("tessaway-polkit-%1").arg(quintptr(this), 0, 16))
    , m_bus(m_connectionName)
{
    registerTypes();
}

UserVerification::UserVerification(const QDBusConnection &bus, QObject *parent)
    : QObject(parent)
    , m_bus(bus)
{
    registerTypes();
}

UserVerification::~UserVerification()
{
    if (m_pending) {
        sendCancel();
        delete m_pending;
        m_pending = nullptr;
    }
    if (!m_connectionName.isEmpty())
        QDBusConnection::disconnectFromBus(m_connectionName);
}

bool UserVerification::busy() const
{
    return m_pending != nullptr;
}

QDBusConnection UserVerification::connection()
{
    if (!m_connectionName.isEmpty() && !m_bus.isConnected()) {
        // Never connected, or the bus went away (restarted): a fresh connection.
        QDBusConnection::disconnectFromBus(m_connectionName);
        m_bus = QDBusConnection::connectToBus(QString::fromLatin1(systemBusAddress), m_connectionName);
    }
    return m_bus;
}

void UserVerification::start()
{
    if (m_pending)
        return;
    registerTypes();
    m_cancellationId = QStringLiteral("tessaway-%1").arg(QUuid::createUuid().toString(QUuid::WithoutBraces));

    QDBusMessage call = authorityCall(QStringLiteral("CheckAuthorization"));
    call << QVariant::fromValue(thisProcess()) << QString::fromLatin1(actionId)
         << QVariant::fromValue(Details()) << QVariant::fromValue<uint>(allowUserInteraction)
         << m_cancellationId;
    // Without a connection, a call that has already failed: its watcher reports it from the
    // event loop like any other failure (asyncCall would hand back a call that never ends).
    const QDBusConnection bus = connection();
    const QDBusPendingCall pending = bus.isConnected()
        ? bus.asyncCall(call, callTimeoutMs)
        : QDBusPendingCall::fromError(bus.lastError().isValid()
                                          ? bus.lastError()
                                          : QDBusError(QDBusError::Disconnected, QStringLiteral("No D-Bus connection")));
    m_pending = new QDBusPendingCallWatcher(pending, this);
    connect(m_pending, &QDBusPendingCallWatcher::finished, this, &UserVerification::answered);
    emit busyChanged();
}

void UserVerification::cancel()
{
    if (!m_pending)
        return;
    sendCancel();
    delete m_pending; // its answer (polkit's Cancelled error) is not wanted any more
    m_pending = nullptr;
    finish(Cancelled);
}

void UserVerification::sendCancel()
{
    if (!m_bus.isConnected())
        return;
    QDBusMessage call = authorityCall(QStringLiteral("CancelCheckAuthorization"));
    call << m_cancellationId;
    if (!m_bus.send(call))
        qDebug().noquote() << "User verification: could not cancel the check:" << m_bus.lastError().message();
}

void UserVerification::answered(QDBusPendingCallWatcher *call)
{
    Q_ASSERT(call == m_pending);
    m_pending = nullptr;
    call->deleteLater();

    const QDBusMessage reply = call->reply();
    if (reply.type() == QDBusMessage::ErrorMessage) {
        if (reply.errorName() == QLatin1String(cancelledError)) {
            finish(Dismissed);
            return;
        }
        qDebug().noquote() << "User verification failed:" << reply.errorName() << reply.errorMessage();
        finish(Failed);
        return;
    }

    const QDBusPendingReply<polkit::AuthorizationResult> answer = *call;
    if (!answer.isValid() || reply.signature() != QLatin1String("(bba{ss})")) {
        qDebug().noquote() << "User verification failed: unexpected answer of type" << reply.signature();
        finish(Failed);
        return;
    }
    const polkit::AuthorizationResult result = answer.value();
    if (result.isAuthorized)
        finish(Authorized);
    else if (result.details.value(QString::fromLatin1(dismissedDetail)) == QLatin1String("true"))
        finish(Dismissed);
    else if (result.isChallenge)
        finish(Challenge);
    else
        finish(NotAuthorized);
}

void UserVerification::finish(Outcome outcome)
{
    emit busyChanged();
    emit finished(outcome);
    if (outcome == Authorized)
        emit verified();
}

} // namespace tessaway
