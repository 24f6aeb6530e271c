#pragma once

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVirtualObject>
#include <QList>
#include <QMap>
#include <QTimer>
#include <QVariantMap>

#include <functional>

// A stand-in for polkit's org.freedesktop.PolicyKit1.Authority, on a connection of its own to
// the private bus. It reads each call from the raw message (no types shared with the code under
// test), records it, and answers the way it is told: at once, after a delay, or never until the
// check is cancelled (a prompt still open), when it answers polkit's Cancelled error as polkitd
// does.
class FakeAuthority : public QDBusVirtualObject
{
public:
    static constexpr const char *service = "org.freedesktop.PolicyKit1";
    static constexpr const char *path = "/org/freedesktop/PolicyKit1/Authority";
    static constexpr const char *interface = "org.freedesktop.PolicyKit1.Authority";

    // One CheckAuthorization as received.
    struct Check
    {
        QString signature;
        QString subjectKind;
        QVariantMap subjectDetails;
        QString actionId;
        QMap<QString, QString> details;
        QVariant flags;
        QString cancellationId;
    };

    // What CheckAuthorization answers: a result (bba{ss}), an error or a value of the wrong
    // type, after delayMs; or nothing (held) until the check is cancelled or answerHeld().
    struct Answer
    {
        enum Kind { result, error, wrongType, held } kind = result;
        bool authorized = false;
        bool challenge = false;
        QMap<QString, QString> details;
        QString errorName;
        QString errorText;
        int delayMs = 0;
    };

    FakeAuthority(const QString &address, const QString &connectionName)
        : m_name(connectionName)
        , m_bus(QDBusConnection::connectToBus(address, connectionName))
    {
    }
    ~FakeAuthority() override
    {
        m_bus.unregisterObject(QString::fromLatin1(path));
        m_bus.unregisterService(QString::fromLatin1(service));
        QDBusConnection::disconnectFromBus(m_name);
    }

    bool start()
    {
        return m_bus.registerVirtualObject(QString::fromLatin1(path), this)
            && m_bus.registerService(QString::fromLatin1(service));
    }

    Answer answer;
    QList<Check> checks;
    QStringList cancellations; // ids CancelCheckAuthorization was called with

    QString introspect(const QString &) const override { return {}; }

    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        if (message.interface() != QLatin1String(interface))
            return false;
        if (message.member() == QLatin1String("CancelCheckAuthorization")) {
            const QString id = message.arguments().value(0).toString();
            cancellations << id;
            connection.send(message.createReply());
            const auto held = m_held.find(id);
            if (held != m_held.end()) {
                connection.send(held->createErrorReply(QStringLiteral("org.freedesktop.PolicyKit1.Error.Cancelled"),
                                                       QStringLiteral("The authorization check was cancelled")));
                m_held.erase(held);
            }
            return true;
        }
        if (message.member() != QLatin1String("CheckAuthorization"))
            return false;

        message.setDelayedReply(true);
        checks << read(message);
        const Answer now = answer;
        if (now.kind == Answer::held) {
            m_held.insert(checks.last().cancellationId, message);
            return true;
        }
        QTimer::singleShot(now.delayMs, [message, now, connection] { connection.send(reply(message, now)); });
        return true;
    }

    // Answers every held check with `late`.
    void answerHeld(const Answer &late)
    {
        for (const QDBusMessage &message : std::as_const(m_held))
            m_bus.send(reply(message, late));
        m_held.clear();
    }

    // Returns once the bus has had everything sent on this connection so far (a round trip to
    // the bus on it): what it sent, answers included, is on its way to their receivers.
    void sync() { m_bus.interface()->serviceOwner(QString::fromLatin1(service)); }

private:
    static Check read(const QDBusMessage &message)
    {
        Check check;
        check.signature = message.signature();
        const QList<QVariant> args = message.arguments();
        if (args.size() != 5)
            return check;
        const QDBusArgument subject = args.at(0).value<QDBusArgument>();
        subject.beginStructure();
        subject >> check.subjectKind >> check.subjectDetails;
        subject.endStructure();
        check.actionId = args.at(1).toString();
        args.at(2).value<QDBusArgument>() >> check.details;
        check.flags = args.at(3);
        check.cancellationId = args.at(4).toString();
        return check;
    }

    static QDBusMessage reply(const QDBusMessage &call, const Answer &answer)
    {
        switch (answer.kind) {
        case Answer::error:
            return call.createErrorReply(answer.errorName, answer.errorText);
        case Answer::wrongType:
            return call.createReply(QStringLiteral("authorized"));
        case Answer::result:
        case Answer::held:
            break;
        }
        QDBusArgument result;
        result.beginStructure();
        result << answer.authorized << answer.challenge << answer.details;
        result.endStructure();
        return call.createReply(QVariant::fromValue(result));
    }

    QString m_name;
    QDBusConnection m_bus;
    QMap<QString, QDBusMessage> m_held;
};
