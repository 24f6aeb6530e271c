#pragma once

#include <QDBusVirtualObject>
#include <QString>
#include <QVariant>

#include <functional>
#include <optional>

namespace tessaway {

// The named channel on which native components call the application. On Linux it is the
// user's session bus: the application owns the bus name "com.brannox.demo" and answers every
// method call on "/com/brannox/demo/vpn", whatever the interface and member name.
class MessageChannel : public QDBusVirtualObject
{
    Q_OBJECT

public:
    // Gets the member name and the call's argument (none when the call had none); returns the
    // reply value (invalid: empty reply) or throws for an error reply.
    using CallHandler = std::function<QVariant(const QString &method, const std::optional<QVariant> &args)>;

    static constexpr const char *busName = "com.brannox.demo";
    static constexpr const char *objectPath = "/com/brannox/demo/vpn";
    static constexpr const char *errorName = "com.brannox.demo.Error";

    explicit MessageChannel(CallHandler handler, QObject *parent = nullptr);
    ~MessageChannel() override;

    // Registers the object and claims the bus name on the session bus. Returns false (with a
    // warning in the debug output) when there is no session bus or the name is taken.
    bool install();
    bool isInstalled() const { return m_installed; }

    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override;
    QString introspect(const QString &path) const override;

    // D-Bus values as plain Qt values: a{sv} and other dicts become QVariantMap, arrays
    // QVariantList, variants are unwrapped, all the way down.
    static QVariant toPlainValue(const QVariant &value);

    // A call's arguments as the call handler gets them: none when the call had none; a single
    // map with text keys (a{s..}, a{o..}, a{g..}) as a QVariantMap; any other single map (keys
    // that are not texts, a map in a variant) as the list of its values; any other single
    // argument as its plain value; several arguments as the list of their plain values.
    static std::optional<QVariant> callArguments(const QDBusMessage &message);

private:
    CallHandler m_handler;
    bool m_installed = false;
};

} // namespace tessaway
