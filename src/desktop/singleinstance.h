#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <functional>

namespace tessaway {

// One running application per user session: the first start owns the session bus name
// "com.brannox.demo" (the message channel answers under it later); a later start finds the name
// owned, asks the running instance to come to the front through the freedesktop
// org.freedesktop.Application interface, and leaves before it touches the store.
class SingleInstance
{
public:
    static constexpr const char *busName = "com.brannox.demo";
    static constexpr const char *objectPath = "/com/brannox/demo";
    static constexpr const char *interfaceName = "org.freedesktop.Application";

    enum class Claim {
        owned,        // this process is the one instance
        runningElsewhere, // another process owns the name
        noSessionBus, // nothing to check against: carry on alone
    };

    // Claims the bus name (not queued, not replaceable), so two starts at the same moment
    // cannot both win.
    static Claim claim();

    // Calls Activate on the instance that owns the name. Returns false (with the reason in
    // `error`) when the call fails.
    static bool activateRunningInstance(QString *error = nullptr);
};

// org.freedesktop.Application at /com/brannox/demo on the session bus: every form of
// activation brings the window to the front.
class ApplicationActivation : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")

public:
    explicit ApplicationActivation(std::function<void()> activate, QObject *parent = nullptr);

    // Registers the object on the session bus; false when there is no bus or the path is taken.
    bool install();

public Q_SLOTS:
    void Activate(const QVariantMap &platformData);
    void Open(const QStringList &uris, const QVariantMap &platformData);
    void ActivateAction(const QString &actionName, const QVariantList &parameter,
                        const QVariantMap &platformData);

private:
    std::function<void()> m_activate;
};

} // namespace tessaway
