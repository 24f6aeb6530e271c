/*
 * Flattens a profile and the device description into the single JSON object the engine receives.
 * Login data and switches come from the local endpoint, the server's side from the first remote.
 * Either endpoint may be missing; its keys then stay in the request as null, apart from noDtls.
 * Device members are merged last.
 */
#include "engine/connectrequest.h"

namespace tessaway {

namespace {

Json text(const OptText &value)
{
    // An unset value becomes null while a set but empty text stays "", so the request keeps the
    // two apart.
    return value ? Json(value->toStdString()) : Json(nullptr);
}

// Keeps three states: true, false, and null for a switch the profile leaves unset.
Json flag(const std::optional<bool> &value)
{
    return value ? Json(*value) : Json(nullptr);
}

} // namespace

Json buildConnectRequest(const Profile &profile, const Json &deviceInfo)
{
    // Both pointers are borrowed from `profile` and may be null, so each read below tests them
    // first.
    const EndpointConfig *local = profile.local.get();
    const EndpointConfig *remote = profile.firstRemote();

    Json request = Json::object();
    request["logLevel"] = profile.logLevel.value_or(QStringLiteral("Info")).toStdString();
    request["logPath"] = profile.logPath.value_or(QString()).toStdString();
    request["username"] = local ? text(local->username) : nullptr;
    request["password"] = local ? text(local->password) : nullptr;
    request["group"] = local ? text(local->group) : nullptr;
    request["certificate"] = local ? text(local->cert) : nullptr;
    request["certKey"] = local ? text(local->secretKey) : nullptr;
    request["caCert"] = local ? text(local->caCert) : nullptr;
    request["insecureSkipVerify"] = local ? flag(local->insecureSkipVerify) : nullptr;
    request["ciscoCompat"] = local ? flag(local->ciscoCompat) : nullptr;
    // Only an explicit "dtls": false turns DTLS off on a local endpoint; no local endpoint at
    // all means no DTLS.
    request["noDtls"] = !local || local->dtls == std::optional<bool>(false);
    request["routes"] = local ? text(local->routes) : nullptr;
    request["host"] = remote ? text(remote->host) : nullptr;
    request["serverCert"] = remote ? text(remote->cert) : nullptr;
    request["secretKey"] = remote ? text(remote->secretKey) : nullptr;
    // Present only when set: the request of an AnyConnect profile without a token is as ever.
    if (profile.protocol && !profile.protocol->isEmpty())
        request["protocol"] = profile.protocol->toStdString();
    if (local && local->tokenSecret && !local->tokenSecret->isEmpty())
        request["tokenSecret"] = local->tokenSecret->toStdString();

    // Anything but an object, such as null, adds nothing. Assignment by key replaces: a device
    // member named "host" would overwrite the remote's.
    if (deviceInfo.is_object()) {
        for (const auto &[key, value] : deviceInfo.items())
            request[key] = value;
    }
    return request;
}

} // namespace tessaway
