/*
 * Answers D-Bus method calls by turning their arguments into plain Qt values and passing them to
 * one call handler. install puts the object and the bus name on the session bus; from then on Qt
 * brings each call to handleMessage, which checks the caller's user id, converts the arguments
 * through callArguments and sends the handler's result or exception back as the reply.
 * toPlainValue and demarshall call each other until no D-Bus wrapper type is left in the
 * containers they read.
 */
#include "engine/messagechannel.h"

#include "profiles/error.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusSignature>
#include <QDBusVariant>
#include <QDebug>

#include <unistd.h>

namespace tessaway {

namespace {

// Reading moves the argument's cursor forward, so every begin call needs its matching end call and
// each element is read exactly once. Types not listed give an invalid QVariant.
QVariant demarshall(const QDBusArgument &arg)
{
    switch (arg.currentType()) {
    case QDBusArgument::BasicType:
    case QDBusArgument::VariantType:
        return MessageChannel::toPlainValue(arg.asVariant());
    case QDBusArgument::ArrayType: {
        QVariantList list;
        arg.beginArray();
        while (!arg.atEnd())
            list.append(demarshall(arg));
        arg.endArray();
        return list;
    }
    case QDBusArgument::MapType: {
        QVariantMap map;
        arg.beginMap();
        while (!arg.atEnd()) {
            arg.beginMapEntry();
            // The key comes before the value in a map entry, so these two reads cannot be swapped.
            const QVariant key = demarshall(arg);
            const QVariant value = demarshall(arg);
            arg.endMapEntry();
            // Keys become text, so a numeric key 7 is stored as "7"; a repeated key keeps the last
            // value.
            map.insert(key.toString(), value);
        }
        arg.endMap();
        return map;
    }
    case QDBusArgument::StructureType: {
        // D-Bus structures carry no field names, so the fields become a list in their order.
        QVariantList fields;
        arg.beginStructure();
        while (!arg.atEnd())
            fields.append(demarshall(arg));
        arg.endStructure();
        return fields;
    }
    default:
        return QVariant();
    }
}

} // namespace

QVariant MessageChannel::toPlainValue(const QVariant &value)
{
    // Recursion matters here: a variant may hold another variant or a container still to be read.
    if (value.metaType() == QMetaType::fromType<QDBusVariant>())
        return toPlainValue(value.value<QDBusVariant>().variant());
    if (value.metaType() == QMetaType::fromType<QDBusArgument>())
        return demarshall(value.value<QDBusArgument>());
    if (value.metaType() == QMetaType::fromType<QDBusObjectPath>())
        return value.value<QDBusObjectPath>().path();
    if (value.metaType() == QMetaType::fromType<QDBusSignature>())
        return value.value<QDBusSignature>().signature();
    return value;
}

std::optional<QVariant> MessageChannel::callArguments(const QDBusMessage &message)
{
    const QList<QVariant> arguments = message.arguments();
    if (arguments.isEmpty())
        return std::nullopt;
    if (arguments.size() > 1) {
        QVariantList all;
        for (const QVariant &a : arguments)
            all << toPlainValue(a);
        return QVariant(all);
    }
    // The signature still shows the key type, which toPlainValue loses by turning keys into text.
    // For "a{sv}" the character at index 2 is "s", so the map is kept; "a{us}" has "u" there, and
    // a map inside a variant has the signature "v", so both go on to the list below.
    const QString signature = message.signature();
    const bool textKeyedMap = signature.size() > 3 && signature.startsWith(QLatin1String("a{"))
                              && QStringLiteral("sog").contains(signature.at(2));
    const QVariant value = toPlainValue(arguments.first());
    if (textKeyedMap || value.metaType() != QMetaType::fromType<QVariantMap>())
        return value;
    // QVariantMap sorts by its text keys, so the values for keys 2 and 10 come out with that of
    // "10" first.
    return QVariant(QVariantList(value.toMap().values())); // keys that are not texts
}

MessageChannel::MessageChannel(CallHandler handler, QObject *parent)
    : QDBusVirtualObject(parent)
    , m_handler(std::move(handler))
{
}

MessageChannel::~MessageChannel()
{
    // Only a completed install is undone; a failed one has already cleaned up after itself.
    if (m_installed) {
        QDBusConnection bus = QDBusConnection::sessionBus();
        bus.unregisterObject(QString::fromLatin1(objectPath));
        bus.unregisterService(QString::fromLatin1(busName));
    }
}

bool MessageChannel::install()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        qWarning().noquote() << "Message channel unavailable: no D-Bus session bus ("
                             << bus.lastError().message() << ")";
        return false;
    }
    // Registered before the name is claimed, so that a caller who sees the name finds the object
    // in place. SingleNode limits it to this exact path, without child paths.
    if (!bus.registerVirtualObject(QString::fromLatin1(objectPath), this, QDBusConnection::SingleNode)) {
        qWarning().noquote() << "Message channel unavailable: cannot register"
                             << objectPath << bus.lastError().message();
        return false;
    }
    if (!bus.registerService(QString::fromLatin1(busName))) {
        qWarning().noquote() << "Message channel unavailable: the bus name" << busName
                             << "is taken:" << bus.lastError().message();
        bus.unregisterObject(QString::fromLatin1(objectPath));
        return false;
    }
    m_installed = true;
    return true;
}

QString MessageChannel::introspect(const QString &) const
{
    return QString();
}

bool MessageChannel::handleMessage(const QDBusMessage &message, const QDBusConnection &connection)
{
    // Returning false tells Qt that the message was not handled here.
    if (message.type() != QDBusMessage::MethodCallMessage)
        return false;
    // Standard interfaces are answered by Qt itself.
    if (message.interface().startsWith(QLatin1String("org.freedesktop.DBus.")))
        return false;

    // An error reply also counts as handling the message, hence the true.
    auto replyError = [&](const QString &text) {
        connection.send(message.createErrorReply(QString::fromLatin1(errorName), text));
        return true;
    };

    // The session bus only lets the same user in; check the caller anyway.
    QDBusConnectionInterface *busInterface = connection.interface();
    const QDBusReply<uint> uid = busInterface ? busInterface->serviceUid(message.service())
                                              : QDBusReply<uint>();
    if (!uid.isValid() || uid.value() != uint(::getuid()))
        return replyError(QStringLiteral("Access denied: the caller is not this application's user."));

    // The arguments go to the call handler as they came: whether they are acceptable depends on
    // the method (one with no handler takes anything). A single map with text keys arrives as
    // a map; anything else (several arguments, a map keyed by numbers, a plain value) arrives
    // as something that is not a map.
    const std::optional<QVariant> args = callArguments(message);

    try {
        const QVariant result = m_handler(message.member(), args);
        // A valid result is wrapped in a variant, so the reply signature is "v" whatever type the
        // handler returned.
        if (!result.isValid())
            connection.send(message.createReply());
        else
            connection.send(message.createReply(QVariant::fromValue(QDBusVariant(result))));
    } catch (const std::exception &e) {
        return replyError(QString::fromUtf8(e.what()));
    }
    return true;
}

} // namespace tessaway
