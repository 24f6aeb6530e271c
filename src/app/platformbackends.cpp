#include "app/platformbackends.h"

#include "desktop/userverification.h"
#include "engine/deviceinfo.h"

#include <QCoreApplication>
#include <QDebug>
#include <QPointer>

#include <exception>
#include <stdexcept>

namespace tessaway {

namespace {

void doNothing()
{
}

} // namespace

std::vector<PlatformBackend> platformBackends()
{
    return {
        // The platform's device description source must exist before the VpnService asks it.
        {QStringLiteral("device information"), [] { (void)platformDeviceInfo(); }},
        // Certificate file selection: registered with the detail screen.
        {QStringLiteral("file selection dialog"), doNothing},
        // The store opens its file and key lazily, on first use; nothing to set up here.
        {QStringLiteral("encrypted key-value storage"), doNothing},
        // The desktop's authentication prompt (polkit), used by the privacy lock.
        {QStringLiteral("user verification"), [] { (void)userVerification(); }},
        // The application-data folder (where the store file lives) is named after the
        // application, whatever the executable's file name. The version is the project's
        // (the about box shows it).
        {QStringLiteral("application directories"),
         [] {
             QCoreApplication::setApplicationName(QStringLiteral("tessaway"));
             QCoreApplication::setApplicationVersion(QStringLiteral(TESSAWAY_VERSION));
         }},
        // Nothing in the application opens web addresses yet.
        {QStringLiteral("opening web addresses"), doNothing},
    };
}

UserVerification *userVerification()
{
    static QPointer<UserVerification> instance;
    if (!instance) {
        if (!QCoreApplication::instance())
            throw std::logic_error("user verification needs the application object");
        instance = new UserVerification(QCoreApplication::instance());
    }
    return instance;
}

int registerPlatformBackends(const std::vector<PlatformBackend> &backends)
{
    int registered = 0;
    for (const PlatformBackend &backend : backends) {
        try {
            if (backend.registrar)
                backend.registrar();
            ++registered;
        } catch (const std::exception &e) {
            qDebug().noquote() << QStringLiteral("Failed to register the %1 back end: %2")
                                      .arg(backend.name, QString::fromUtf8(e.what()));
        } catch (...) {
            qDebug().noquote() << QStringLiteral("Failed to register the %1 back end: unknown error")
                                      .arg(backend.name);
        }
    }
    return registered;
}

} // namespace tessaway
