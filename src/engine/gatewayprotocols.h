#pragma once

#include <QList>
#include <QString>

#include <optional>

namespace tessaway {

// A gateway protocol as libopenconnect names it: "gp" / "GlobalProtect".
struct GatewayProtocol
{
    QString name;
    QString prettyName;
};

// The protocols libopenconnect speaks on this machine (openconnect_get_supported_protocols,
// hidden ones left out), AnyConnect first. libopenconnect is opened the first time the list is
// asked for, not at start; without it the list holds AnyConnect alone.
const QList<GatewayProtocol> &gatewayProtocols();

// A profile's protocol member as the detail screen shows it: none (or "anyconnect") is
// "AnyConnect"; a name this machine does not speak is shown as it is.
QString gatewayProtocolPrettyName(const std::optional<QString> &name);

} // namespace tessaway
