// The profile format's reader and writer as they were before profiles named a protocol or held a
// token secret (kept unchanged but for its namespace): the reader of files written by
// releases before, and of the new files by such a release.
#pragma once

#include <string_view>
#include <QString>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <vector>

namespace tessaway::previous {

using Json = nlohmann::ordered_json;
using OptText = std::optional<QString>;

// How a protocol authenticates and how it is configured. Carried by ProfileType for
// description only.
enum class AuthType { usernamePassword, certificate, preSharedKey, publicKey };
enum class ConfigType { manual, file };

// Protocol kind of a profile, in declaration order. The JSON text is the value's name.
enum class ProfileType { ipsec, ikev2, wireguard, openconnect, anyconnect, openvpn };

struct ProfileTypeInfo
{
    ProfileType type;
    const char *name;        // JSON text
    const char *displayName;
    const char *description;
    const char *homePage;
    AuthType authType;
    ConfigType configType;
};

// All six kinds, in declaration order.
const std::vector<ProfileTypeInfo> &profileTypes();
QString profileTypeName(ProfileType type);                           // "openconnect"
std::optional<ProfileType> profileTypeFromName(const QString &name); // exact, case-sensitive
QString profileTypeLogo(ProfileType type);        // "assets/images/openconnect.png"
QString toDiagnosticString(ProfileType type);     // "ProfileType.openconnect"
QString toDiagnosticString(AuthType type);        // "AuthType.<name>"
QString toDiagnosticString(ConfigType type);      // "ConfigType.<name>"

// Settings of one end of a connection. Every member is optional; after fromJson the three
// flags insecureSkipVerify/ciscoCompat/dtls are always set, otp is kept as read.
struct EndpointConfig
{
    OptText host;
    OptText username;
    OptText password;
    OptText group;
    OptText caCert;
    OptText cert;
    OptText secretKey;
    std::optional<bool> insecureSkipVerify;
    std::optional<bool> ciscoCompat;
    std::optional<bool> dtls;
    std::optional<bool> otp;
    OptText routes;

    // The twelve members in the order above; none is written as null.
    Json toJson() const;
    // Throws Error on a member of the wrong JSON type or when `json` is not an object.
    static EndpointConfig fromJson(const Json &json);

    // A new endpoint as the application makes it: the three flags false/true/true, the rest
    // none.
    static EndpointConfig withDefaults();

    bool operator==(const EndpointConfig &) const = default;
};

using EndpointList = std::vector<EndpointConfig>;

// One saved connection profile. A mutable record: the application keeps profiles behind
// shared_ptr and changes them in place. `local` and `remotes` are shared records: after
// copySettingsFrom two profiles refer to the same local endpoint and the same remotes list.
class Profile
{
public:
    QString id;
    ProfileType type = ProfileType::openconnect;
    QString name;
    bool connected = false;
    OptText logLevel;
    OptText logPath;
    std::shared_ptr<EndpointConfig> local;   // null: none
    std::shared_ptr<EndpointList> remotes;   // null: none; empty list is a different value
    OptText lastErr;

    // The nine members in order: id, type, name, connected, logLevel, logPath, local,
    // remotes, lastErr. None is written as null, never omitted.
    Json toJson() const;
    // Throws Error on a wrong member type, a remotes element that is not an object, or an
    // unknown type text (message: `X` is not one of the supported values: ipsec, ...).
    static Profile fromJson(const Json &json);

    // A profile as the "New Profile" dialog makes it: fresh v4 UUID, openconnect, given name,
    // local endpoint with default flags, one remote with `gateway` as host and default flags.
    static Profile create(const QString &name, const QString &gateway);
    // A fresh random version-4 UUID, 36 lower-case characters.
    static QString newId();

    // The first remote endpoint, or null when remotes is none or empty.
    EndpointConfig *firstRemote() const;
    // The host of the first remote endpoint; none when there is no first remote.
    OptText firstHost() const;

    void markConnected() { connected = true; }
    void markDisconnected(OptText lastError = std::nullopt)
    {
        connected = false;
        lastErr = std::move(lastError);
    }
    // Takes id, type, name, local and remotes from `other`, sharing its local record and its
    // remotes list. connected, logLevel, logPath and lastErr stay.
    void copySettingsFrom(const Profile &other);

    // Equal ids and equal first-remote hosts (two profiles without a first host are equal on
    // that point). Nothing else takes part.
    friend bool operator==(const Profile &a, const Profile &b);
};

using ProfilePtr = std::shared_ptr<Profile>;
using ProfileList = std::vector<ProfilePtr>;

// The profile list as one JSON array, in list order.
Json profilesToJson(const ProfileList &profiles);
// Compact JSON text of the list, as stored.
std::string profilesToText(const ProfileList &profiles);
// Reads a stored list. Throws Error when the text is not JSON, not an array, an element is
// not an object, or an element fails Profile::fromJson.
ProfileList profilesFromText(std::string_view text);

} // namespace tessaway::previous
