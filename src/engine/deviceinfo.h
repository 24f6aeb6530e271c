#pragma once

#include <QString>

#include <memory>

namespace tessaway {

// Where the device description of every connect request comes from.
class DeviceInfoSource
{
public:
    struct Details
    {
        QString platformVersion; // "" when the system does not say
        QString uniqueId;        // "" when unreadable
    };

    virtual ~DeviceInfoSource() = default;

    // The machine's local host name. Throws Error when it cannot be read.
    virtual QString hostName() = 0;
    // The platform's name as the gateway is told: "linux", "windows".
    virtual QString deviceType() = 0;
    // The slow part; called off the UI thread. Throws Error on failure.
    virtual Details queryDetails() = 0;
};

// The implementation for the platform this is built for.
std::unique_ptr<DeviceInfoSource> platformDeviceInfo();

// The application-specific identifier derived from a machine identifier (32 hex digits): an
// HMAC-SHA256 keyed with the machine identifier over this application's own id, cut to 128 bits
// and formatted as a version-4 UUID. The machine identifier itself never leaves the machine.
QString appSpecificMachineId(const QByteArray &machineIdHex);

} // namespace tessaway
