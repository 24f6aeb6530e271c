// A Secret Service for what gnome-keyring cannot be made to do here: it offers only the "plain"
// session, as the protocol allows a provider to (gnome-keyring always offers the encrypted one),
// and it can leave the bus while its unlock prompt is up. In memory: one collection "Login" (the
// default), items with their attributes. Run on a bus where nobody owns org.freedesktop.secrets;
// it takes the name, runs the shell command given, logs what it is asked to stdout
// ("service: ...") and exits with the command's status.
//
//   secretservice_standin [--refuse-failed | --locked-then-gone | --peer=VALUE] '<shell command>'
//
//   --refuse-failed     refuse encrypted sessions with org.freedesktop.DBus.Error.Failed instead
//                       of ...NotSupported (a service that fails, not one without the algorithm)
//   --locked-then-gone  the collection is locked; asked to unlock, the service answers with a
//                       prompt, and when the prompt is shown it gives up its bus name (as a
//                       keyring daemon that ends) and never completes the prompt
//   --peer=VALUE        accept the encrypted session, answering with a public value that gives
//                       a shared secret anybody knows: 0, 1, p-1 or p (the group's prime); the
//                       session's Close is logged

#include "support/secretservice_secret.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QMutex>
#include <QProcess>

#include <openssl/bn.h>

#include <csignal>
#include <cstdio>

#include <sys/types.h>
#include <unistd.h>



namespace {

using Attributes = QMap<QString, QString>;

const QString root = QStringLiteral("/org/freedesktop/secrets");
const QString login = root + QStringLiteral("/collection/login");

void log(const QString &line)
{
    std::fputs(("service: " + line + "\n").toUtf8().constData(), stdout);
    std::fflush(stdout);
}

class Service final : public QDBusVirtualObject
{
public:
    Service(bool refuseFailed, bool locked, QByteArray peer)
        : m_refuseFailed(refuseFailed), m_locked(locked), m_peer(std::move(peer))
    {
    }

    QString introspect(const QString &) const override { return {}; }

    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        QMutexLocker lock(&m_mutex);
        const QString member = message.member();
        const QList<QVariant> args = message.arguments();
        QDBusMessage reply;
        if (member == QLatin1String("OpenSession")) {
            const QString algorithm = args.value(0).toString();
            if (algorithm != QLatin1String("plain") && !m_peer.isNull()) {
                log(QStringLiteral("open %1 with a known shared secret").arg(algorithm));
                reply = message.createReply(
                    {QVariant::fromValue(QDBusVariant(m_peer)),
                     QVariant::fromValue(QDBusObjectPath(root + QStringLiteral("/session/%1").arg(++m_sessions)))});
            } else if (algorithm != QLatin1String("plain")) {
                log(QStringLiteral("open %1 refused").arg(algorithm));
                reply = m_refuseFailed
                    ? message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.Failed"),
                                               QStringLiteral("the service failed"))
                    : message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.NotSupported"),
                                               QStringLiteral("Algorithm %1 is not supported").arg(algorithm));
            } else {
                log(QStringLiteral("open plain"));
                reply = message.createReply(
                    {QVariant::fromValue(QDBusVariant(QString())),
                     QVariant::fromValue(QDBusObjectPath(root + QStringLiteral("/session/%1").arg(++m_sessions)))});
            }
        } else if (member == QLatin1String("SearchItems")) {
            const Attributes wanted = qdbus_cast<Attributes>(args.value(0));
            QList<QDBusObjectPath> found;
            for (auto it = m_items.cbegin(); it != m_items.cend(); ++it) {
                bool all = true;
                for (auto a = wanted.cbegin(); a != wanted.cend(); ++a)
                    all = all && it->attributes.value(a.key()) == a.value();
                if (all)
                    found << QDBusObjectPath(it.key());
            }
            reply = message.createReply({QVariant::fromValue(found),
                                         QVariant::fromValue(QList<QDBusObjectPath>())});
        } else if (member == QLatin1String("GetSecrets")) {
            const auto items = qdbus_cast<QList<QDBusObjectPath>>(args.value(0));
            const auto session = qdbus_cast<QDBusObjectPath>(args.value(1));
            QDBusArgument map;
            map.beginMap(QMetaType::fromType<QDBusObjectPath>(), QMetaType::fromType<Secret>());
            for (const QDBusObjectPath &item : items) {
                if (!m_items.contains(item.path()))
                    continue;
                map.beginMapEntry();
                map << item << Secret{session, {}, m_items[item.path()].value, QStringLiteral("text/plain")};
                map.endMapEntry();
            }
            map.endMap();
            reply = message.createReply(QVariant::fromValue(map));
        } else if (member == QLatin1String("ReadAlias")) {
            reply = message.createReply(QVariant::fromValue(QDBusObjectPath(
                args.value(0).toString() == QLatin1String("default") ? login : QStringLiteral("/"))));
        } else if (member == QLatin1String("GetAll")) {
            reply = message.createReply(QVariantMap{{QStringLiteral("Label"), QStringLiteral("Login")},
                                                    {QStringLiteral("Locked"), m_locked}});
        } else if (member == QLatin1String("Unlock")) {
            log(QStringLiteral("unlock"));
            reply = message.createReply({QVariant::fromValue(QList<QDBusObjectPath>()),
                                         QVariant::fromValue(QDBusObjectPath(root + QStringLiteral("/prompt/1")))});
        } else if (member == QLatin1String("Prompt")) {
            log(QStringLiteral("prompt shown, leaving"));
            connection.send(message.createReply());
            // After the answer has gone out.
            QMetaObject::invokeMethod(qApp, [] {
                QDBusConnection::sessionBus().unregisterService(QStringLiteral("org.freedesktop.secrets"));
            }, Qt::QueuedConnection);
            return true;
        } else if (member == QLatin1String("Get")) {
            reply = message.createReply(QVariant::fromValue(
                QDBusVariant(QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath(login)}))));
        } else if (member == QLatin1String("CreateItem") && message.path() == login) {
            const QVariantMap properties = qdbus_cast<QVariantMap>(args.value(0));
            const Secret secret = qdbus_cast<Secret>(args.value(1));
            const Attributes attributes = qdbus_cast<Attributes>(
                properties.value(QStringLiteral("org.freedesktop.Secret.Item.Attributes")));
            const QString label = properties.value(QStringLiteral("org.freedesktop.Secret.Item.Label")).toString();
            QStringList names;
            for (auto a = attributes.cbegin(); a != attributes.cend(); ++a)
                names << a.key() + QLatin1Char('=') + a.value();
            log(QStringLiteral("create \"%1\" %2 %3 parameters %4 value %5 replace %6")
                    .arg(label, names.join(QLatin1Char(' ')), secret.contentType)
                    .arg(secret.parameters.size())
                    .arg(QString::fromLatin1(secret.value), args.value(2).toBool() ? QStringLiteral("yes") : QStringLiteral("no")));
            QString path;
            for (auto it = m_items.cbegin(); it != m_items.cend(); ++it)
                if (it->attributes == attributes)
                    path = it.key();
            if (path.isEmpty())
                path = login + QStringLiteral("/%1").arg(m_items.size() + 1);
            m_items[path] = {attributes, secret.value};
            reply = message.createReply({QVariant::fromValue(QDBusObjectPath(path)),
                                         QVariant::fromValue(QDBusObjectPath(QStringLiteral("/")))});
        } else if (member == QLatin1String("Close")) {
            if (!m_peer.isNull())
                log(QStringLiteral("close %1").arg(message.path()));
            reply = message.createReply();
        } else {
            log(QStringLiteral("unexpected %1 %2").arg(message.path(), member));
            reply = message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"), member);
        }
        connection.send(reply);
        return true;
    }

private:
    struct Item
    {
        Attributes attributes;
        QByteArray value;
    };

    const bool m_refuseFailed;
    const bool m_locked;
    const QByteArray m_peer; // null: encrypted sessions are refused
    QMutex m_mutex;
    int m_sessions = 0;
    QMap<QString, Item> m_items;
};

} // namespace

// The command runs in a process group of its own, ended with this process when it is told to end
// (the session script's TERM), so that nothing it started outlives the test.
pid_t commandGroup = 0;

extern "C" void endCommand(int)
{
    if (commandGroup > 0)
        ::kill(-commandGroup, SIGKILL);
    ::_exit(143);
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    qDBusRegisterMetaType<Secret>();
    qDBusRegisterMetaType<Attributes>();
    QStringList args = app.arguments().mid(1);
    const bool refuseFailed = !args.isEmpty() && args.first() == QLatin1String("--refuse-failed");
    const bool locked = !args.isEmpty() && args.first() == QLatin1String("--locked-then-gone");
    QByteArray peer;
    if (!args.isEmpty() && args.first().startsWith(QLatin1String("--peer="))) {
        // The 1024-bit MODP group's prime (RFC 2409), the one the algorithm names.
        BIGNUM *value = BN_get_rfc2409_prime_1024(nullptr);
        const QString which = args.first().mid(7);
        if (which == QLatin1String("0") || which == QLatin1String("1"))
            BN_set_word(value, which.toULong());
        else if (which == QLatin1String("p-1"))
            BN_sub_word(value, 1);
        else if (which != QLatin1String("p"))
            return 2;
        peer = QByteArray(BN_num_bytes(value), Qt::Uninitialized);
        BN_bn2bin(value, reinterpret_cast<unsigned char *>(peer.data()));
        if (peer.isEmpty())
            peer = QByteArray(1, '\0');
        BN_free(value);
    }
    if (refuseFailed || locked || !peer.isNull())
        args.removeFirst();
    if (args.size() != 1) {
        std::fputs("usage: secretservice_standin [--refuse-failed | --locked-then-gone | --peer=VALUE] '<shell command>'\n",
                   stderr);
        return 2;
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    Service service(refuseFailed, locked, peer);
    if (!bus.registerVirtualObject(root, &service, QDBusConnection::SubPath)
        || !bus.registerService(QStringLiteral("org.freedesktop.secrets"))) {
        std::fprintf(stderr, "secretservice_standin: cannot serve: %s\n",
                     qPrintable(bus.lastError().message()));
        return 1;
    }
    QProcess command;
    command.setProcessChannelMode(QProcess::ForwardedChannels);
    QObject::connect(&command, &QProcess::finished, &app, [&](int code, QProcess::ExitStatus status) {
        app.exit(status == QProcess::NormalExit ? code : 1);
    });
    command.setChildProcessModifier([] { ::setpgid(0, 0); });
    std::signal(SIGTERM, endCommand);
    std::signal(SIGINT, endCommand);
    command.start(QStringLiteral("sh"), {QStringLiteral("-c"), args.first()});
    if (!command.waitForStarted())
        return 1;
    commandGroup = static_cast<pid_t>(command.processId());
    return app.exec();
}
