/*
 * Plays a desktop's colour scheme over D-Bus, so that a test can drive DesktopAppearance without a
 * real portal. start() exports the object and claims the service name; from then on Read serves
 * the stored number and change() replaces it and tells it by signal. All of it runs on one named
 * connection, which the destructor gives up.
 */
#pragma once

#include "app/theme.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QObject>

using tessaway::DesktopAppearance;

// A stand-in for the desktop portal's settings interface, on its own connection to the private
// session bus. Answers Read the way current portals do for color-scheme: a variant holding a
// variant holding the number.
class FakePortal : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

public:
    static constexpr const char *connectionName = "fake-portal";

    explicit FakePortal(uint scheme)
        : m_scheme(scheme)
        , m_bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, QString::fromLatin1(connectionName)))
    {
    }
    ~FakePortal() override
    {
        // The connection goes last: while its name is still in use, connectToBus would hand a
        // later instance the old one.
        m_bus.unregisterObject(QString::fromLatin1(DesktopAppearance::path));
        m_bus.unregisterService(QString::fromLatin1(DesktopAppearance::service));
        QDBusConnection::disconnectFromBus(QString::fromLatin1(connectionName));
    }

    bool start()
    {
        // Exported before the name is claimed, so a caller that sees the service appear finds the
        // path answering.
        return m_bus.registerObject(QString::fromLatin1(DesktopAppearance::path), this,
                                    QDBusConnection::ExportAllSlots)
            && m_bus.registerService(QString::fromLatin1(DesktopAppearance::service));
    }

    // Like the portal: SettingChanged carries the value wrapped once.
    void change(uint scheme, const QString &ns = QString::fromLatin1(DesktopAppearance::appearanceNamespace))
    {
        // Stored before the signal goes out, so a Read prompted by it gets the new number.
        m_scheme = scheme;
        QDBusMessage signal = QDBusMessage::createSignal(QString::fromLatin1(DesktopAppearance::path),
                                                         QString::fromLatin1(DesktopAppearance::interface),
                                                         QStringLiteral("SettingChanged"));
        signal << ns << QString::fromLatin1(DesktopAppearance::colorSchemeKey)
               << QVariant::fromValue(QDBusVariant(QVariant::fromValue(scheme)));
        m_bus.send(signal);
    }

    int reads = 0;

public Q_SLOTS:
    QDBusVariant Read(const QString &ns, const QString &key)
    {
        ++reads;
        // Another key gets an empty string, not an error reply.
        if (ns != QLatin1String(DesktopAppearance::appearanceNamespace) || key != QLatin1String(DesktopAppearance::colorSchemeKey))
            return QDBusVariant(QString());
        return QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant::fromValue(m_scheme))));
    }

private:
    uint m_scheme;
    QDBusConnection m_bus;
};

