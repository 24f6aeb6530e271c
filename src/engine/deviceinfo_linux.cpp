/*
 * Supplies the Linux device description and derives the per-application machine identifier.
 * platformDeviceInfo hands the caller a fresh LinuxDeviceInfo that keeps no state, so each call
 * reads the system again. queryDetails takes the version from the os-release file and passes the
 * trimmed machine-id through appSpecificMachineId. Only a failing host name throws; the other
 * values stay empty when they cannot be read.
 */
#include "engine/deviceinfo.h"

#include "profiles/error.h"

#include <QFile>
#include <QMessageAuthenticationCode>
#include <QUuid>

#include <unistd.h>

#include <climits>

namespace tessaway {

namespace {

// Fixed per application; changing it changes every uniqueId this application reports.
constexpr char kAppId[] = "d2b7c1e44f0a4b7a9f1c6e3a5b8d0c21";

QString readOsReleaseValue(const QString &key)
{
    for (const char *path : {"/etc/os-release", "/usr/lib/os-release"}) {
        QFile file(QString::fromLatin1(path));
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
            continue;
        // The equals sign is part of the prefix, so asking for VERSION does not match a VERSION_ID
        // line.
        const QString prefix = key + QLatin1Char('=');
        while (!file.atEnd()) {
            QString line = QString::fromUtf8(file.readLine()).trimmed();
            if (!line.startsWith(prefix))
                continue;
            QString value = line.mid(prefix.size());
            // The size check keeps a lone quote from counting as a pair. A quoted "22.04" has 7
            // characters, and mid(1, 5) leaves 22.04.
            if (value.size() >= 2 && (value.startsWith(QLatin1Char('"')) || value.startsWith(QLatin1Char('\'')))
                && value.endsWith(value.front()))
                value = value.mid(1, value.size() - 2);
            return value;
        }
        // The first file that opens decides, even when it lacks the key.
        return QString();
    }
    return QString();
}

class LinuxDeviceInfo final : public DeviceInfoSource
{
public:
    QString hostName() override
    {
        char buffer[HOST_NAME_MAX + 1] = {};
        if (gethostname(buffer, sizeof buffer) != 0)
            throw Error(QStringLiteral("The computer's host name could not be read."));
        // A truncated name may come back without a terminator.
        buffer[HOST_NAME_MAX] = '\0';
        return QString::fromLocal8Bit(buffer);
    }

    QString deviceType() override { return QStringLiteral("linux"); }

    Details queryDetails() override
    {
        Details details;
        details.platformVersion = readOsReleaseValue(QStringLiteral("VERSION_ID"));
        QFile machineId(QStringLiteral("/etc/machine-id"));
        if (machineId.open(QIODevice::ReadOnly))
            details.uniqueId = appSpecificMachineId(machineId.readAll().trimmed());
        return details;
    }
};

} // namespace

QString appSpecificMachineId(const QByteArray &machineIdHex)
{
    const QByteArray key = QByteArray::fromHex(machineIdHex);
    // fromHex skips characters that are not hex digits, so the text length is checked too: a
    // dashed 36-character form decodes to 16 bytes but is refused.
    if (machineIdHex.size() != 32 || key.size() != 16)
        return QString();
    QByteArray digest = QMessageAuthenticationCode::hash(QByteArray::fromHex(kAppId), key,
                                                         QCryptographicHash::Sha256)
                            .left(16);
    // Version and variant bits, as in 0xAB to 0x4B here and 0xFF to 0xBF below.
    digest[6] = char((digest[6] & 0x0F) | 0x40);
    digest[8] = char((digest[8] & 0x3F) | 0x80);
    return QUuid::fromRfc4122(digest).toString(QUuid::WithoutBraces);
}

std::unique_ptr<DeviceInfoSource> platformDeviceInfo()
{
    return std::make_unique<LinuxDeviceInfo>();
}

} // namespace tessaway
