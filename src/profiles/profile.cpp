/*
 * Converts VPN profiles between JSON text and C++ objects, and holds the table of profile types
 * that gives their names. Writing goes from profilesToText through Profile::toJson to
 * EndpointConfig::toJson. Reading starts in profilesFromText, which first tries ListReader, an
 * event-driven parser that fills the profiles directly, and falls back to a parsed document and
 * the fromJson functions when the reader gives up. Both reading paths must yield the same values
 * for the same text, so a member or a default added to one belongs in the other and in toJson too.
 */
#include "profiles/profile.h"

#include "profiles/error.h"

#include <QStringList>

#include <span>
#include <QUuid>

namespace tessaway {

namespace {

const char *jsonTypeName(const Json &value)
{
    return value.type_name(); // "null", "object", "array", "string", "boolean", "number"
}

// Reads an optional member: absent and null both give nothing. Any other value must have the
// expected JSON type.
const Json *presentMember(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

// Being noreturn lets the readers below use the value straight after their type check without an
// else branch.
[[noreturn]] void wrongType(const char *record, const char *key, const char *expected,
                            const Json &value)
{
    // A number under "host" of an endpoint gives: The endpoint member "host" must be a string, not
    // number.
    throw Error(QStringLiteral("The %1 member \"%2\" must be %3, not %4.")
                    .arg(QString::fromLatin1(record), QString::fromLatin1(key),
                         QString::fromLatin1(expected), QString::fromLatin1(jsonTypeName(value))));
}

// An empty string is a value of its own: "" gives a present, empty text, while null or a missing
// member gives none.
OptText readText(const Json &object, const char *record, const char *key)
{
    const Json *value = presentMember(object, key);
    if (!value)
        return std::nullopt;
    if (!value->is_string())
        wrongType(record, key, "a string", *value);
    return QString::fromStdString(value->get_ref<const std::string &>());
}

std::optional<bool> readBool(const Json &object, const char *record, const char *key)
{
    const Json *value = presentMember(object, key);
    if (!value)
        return std::nullopt;
    if (!value->is_boolean())
        wrongType(record, key, "a boolean", *value);
    return value->get<bool>();
}

// None becomes an explicit null, which presentMember reads back as none, so the round trip keeps
// the difference between none and an empty text.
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
[[noreturn]] void unknownType(const Json &value)
{
    QString shown;
    // The string "foo" is shown as foo without its JSON quotes, and the number 5 as 5.
    if (value.is_string()) {
        shown = QString::fromStdString(value.get_ref<const std::string &>());
    } else {
        // Only for the message: never let a bad byte in a nested string hide the real error.
        shown = QString::fromStdString(
            value.dump(-1, ' ', false, Json::error_handler_t::replace));
    }
    QStringList names;
    for (const auto &info : profileTypes())
        names << QString::fromLatin1(info.name);
    // Both texts go in through one arg call, which replaces the markers in a single pass. With
    // chained calls, a "%2" inside the shown value would itself be replaced by the list of names.
    throw Error(QStringLiteral("`%1` is not one of the supported values: %2")
                    .arg(shown, names.join(QStringLiteral(", "))));
}

} // namespace

// The one source of the type names: writing, reading, the logo path and the error for an unknown
// type all go through it. A type without a row here would be written with an empty name, which
// cannot be read back. The order of the rows is the order of the names in that error.
const std::vector<ProfileTypeInfo> &profileTypes()
{
    // Built at the first call and kept until the program ends, so the returned reference and
    // pointers to its rows stay valid. C++ makes this initialisation happen once even when threads
    // call at the same time.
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

// The match is exact and case-sensitive: "wireguard" is found, "WireGuard" is not, as that is the
// display text and not the stored name.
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
    // For the type wireguard this gives assets/images/wireguard.png, so the image files must be
    // named after the stored type names.
    return QStringLiteral("assets/images/") + profileTypeName(type) + QStringLiteral(".png");
}

QString toDiagnosticString(ProfileType type)
{
    return QStringLiteral("ProfileType.") + profileTypeName(type);
}

QString toDiagnosticString(AuthType type)
{
    // There is no default case, so a compiler with switch warnings on can point out an enumerator
    // that was added without a text. The return after the switch covers a value outside the
    // enumerators.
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
    // Members without a value are written as null rather than left out, except tokenSecret. The
    // names must match those in fromJson and in the tables of ListReader::key: a name that
    // ListReader lacks makes it refuse the whole list and sends the read down the slower path.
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
    // Absent when none, so a profile without a token is stored exactly as before.
    if (tokenSecret)
        json["tokenSecret"] = tokenSecret->toStdString();
    return json;
}

EndpointConfig EndpointConfig::fromJson(const Json &json)
{
    // Goes into the error texts as the kind of record, so a message tells an endpoint member from
    // a profile member.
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
    // These three flags never stay none after reading: missing or null becomes the default. The
    // values here must agree with withDefaults and with the ones ListReader::value passes to flag,
    // or the result would depend on which reader took the list.
    e.insecureSkipVerify = readBool(json, record, "insecureSkipVerify").value_or(false);
    e.ciscoCompat = readBool(json, record, "ciscoCompat").value_or(true);
    e.dtls = readBool(json, record, "dtls").value_or(true);
    e.otp = readBool(json, record, "otp"); // stays none: none already means "no OTP"
    e.routes = readText(json, record, "routes");
    e.tokenSecret = readText(json, record, "tokenSecret");
    return e;
}

// Sets just the flags whose default is not none. The texts and otp stay none. ListReader starts
// every endpoint from this, so a member missing from the text keeps its default there.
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
    // local and remotes each have two empty-looking forms: null when the pointer is not set, and
    // an object of nulls or an empty array when it is set but holds nothing. Reading restores the
    // same form.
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
    // Absent for AnyConnect, so such a profile is stored exactly as before.
    if (protocol)
        json["protocol"] = protocol->toStdString();
    return json;
}

Profile Profile::fromJson(const Json &json)
{
    static const char record[] = "profile";
    if (!json.is_object())
        throw Error(QStringLiteral("A profile must be a JSON object, not %1.")
                        .arg(QString::fromLatin1(jsonTypeName(json))));
    Profile p;
    // A missing or null id becomes an empty string; no new id is made up while reading.
    p.id = readText(json, record, "id").value_or(QString());

    // With the member missing or null, type keeps the value a newly constructed Profile has.
    // Anything else must be one of the table's names.
    if (const Json *typeValue = presentMember(json, "type")) {
        std::optional<ProfileType> type;
        // A value that is not a string leaves the local type empty, so it ends in the same error
        // as an unknown name.
        if (typeValue->is_string())
            type = profileTypeFromName(
                QString::fromStdString(typeValue->get_ref<const std::string &>()));
        if (!type)
            unknownType(*typeValue);
        p.type = *type;
    }

    p.name = readText(json, record, "name").value_or(QString());
    p.connected = readBool(json, record, "connected").value_or(false);

    if (const Json *localValue = presentMember(json, "local")) {
        // Checked here although EndpointConfig::fromJson checks too, because this message can name
        // the member that is wrong.
        if (!localValue->is_object())
            wrongType(record, "local", "an object", *localValue);
        p.local = std::make_shared<EndpointConfig>(EndpointConfig::fromJson(*localValue));
    }

    if (const Json *remotesValue = presentMember(json, "remotes")) {
        if (!remotesValue->is_array())
            wrongType(record, "remotes", "an array", *remotesValue);
        // The list is filled before it is attached to the profile, and an empty array still gives
        // a list, just without elements.
        auto list = std::make_shared<EndpointList>();
        list->reserve(remotesValue->size());
        for (const auto &element : *remotesValue) {
            if (!element.is_object())
                throw Error(QStringLiteral("Every element of the profile member \"remotes\" "
                                           "must be an object, not %1.")
                                .arg(QString::fromLatin1(jsonTypeName(element))));
            list->push_back(EndpointConfig::fromJson(element));
        }
        p.remotes = std::move(list);
    }

    p.logLevel = readText(json, record, "logLevel");
    p.logPath = readText(json, record, "logPath");
    p.lastErr = readText(json, record, "lastErr");
    p.protocol = readText(json, record, "protocol");
    return p;
}

// The gateway becomes the host of the single remote. The local endpoint is a separate object with
// the same defaults and no host.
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

// Gives a modifiable pointer even from a const profile, because the endpoints sit behind a shared
// pointer. It points into the list, so adding or removing remotes can make it invalid.
EndpointConfig *Profile::firstRemote() const
{
    if (!remotes || remotes->empty())
        return nullptr;
    return &remotes->front();
}

// None has two causes that the caller cannot tell apart here: no remote at all, or a first remote
// without a host.
OptText Profile::firstHost() const
{
    const EndpointConfig *remote = firstRemote();
    return remote ? remote->host : std::nullopt;
}

// The answer combines two endpoints: the flag comes from the first remote, the token secret from
// the local one. With otp true and a non-empty local tokenSecret the result is false; with that
// secret none or empty it is true. An otp of none counts as false.
bool Profile::asksForOneTimePassword() const
{
    const EndpointConfig *remote = firstRemote();
    if (!remote || !remote->otp.value_or(false))
        return false;
    return !(local && local->tokenSecret && !local->tokenSecret->isEmpty());
}

// Leaves connected, logLevel, logPath and lastErr as they were. The endpoints are shared and not
// cloned: a later change made through either profile's local or remotes shows in both, until one
// of them is given a new object.
void Profile::copySettingsFrom(const Profile &other)
{
    id = other.id;
    type = other.type;
    name = other.name;
    protocol = other.protocol;
    local = other.local;
    remotes = other.remotes;
}

// Two profiles count as equal when the id and the first host agree, whatever their names, types or
// other settings. Don't use this to find out whether a profile has changed.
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

namespace {

// The stored list read straight into profiles, without a JSON document in between: building the
// document of a long list (a map node and a value for every member of every profile) and
// destroying it took most of the time of reading it. This reader takes only what the application
// writes: the known members, each at most once, of the right type or null. On anything else
// (an unknown or repeated member, another type, an unknown profile type, a syntax error) it gives
// up, and the list is read again through the document and Profile::fromJson, which give the
// exact error, or read what this one does not know.
class ListReader : public nlohmann::json_sax<nlohmann::json>
{
public:
    ProfileList profiles;

    // Null and the scalar callbacks do not check the position themselves; value does it from
    // m_state and m_member.
    bool null() override { return value(Kind::null); }
    bool boolean(bool flag) override
    {
        m_flag = flag;
        return value(Kind::boolean);
    }
    // No known member holds a number, so any number ends this reading and leaves the message to
    // the document path.
    bool number_integer(number_integer_t) override { return false; }
    bool number_unsigned(number_unsigned_t) override { return false; }
    bool number_float(number_float_t, const string_t &) override { return false; }
    bool binary(binary_t &) override { return false; }
    bool string(string_t &text) override
    {
        // The text belongs to the parser and is reused for later tokens. Keeping its address is
        // enough because value reads it before this callback returns.
        m_text = &text;
        return value(Kind::string);
    }

    // For [{"id":"a","remotes":[{"host":"h"}]}] the state goes start, list, profile, remotes,
    // endpoint, remotes, profile, list, done. An object anywhere else, such as one inside an
    // endpoint, is refused.
    bool start_object(std::size_t) override
    {
        switch (m_state) {
        case State::list:
            profiles.push_back(std::make_shared<Profile>());
            // Points at the profile itself and not at the list's slot, so it stays valid when the
            // list grows.
            m_profile = profiles.back().get();
            // Each profile starts with no members seen; otherwise the second profile's "id" would
            // count as a repeat.
            m_seen = 0;
            m_state = State::profile;
            return true;
        case State::profile:
            if (m_member != Member::local)
                return false;
            m_profile->local = std::make_shared<EndpointConfig>(EndpointConfig::withDefaults());
            return startEndpoint(m_profile->local.get());
        case State::remotes:
            m_profile->remotes->push_back(EndpointConfig::withDefaults());
            // Taken anew after each push_back, since growing the list may move the endpoints
            // already in it.
            return startEndpoint(&m_profile->remotes->back());
        default:
            return false;
        }
    }
    bool end_object() override
    {
        if (m_state == State::endpoint) {
            // An endpoint looks the same under "local" and inside "remotes", so m_inRemotes
            // decides where its closing brace leads back to.
            m_state = m_inRemotes ? State::remotes : State::profile;
            return true;
        }
        if (m_state == State::profile) {
            m_state = State::list;
            return true;
        }
        return false;
    }
    bool start_array(std::size_t) override
    {
        // Only the outermost array is accepted at the start. A text whose top level is an object
        // or a scalar is refused and gets its error from profilesFromText.
        if (m_state == State::start) {
            m_state = State::list;
            return true;
        }
        if (m_state == State::profile && m_member == Member::remotes) {
            // Created at the opening bracket, so that an empty array gives an empty list and not
            // none, as in Profile::fromJson.
            m_profile->remotes = std::make_shared<EndpointList>();
            m_inRemotes = true;
            m_state = State::remotes;
            return true;
        }
        return false;
    }
    bool end_array() override
    {
        if (m_state == State::remotes) {
            m_inRemotes = false;
            m_state = State::profile;
            return true;
        }
        if (m_state == State::list) {
            m_state = State::done;
            return true;
        }
        return false;
    }

    bool key(string_t &name) override
    {
        static const std::pair<const char *, Member> profileMembers[] = {
            {"id", Member::id}, {"type", Member::type}, {"name", Member::name},
            {"connected", Member::connected}, {"logLevel", Member::logLevel},
            {"logPath", Member::logPath}, {"local", Member::local}, {"remotes", Member::remotes},
            {"lastErr", Member::lastErr}, {"protocol", Member::protocol}};
        static const std::pair<const char *, Member> endpointMembers[] = {
            {"host", Member::host}, {"username", Member::username},
            {"password", Member::password}, {"group", Member::group},
            {"caCert", Member::caCert}, {"cert", Member::cert},
            {"secretKey", Member::secretKey}, {"insecureSkipVerify", Member::insecureSkipVerify},
            {"ciscoCompat", Member::ciscoCompat}, {"dtls", Member::dtls}, {"otp", Member::otp},
            {"routes", Member::routes}, {"tokenSecret", Member::tokenSecret}};
        // The state picks the table, so "host" directly in a profile or "id" inside an endpoint is
        // unknown and ends the reading.
        const bool inEndpoint = m_state == State::endpoint;
        // The two masks are separate because a profile goes on with its own members after an
        // endpoint closes, and must still know which ones it had before.
        unsigned &seen = inEndpoint ? m_endpointSeen : m_seen;
        using Members = std::span<const std::pair<const char *, Member>>;
        for (const auto &[text, member] : inEndpoint ? Members(endpointMembers) : Members(profileMembers)) {
            if (name == text) {
                // One bit for each enumerator: host is the eleventh, value 10, so its bit is 1 <<
                // 10 = 1024. The last, tokenSecret, is 22, which fits a 32-bit unsigned; Member
                // must not grow past 32 entries without a wider mask.
                const unsigned bit = 1u << unsigned(member);
                if (seen & bit)
                    return false; // repeated: the document keeps the last one
                seen |= bit;
                m_member = member;
                return true;
            }
        }
        return false;
    }

    // The parser's error is dropped here on purpose: the second parse in profilesFromText meets it
    // again and reports it.
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) override
    {
        return false;
    }

    // True once the outer array has been closed. Before that, profiles may hold a partly filled
    // last element.
    bool complete() const { return m_state == State::done; }

private:
    enum class State { start, list, profile, endpoint, remotes, done };
    enum class Kind { null, boolean, string };
    // Serves both as the current key and as a bit number in the seen masks, so the values must
    // stay distinct and start from 0.
    enum class Member {
        id, type, name, connected, logLevel, logPath, local, remotes, lastErr, protocol,
        host, username, password, group, caCert, cert, secretKey, insecureSkipVerify,
        ciscoCompat, dtls, otp, routes, tokenSecret
    };

    bool startEndpoint(EndpointConfig *endpoint)
    {
        m_endpoint = endpoint;
        m_endpointSeen = 0;
        m_state = State::endpoint;
        return true;
    }

    // Null leaves the target untouched. That means none, because the target is new and a repeated
    // key has already been refused.
    bool text(OptText &target, Kind kind)
    {
        if (kind == Kind::string)
            target = QString::fromStdString(*m_text);
        return kind != Kind::boolean; // null: none
    }
    // The value for null comes from the caller, since it differs by member: false, true or none.
    bool flag(std::optional<bool> &target, Kind kind, std::optional<bool> absent)
    {
        if (kind == Kind::string)
            return false;
        target = kind == Kind::boolean ? std::optional<bool>(m_flag) : absent;
        return true;
    }

    // Stores one scalar under the last key read. False stops the parser and with it the whole fast
    // reading, so it means "not for this reader" and not necessarily that the text is wrong.
    bool value(Kind kind)
    {
        if (m_state == State::profile) {
            switch (m_member) {
            case Member::id:
            case Member::name: {
                OptText read;
                if (!text(read, kind))
                    return false;
                (m_member == Member::id ? m_profile->id : m_profile->name) = read.value_or(QString());
                return true;
            }
            case Member::type: {
                // Accepting null without storing anything keeps the type of a new Profile, as the
                // document path does.
                if (kind == Kind::null)
                    return true;
                if (kind != Kind::string)
                    return false;
                const auto type = profileTypeFromName(QString::fromStdString(*m_text));
                if (!type)
                    return false;
                m_profile->type = *type;
                return true;
            }
            case Member::connected: {
                std::optional<bool> read;
                if (!flag(read, kind, false))
                    return false;
                // Always set at this point: flag has stored either the boolean read or the false
                // passed for null.
                m_profile->connected = *read;
                return true;
            }
            case Member::logLevel: return text(m_profile->logLevel, kind);
            case Member::logPath: return text(m_profile->logPath, kind);
            case Member::lastErr: return text(m_profile->lastErr, kind);
            case Member::protocol: return text(m_profile->protocol, kind);
            case Member::local:
            // Their objects and arrays arrive through start_object and start_array, so null is the
            // one scalar allowed here. It leaves the pointer unset.
            case Member::remotes: return kind == Kind::null;
            default: return false;
            }
        }
        // A scalar directly in the outer list or in "remotes" ends here, as does one at the top
        // level.
        if (m_state != State::endpoint)
            return false;
        EndpointConfig &e = *m_endpoint;
        switch (m_member) {
        case Member::host: return text(e.host, kind);
        case Member::username: return text(e.username, kind);
        case Member::password: return text(e.password, kind);
        case Member::group: return text(e.group, kind);
        case Member::caCert: return text(e.caCert, kind);
        case Member::cert: return text(e.cert, kind);
        case Member::secretKey: return text(e.secretKey, kind);
        case Member::routes: return text(e.routes, kind);
        case Member::tokenSecret: return text(e.tokenSecret, kind);
        case Member::insecureSkipVerify: return flag(e.insecureSkipVerify, kind, false);
        case Member::ciscoCompat: return flag(e.ciscoCompat, kind, true);
        case Member::dtls: return flag(e.dtls, kind, true);
        // Null stays none for otp, unlike the three flags above, matching
        // EndpointConfig::fromJson.
        case Member::otp: return flag(e.otp, kind, std::nullopt);
        default: return false;
        }
    }

    State m_state = State::start;
    Member m_member = Member::id;
    // Not owned: profiles holds the object. Set by start_object before any member of a profile can
    // arrive.
    Profile *m_profile = nullptr;
    EndpointConfig *m_endpoint = nullptr;
    bool m_inRemotes = false;
    unsigned m_seen = 0;
    unsigned m_endpointSeen = 0;
    bool m_flag = false;
    // Good only during the string callback; value looks at it just for Kind::string.
    string_t *m_text = nullptr;
};

} // namespace

// Throws Error when the text is not valid JSON, is not an array, or holds an element that cannot
// be read as a profile. "[]" gives an empty list.
ProfileList profilesFromText(std::string_view text)
{
    {
        // The inner block frees a half-filled reader before the document is built, so the second
        // reading starts from nothing and the two do not take up memory together.
        ListReader reader;
        if (nlohmann::json::sax_parse(text, &reader) && reader.complete())
            return std::move(reader.profiles);
    }
    Json json;
    try {
        // Unlike ListReader, this accepts unknown members, which Profile::fromJson ignores, and
        // repeated ones, of which the last counts. A list with such members is therefore still
        // read, just more slowly.
        json = Json::parse(text);
    } catch (const Json::exception &e) {
        // parse_error, and out_of_range for a number too large for a double.
        throw Error(std::string("The stored profile list is not valid JSON: ") + e.what());
    }
    if (!json.is_array())
        throw Error(QStringLiteral("The stored profile list must be a JSON array, not %1.")
                        .arg(QString::fromLatin1(jsonTypeName(json))));
    ProfileList profiles;
    profiles.reserve(json.size());
    for (const auto &element : json) {
        // Checked before Profile::fromJson so that the message speaks of an element of the list
        // and not of a single profile.
        if (!element.is_object())
            throw Error(QStringLiteral("Every element of the stored profile list must be an "
                                       "object, not %1.")
                            .arg(QString::fromLatin1(jsonTypeName(element))));
        profiles.push_back(std::make_shared<Profile>(Profile::fromJson(element)));
    }
    return profiles;
}

} // namespace tessaway
