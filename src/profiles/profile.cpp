#include "profiles/profile.h"

#include "profiles/error.h"

#include <QStringList>
#include <QUuid>

namespace tessaway {

namespace {

// The readers below take either JSON type: Json (ordered, as the profiles are written) or
// nlohmann::json, which profilesFromText parses into. Parsing a long list into ordered objects
// costs more than twice as much: each object's member vector copies every member it has (nested
// objects included) whenever it grows, since its keys are const.
template <typename J>
const char *jsonTypeName(const J &value)
{
    return value.type_name(); // "null", "object", "array", "string", "boolean", "number"
}

// Reads an optional member: absent and null both give nothing. Any other value must have the
// expected JSON type.
template <typename J>
const J *presentMember(const J &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

template <typename J>
[[noreturn]] void wrongType(const char *record, const char *key, const char *expected,
                            const J &value)
{
    throw Error(QStringLiteral("The %1 member \"%2\" must be %3, not %4.")
                    .arg(QString::fromLatin1(record), QString::fromLatin1(key),
                         QString::fromLatin1(expected), QString::fromLatin1(jsonTypeName(value))));
}

template <typename J>
OptText readText(const J &object, const char *record, const char *key)
{
    const J *value = presentMember(object, key);
    if (!value)
        return std::nullopt;
    if (!value->is_string())
        wrongType(record, key, "a string", *value);
    return QString::fromStdString(value->template get_ref<const std::string &>());
}

template <typename J>
std::optional<bool> readBool(const J &object, const char *record, const char *key)
{
    const J *value = presentMember(object, key);
    if (!value)
        return std::nullopt;
    if (!value->is_boolean())
        wrongType(record, key, "a boolean", *value);
    return value->template get<bool>();
}

Json textOrNull(const OptText &text)
{
    return text ? Json(text->toStdString()) : Json(nullptr);
}

Json boolOrNull(const std::optional<bool> &flag)
{
    return flag ? Json(*flag) : Json(nullptr);
}

// A value of the "type" member that names no kind. Strings appear as they are, anything else
// as its JSON text.
template <typename J>
[[noreturn]] void unknownType(const J &value)
{
    QString shown;
    if (value.is_string()) {
        shown = QString::fromStdString(value.template get_ref<const std::string &>());
    } else {
        // Only for the message: never let a bad byte in a nested string hide the real error.
        shown = QString::fromStdString(
            value.dump(-1, ' ', false, J::error_handler_t::replace));
    }
    QStringList names;
    for (const auto &info : profileTypes())
        names << QString::fromLatin1(info.name);
    throw Error(QStringLiteral("`%1` is not one of the supported values: %2")
                    .arg(shown, names.join(QStringLiteral(", "))));
}

} // namespace

const std::vector<ProfileTypeInfo> &profileTypes()
{
    static const std::vector<ProfileTypeInfo> types = {
        {ProfileType::ipsec, "ipsec", "IPsec",
         "Internet Protocol Security: authenticates and encrypts IP packets at the network layer.",
         "https://en.wikipedia.org/wiki/IPsec", AuthType::preSharedKey, ConfigType::manual},
        {ProfileType::ikev2, "ikev2", "IKEv2",
         "Internet Key Exchange version 2: sets up IPsec security associations.",
         "https://en.wikipedia.org/wiki/Internet_Key_Exchange", AuthType::certificate,
         ConfigType::manual},
        {ProfileType::wireguard, "wireguard", "WireGuard",
         "A small, fast tunnel built on modern cryptography.", "https://www.wireguard.com/",
         AuthType::publicKey, ConfigType::file},
        {ProfileType::openconnect, "openconnect", "OpenConnect",
         "An SSL VPN protocol compatible with Cisco AnyConnect gateways.",
         "https://www.infradead.org/openconnect/", AuthType::usernamePassword,
         ConfigType::manual},
        {ProfileType::anyconnect, "anyconnect", "AnyConnect",
         "Cisco's SSL VPN protocol using TLS and DTLS.", "https://www.cisco.com/",
         AuthType::usernamePassword, ConfigType::manual},
        {ProfileType::openvpn, "openvpn", "OpenVPN",
         "An open-source SSL/TLS VPN protocol.", "https://openvpn.net/", AuthType::certificate,
         ConfigType::file},
    };
    return types;
}

QString profileTypeName(ProfileType type)
{
    for (const auto &info : profileTypes()) {
        if (info.type == type)
            return QString::fromLatin1(info.name);
    }
    return {};
}

std::optional<ProfileType> profileTypeFromName(const QString &name)
{
    for (const auto &info : profileTypes()) {
        if (name == QLatin1String(info.name))
            return info.type;
    }
    return std::nullopt;
}

QString profileTypeLogo(ProfileType type)
{
    return QStringLiteral("assets/images/") + profileTypeName(type) + QStringLiteral(".png");
}

QString toDiagnosticString(ProfileType type)
{
    return QStringLiteral("ProfileType.") + profileTypeName(type);
}

QString toDiagnosticString(AuthType type)
{
    switch (type) {
    case AuthType::usernamePassword:
        return QStringLiteral("AuthType.usernamePassword");
    case AuthType::certificate:
        return QStringLiteral("AuthType.certificate");
    case AuthType::preSharedKey:
        return QStringLiteral("AuthType.preSharedKey");
    case AuthType::publicKey:
        return QStringLiteral("AuthType.publicKey");
    }
    return {};
}

QString toDiagnosticString(ConfigType type)
{
    switch (type) {
    case ConfigType::manual:
        return QStringLiteral("ConfigType.manual");
    case ConfigType::file:
        return QStringLiteral("ConfigType.file");
    }
    return {};
}

// ---- EndpointConfig ----

Json EndpointConfig::toJson() const
{
    Json json = Json::object();
    json["host"] = textOrNull(host);
    json["username"] = textOrNull(username);
    json["password"] = textOrNull(password);
    json["group"] = textOrNull(group);
    json["caCert"] = textOrNull(caCert);
    json["cert"] = textOrNull(cert);
    json["secretKey"] = textOrNull(secretKey);
    json["insecureSkipVerify"] = boolOrNull(insecureSkipVerify);
    json["ciscoCompat"] = boolOrNull(ciscoCompat);
    json["dtls"] = boolOrNull(dtls);
    json["otp"] = boolOrNull(otp);
    json["routes"] = textOrNull(routes);
    return json;
}

namespace {

template <typename J>
EndpointConfig endpointFromJson(const J &json)
{
    static const char record[] = "endpoint";
    if (!json.is_object())
        throw Error(QStringLiteral("An endpoint must be a JSON object, not %1.")
                        .arg(QString::fromLatin1(jsonTypeName(json))));
    EndpointConfig e;
    e.host = readText(json, record, "host");
    e.username = readText(json, record, "username");
    e.password = readText(json, record, "password");
    e.group = readText(json, record, "group");
    e.caCert = readText(json, record, "caCert");
    e.cert = readText(json, record, "cert");
    e.secretKey = readText(json, record, "secretKey");
    e.insecureSkipVerify = readBool(json, record, "insecureSkipVerify").value_or(false);
    e.ciscoCompat = readBool(json, record, "ciscoCompat").value_or(true);
    e.dtls = readBool(json, record, "dtls").value_or(true);
    e.otp = readBool(json, record, "otp"); // stays none: none already means "no OTP"
    e.routes = readText(json, record, "routes");
    return e;
}

} // namespace

EndpointConfig EndpointConfig::fromJson(const Json &json)
{
    return endpointFromJson(json);
}

EndpointConfig EndpointConfig::withDefaults()
{
    EndpointConfig e;
    e.insecureSkipVerify = false;
    e.ciscoCompat = true;
    e.dtls = true;
    return e;
}

// ---- Profile ----

Json Profile::toJson() const
{
    Json json = Json::object();
    json["id"] = id.toStdString();
    json["type"] = profileTypeName(type).toStdString();
    json["name"] = name.toStdString();
    json["connected"] = connected;
    json["logLevel"] = textOrNull(logLevel);
    json["logPath"] = textOrNull(logPath);
    json["local"] = local ? local->toJson() : Json(nullptr);
    if (remotes) {
        Json list = Json::array();
        for (const auto &remote : *remotes)
            list.push_back(remote.toJson());
        json["remotes"] = std::move(list);
    } else {
        json["remotes"] = nullptr;
    }
    json["lastErr"] = textOrNull(lastErr);
    return json;
}

namespace {

template <typename J>
Profile profileFromJson(const J &json)
{
    static const char record[] = "profile";
    if (!json.is_object())
        throw Error(QStringLiteral("A profile must be a JSON object, not %1.")
                        .arg(QString::fromLatin1(jsonTypeName(json))));
    Profile p;
    p.id = readText(json, record, "id").value_or(QString());

    if (const J *typeValue = presentMember(json, "type")) {
        std::optional<ProfileType> type;
        if (typeValue->is_string())
            type = profileTypeFromName(
                QString::fromStdString(typeValue->template get_ref<const std::string &>()));
        if (!type)
            unknownType(*typeValue);
        p.type = *type;
    }

    p.name = readText(json, record, "name").value_or(QString());
    p.connected = readBool(json, record, "connected").value_or(false);

    if (const J *localValue = presentMember(json, "local")) {
        if (!localValue->is_object())
            wrongType(record, "local", "an object", *localValue);
        p.local = std::make_shared<EndpointConfig>(endpointFromJson(*localValue));
    }

    if (const J *remotesValue = presentMember(json, "remotes")) {
        if (!remotesValue->is_array())
            wrongType(record, "remotes", "an array", *remotesValue);
        auto list = std::make_shared<EndpointList>();
        list->reserve(remotesValue->size());
        for (const auto &element : *remotesValue) {
            if (!element.is_object())
                throw Error(QStringLiteral("Every element of the profile member \"remotes\" "
                                           "must be an object, not %1.")
                                .arg(QString::fromLatin1(jsonTypeName(element))));
            list->push_back(endpointFromJson(element));
        }
        p.remotes = std::move(list);
    }

    p.logLevel = readText(json, record, "logLevel");
    p.logPath = readText(json, record, "logPath");
    p.lastErr = readText(json, record, "lastErr");
    return p;
}

} // namespace

Profile Profile::fromJson(const Json &json)
{
    return profileFromJson(json);
}

Profile Profile::create(const QString &name, const QString &gateway)
{
    Profile p;
    p.id = newId();
    p.type = ProfileType::openconnect;
    p.name = name;
    p.connected = false;
    p.local = std::make_shared<EndpointConfig>(EndpointConfig::withDefaults());
    EndpointConfig remote = EndpointConfig::withDefaults();
    remote.host = gateway;
    p.remotes = std::make_shared<EndpointList>(EndpointList{remote});
    return p;
}

QString Profile::newId()
{
    // QUuid::createUuid draws 16 random bytes and sets the version (4) and variant (10) bits.
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
}

EndpointConfig *Profile::firstRemote() const
{
    if (!remotes || remotes->empty())
        return nullptr;
    return &remotes->front();
}

OptText Profile::firstHost() const
{
    const EndpointConfig *remote = firstRemote();
    return remote ? remote->host : std::nullopt;
}

void Profile::copySettingsFrom(const Profile &other)
{
    id = other.id;
    type = other.type;
    name = other.name;
    local = other.local;
    remotes = other.remotes;
}

bool operator==(const Profile &a, const Profile &b)
{
    return a.id == b.id && a.firstHost() == b.firstHost();
}

// ---- Lists ----

Json profilesToJson(const ProfileList &profiles)
{
    Json list = Json::array();
    for (const auto &profile : profiles)
        list.push_back(profile->toJson());
    return list;
}

std::string profilesToText(const ProfileList &profiles)
{
    // Every text came from a QString, so it is valid UTF-8 and strict cannot throw.
    return profilesToJson(profiles).dump(-1, ' ', false, Json::error_handler_t::strict);
}

ProfileList profilesFromText(const std::string &text)
{
    nlohmann::json json;
    try {
        json = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception &e) {
        // parse_error, and out_of_range for a number too large for a double.
        throw Error(std::string("The stored profile list is not valid JSON: ") + e.what());
    }
    if (!json.is_array())
        throw Error(QStringLiteral("The stored profile list must be a JSON array, not %1.")
                        .arg(QString::fromLatin1(jsonTypeName(json))));
    ProfileList profiles;
    profiles.reserve(json.size());
    for (const auto &element : json) {
        if (!element.is_object())
            throw Error(QStringLiteral("Every element of the stored profile list must be an "
                                       "object, not %1.")
                            .arg(QString::fromLatin1(jsonTypeName(element))));
        profiles.push_back(std::make_shared<Profile>(profileFromJson(element)));
    }
    return profiles;
}

} // namespace tessaway
