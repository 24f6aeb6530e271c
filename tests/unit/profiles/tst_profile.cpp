/*
 * Checks how profiles and profile lists turn into JSON text and back, how two profiles compare,
 * and how new profiles and their ids are made. A single profile goes from text through Json::parse
 * and Profile::fromJson and back through toJson().dump(), while a list goes through
 * profilesFromText and profilesToText. The table-driven read tests send each input down both paths
 * and expect the same result or the same message. For these, a _data slot fills the table and the
 * slot of the same name runs once per row. Expected results are mostly whole JSON strings, so
 * member order and filled-in defaults are checked along with the values.
 */
#include "profiles/error.h"
#include "profiles/profile.h"

#include <QRegularExpression>
#include <functional>
#include <QSet>
#include <QtTest>

using namespace tessaway;

namespace {

// An endpoint written with every member null, as the twelve members appear in JSON.
const char *const kNullEndpoint =
    R"({"host":null,"username":null,"password":null,"group":null,"caCert":null,"cert":null,)"
    R"("secretKey":null,"insecureSkipVerify":null,"ciscoCompat":null,"dtls":null,"otp":null,)"
    R"("routes":null})";

// The output shows both what reading fills in for missing members and the order in which writing
// puts them. An exception from parsing or reading is not caught here.
QString rewrite(const char *input)
{
    return QString::fromStdString(
        Profile::fromJson(Json::parse(input)).toJson().dump());
}

// Goes member by member because operator== on Profile looks at only part of a profile, so a lost
// name or type would pass it. By default a failed check macro returns from this function alone:
// the failure is recorded, but the calling slot runs on.
void compareAll(const Profile &a, const Profile &b)
{
    QCOMPARE(a.id, b.id);
    QCOMPARE(a.type, b.type);
    QCOMPARE(a.name, b.name);
    QCOMPARE(a.connected, b.connected);
    QCOMPARE(a.logLevel, b.logLevel);
    QCOMPARE(a.logPath, b.logPath);
    // Both pointers must be null or both set before either is dereferenced. After this line,
    // testing a alone guards b as well.
    QCOMPARE(bool(a.local), bool(b.local));
    if (a.local)
        QVERIFY(*a.local == *b.local);
    QCOMPARE(bool(a.remotes), bool(b.remotes));
    if (a.remotes)
        QVERIFY(*a.remotes == *b.remotes);
    QCOMPARE(a.lastErr, b.lastErr);
}

// Takes QString so that callers can pass literals and built strings alike. The values are streamed
// in column order, so a table using this overload declares two QString columns.
void row(const char *name, const QString &a, const QString &b)
{
    QTest::newRow(name) << a << b;
}

// For tables whose third column is a bool, as in equality_data.
void row(const char *name, const QString &a, const QString &b, bool flag)
{
    QTest::newRow(name) << a << b << flag;
}

// Keeps the first column as raw bytes. Going through QString would replace malformed UTF-8 before
// the reader under test could see it.
void bytesRow(const char *name, const QByteArray &a, const QString &b)
{
    QTest::newRow(name) << a << b;
}

} // namespace

// Qt Test finds the private slots through the meta-object and calls a _data slot before the test
// it belongs to. The class has no fields, so a test builds the profiles it needs and does not
// depend on the others having run.
class TestProfile : public QObject
{
    Q_OBJECT

private slots:
    void readThenWrite_data();
    void readThenWrite();
    void readFails_data();
    void readFails();
    void writeThenReadKeepsEveryMember();
    void equality_data();
    void equality();
    void copySettingsFromSharesRecords();
    void markConnectedAndDisconnected();
    void newIdIsRandomVersion4();
    void createdProfile();
    void listText();
    void listTextFails_data();
    void listTextFails();
    void typeTexts();
};

// The shared strings spell out what reading fills in: type openconnect, connected false, and in an
// endpoint insecureSkipVerify false but ciscoCompat and dtls true. otp has no such default and
// stays null. A changed default has to be changed here and in createdProfile.
void TestProfile::readThenWrite_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("output");

    const QString nullProfile = QStringLiteral(
        R"({"id":"","type":"openconnect","name":"","connected":false,"logLevel":null,)"
        R"("logPath":null,"local":null,"remotes":null,"lastErr":null})");
    const QString defaultEndpoint =
        QStringLiteral(
            R"({"host":null,"username":null,"password":null,"group":null,"caCert":null,)"
            R"("cert":null,"secretKey":null,"insecureSkipVerify":false,"ciscoCompat":true,)"
            R"("dtls":true,"otp":null,"routes":null})");
    // %1 stands where the text of the local endpoint goes.
    const QString withLocal = QStringLiteral(
        R"({"id":"","type":"openconnect","name":"","connected":false,"logLevel":null,)"
        R"("logPath":null,"local":%1,"remotes":null,"lastErr":null})");

    row("empty object", "{}", nullProfile);
    row("all null", QStringLiteral(
        R"({"id":null,"type":null,"name":null,"connected":null,"logLevel":null,)"
        R"("logPath":null,"local":null,"remotes":null,"lastErr":null})"), nullProfile);
    row("unknown members ignored", R"({"extra":[1,2],"other":{}})", nullProfile);
    // The second host, null, replaces "x", which leaves an endpoint equal to the default one, and
    // name ends as "b". The replace call touches one place, since "username":null does not match
    // the searched text.
    row("member repeated: the last counts", R"({"name":"a","local":{"host":"x","host":null},"name":"b"})",
        withLocal.arg(defaultEndpoint).replace(QStringLiteral(R"("name":"")"), QStringLiteral(R"("name":"b")")));

    row("endpoint flags absent", R"({"local":{}})", withLocal.arg(defaultEndpoint));
    // A null flag reads like an absent one, so the expected text is the same as in the row before.
    row("endpoint flags null", QStringLiteral(R"({"local":%1})").arg(QLatin1String(kNullEndpoint)), withLocal.arg(defaultEndpoint));
    // An explicit false has to survive reading. It matters most for ciscoCompat and dtls, where
    // falling back to the default would turn it into true, and for otp, where it would become
    // null.
    row("endpoint flags false", R"({"local":{"insecureSkipVerify":false,"ciscoCompat":false,"dtls":false,"otp":false}})", withLocal.arg(QStringLiteral(
               R"({"host":null,"username":null,"password":null,"group":null,"caCert":null,)"
               R"("cert":null,"secretKey":null,"insecureSkipVerify":false,"ciscoCompat":false,)"
               R"("dtls":false,"otp":false,"routes":null})")));

    // An empty list and no list are different states, and writing keeps them apart as [] and null.
    row("empty remotes kept", R"({"remotes":[]})", QStringLiteral(
               R"({"id":"","type":"openconnect","name":"","connected":false,"logLevel":null,)"
               R"("logPath":null,"local":null,"remotes":[],"lastErr":null})"));

    // Members and endpoint members in reverse order; the text carries non-ASCII, written
    // back as raw UTF-8.
    row("order restored", QStringLiteral(
               R"({"lastErr":"bye","remotes":[{"routes":"r","otp":true,"dtls":false,)"
               R"("ciscoCompat":false,"insecureSkipVerify":true,"secretKey":"123456","cert":"AB:CD",)"
               R"("caCert":"ca","group":"g","password":"p","username":"u","host":"vpn.ex:443"},{}],)"
               R"("local":{"host":"h"},"logPath":"/tmp/l","logLevel":"Debug","connected":true,)"
               R"("name":"Büro ✓","type":"wireguard","id":"x1"})"), QStringLiteral(
               R"({"id":"x1","type":"wireguard","name":"Büro ✓","connected":true,)"
               R"("logLevel":"Debug","logPath":"/tmp/l","local":{"host":"h","username":null,)"
               R"("password":null,"group":null,"caCert":null,"cert":null,"secretKey":null,)"
               R"("insecureSkipVerify":false,"ciscoCompat":true,"dtls":true,"otp":null,)"
               R"("routes":null},"remotes":[{"host":"vpn.ex:443","username":"u","password":"p",)"
               R"("group":"g","caCert":"ca","cert":"AB:CD","secretKey":"123456",)"
               R"("insecureSkipVerify":true,"ciscoCompat":false,"dtls":false,"otp":true,)"
               R"("routes":"r"},%1],"lastErr":"bye"})")
               .arg(defaultEndpoint));
}

void TestProfile::readThenWrite()
{
    QFETCH(QString, input);
    QFETCH(QString, output);
    QCOMPARE(rewrite(input.toUtf8().constData()), output);
    // The same profile in a stored list: read by the list's own reader (or, for what it does not
    // take, through the document) to the same result.
    const std::string list = "[" + input.toStdString() + "," + input.toStdString() + "]";
    // Two copies in one list also show that reading the first element leaves nothing behind that
    // alters the second. arg replaces both %1 markers, so an output X is expected as [X,X].
    QCOMPARE(QString::fromStdString(profilesToText(profilesFromText(list))),
             QStringLiteral("[%1,%1]").arg(output));
}

// A bad type gives a message that is compared in full, with the rejected value in backquotes: a
// string without its quotes, other values as JSON text. For example, 3 gives `3` followed by the
// list of names. The other rows only require that the message mentions the member or the expected
// shape.
void TestProfile::readFails_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("message"); // exact when it starts with "=", else a part

    // The names and their order are part of the exact comparison, so a new or moved type has to be
    // followed here.
    const QString list =
        QStringLiteral(" is not one of the supported values: ipsec, ikev2, wireguard, "
                       "openconnect, anyconnect, openvpn");
    row("type other case", R"({"type":"OpenVPN"})", "=`OpenVPN`" + list);
    row("type empty", R"({"type":""})", "=``" + list);
    row("type number", R"({"type":3})", "=`3`" + list);
    row("type boolean", R"({"type":true})", "=`true`" + list);
    row("type object", R"({"type":{"a":"b"}})", "=`{\"a\":\"b\"}`" + list);

    // No conversion between JSON types takes place: the string "true" is refused where a boolean
    // is expected.
    row("connected string", R"({"connected":"true"})", "\"connected\"");
    row("id number", R"({"id":7})", "\"id\"");
    row("name boolean", R"({"name":false})", "\"name\"");
    row("lastErr object", R"({"lastErr":{}})", "\"lastErr\"");
    row("local string", R"({"local":"x"})", "\"local\"");
    row("local array", R"({"local":[]})", "\"local\"");
    row("remotes object", R"({"remotes":{}})", "\"remotes\"");
    // null is accepted for remotes itself but not for one of its elements. The message names the
    // list that holds the element.
    row("remotes element null", R"({"remotes":[{},null]})", "\"remotes\"");
    row("endpoint dtls string", R"({"local":{"dtls":"yes"}})", "\"dtls\"");
    row("endpoint otp number", R"({"remotes":[{"otp":1}]})", "\"otp\"");
    row("endpoint host number", R"({"remotes":[{"host":1}]})", "\"host\"");
    // In the list reading this becomes an array inside the array, which has to fail in the same
    // way.
    row("not an object", R"([])", "object");
}

void TestProfile::readFails()
{
    QFETCH(QString, input);
    QFETCH(QString, message);
    // Parsed outside the try block, because the inputs are valid JSON and it is the reading that
    // has to fail.
    const Json json = Json::parse(input.toStdString());
    // The profile alone, and in a stored list after a good one: the same message.
    const std::function<void()> reads[] = {
        [&] { Profile::fromJson(json); },
        [&] { profilesFromText(R"([{"name":"good"},)" + input.toStdString() + "]"); },
    };
    // The lambdas capture json and input by reference, so they have to run before this function
    // returns.
    for (const auto &read : reads) {
        try {
            read();
            QFAIL("reading succeeded");
        } catch (const Error &e) {
            // mid(1) drops the marker, leaving the text that the message must equal.
            if (message.startsWith(QLatin1Char('=')))
                QCOMPARE(e.message(), message.mid(1));
            else
                QVERIFY2(e.message().contains(message), qPrintable(e.message()));
        }
    }
}

// Uses values that are easily lost on the way: quotes, a line break, non-ASCII text, present but
// empty texts, and flags that were never set.
void TestProfile::writeThenReadKeepsEveryMember()
{
    Profile full;
    full.id = QStringLiteral("6f1c2a4e-0b7d-4c7e-9a55-1d2f3e4a5b6c");
    full.type = ProfileType::anyconnect;
    full.name = QStringLiteral("Ζ \"quoted\"\n");
    full.connected = true;
    full.logLevel = QStringLiteral("Trace");
    full.logPath = QString(); // present but empty: not the same as none
    full.local = std::make_shared<EndpointConfig>(EndpointConfig::withDefaults());
    full.local->username = QStringLiteral("ü");
    // The last character lies outside the 16-bit range, so QString holds it as two code units and
    // UTF-8 as four bytes. Both halves have to come back together.
    full.local->password = QStringLiteral("p\u00e4ss\U0001F600");
    full.local->routes = QStringLiteral("10.0.0.0/8");
    // These endpoints start without any flags, unlike withDefaults(), so their flags are written
    // as null and reading fills them in.
    full.remotes = std::make_shared<EndpointList>(EndpointList{EndpointConfig{}, {}});
    (*full.remotes)[0].host = QStringLiteral("gw.example");
    (*full.remotes)[0].otp = false;
    full.lastErr = QStringLiteral("");

    Profile back = Profile::fromJson(Json::parse(full.toJson().dump()));

    // Flags that were none come back with their reading defaults; nothing else changes.
    Profile expected = full;
    // Gives expected a list of its own, so that setting the flags below does not change the
    // endpoints of full.
    expected.remotes = std::make_shared<EndpointList>(*full.remotes);
    for (auto &remote : *expected.remotes) {
        remote.insecureSkipVerify = false;
        remote.ciscoCompat = true;
        remote.dtls = true;
    }
    compareAll(back, expected);
    QVERIFY(back.logPath.has_value());
    // otp is the one flag that reading leaves as none, so it must not turn into false.
    QVERIFY(!(*back.remotes)[1].otp.has_value());
}

// The rows pin down what counts as equal: the id and the host of the first remote. Name, type,
// connected and later remotes do not matter. No list, an empty list and a first remote without a
// host all count as having no host, whereas an empty host text is a host.
void TestProfile::equality_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<bool>("equal");

    row("no remotes vs empty list", R"({"id":"1"})", R"({"id":"1","remotes":[]})", true);
    row("same first host, rest differs", R"({"id":"1","name":"a","connected":true,"remotes":[{"host":"h","cert":"x"}]})", R"({"id":"1","name":"b","type":"ipsec","remotes":[{"host":"h"},{"host":"z"}]})", true);
    row("different first host", R"({"id":"1","remotes":[{"host":"h"}]})", R"({"id":"1","remotes":[{"host":"g"}]})", false);
    row("host vs no remotes", R"({"id":"1","remotes":[{"host":"h"}]})", R"({"id":"1"})", false);
    row("first remote without host vs no remotes", R"({"id":"1","remotes":[{}]})", R"({"id":"1"})", true);
    row("empty host is a host", R"({"id":"1","remotes":[{"host":""}]})", R"({"id":"1"})", false);
    row("different id", R"({"id":"1","remotes":[{"host":"h"}]})", R"({"id":"2","remotes":[{"host":"h"}]})", false);
}

void TestProfile::equality()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(bool, equal);
    const Profile pa = Profile::fromJson(Json::parse(a.toStdString()));
    const Profile pb = Profile::fromJson(Json::parse(b.toStdString()));
    // Compared in both directions, since the rows are written one way round and the result must
    // not depend on which side is which.
    QCOMPARE(pa == pb, equal);
    QCOMPARE(pb == pa, equal);
}

// The target gets its own connection state, log settings and last error first, so that the copy
// can be seen to leave them alone while id, type, name and endpoints come from the source.
void TestProfile::copySettingsFromSharesRecords()
{
    Profile source = Profile::create(QStringLiteral("src"), QStringLiteral("gw"));
    source.type = ProfileType::ikev2;
    Profile target;
    target.connected = true;
    target.logLevel = QStringLiteral("Debug");
    target.logPath = QStringLiteral("/l");
    target.lastErr = QStringLiteral("err");

    target.copySettingsFrom(source);
    QCOMPARE(target.id, source.id);
    QCOMPARE(target.type, ProfileType::ikev2);
    QCOMPARE(target.name, QStringLiteral("src"));
    QVERIFY(target.connected);
    QCOMPARE(target.logLevel, OptText(QStringLiteral("Debug")));
    QCOMPARE(target.logPath, OptText(QStringLiteral("/l")));
    QCOMPARE(target.lastErr, OptText(QStringLiteral("err")));

    // The records are shared, not copied: an edit through one is seen through the other.
    target.local->password = QStringLiteral("secret");
    target.firstRemote()->secretKey = QStringLiteral("otp");
    // The list itself is shared too, not just its endpoints: create() gave the source one remote,
    // and this addition through the target makes it two.
    target.remotes->push_back(EndpointConfig{});
    QCOMPARE(source.local->password, OptText(QStringLiteral("secret")));
    QCOMPARE(source.firstRemote()->secretKey, OptText(QStringLiteral("otp")));
    QCOMPARE(source.remotes->size(), size_t(2));

    // Copying from itself keeps everything.
    const auto local = target.local;
    // Source and target are the same object here. The pointer kept beforehand shows that the
    // record itself stays, not merely an equal one.
    target.copySettingsFrom(target);
    QCOMPARE(target.local, local);
    QCOMPARE(target.name, QStringLiteral("src"));
}

void TestProfile::markConnectedAndDisconnected()
{
    Profile p;
    p.markConnected();
    QVERIFY(p.connected);
    p.markDisconnected(QStringLiteral("closed"));
    QVERIFY(!p.connected);
    QCOMPARE(p.lastErr, OptText(QStringLiteral("closed")));
    p.markConnected();
    // Without a text the last error has to end up as none, whatever markConnected did with the
    // earlier "closed".
    p.markDisconnected();
    QVERIFY(!p.connected);
    QVERIFY(!p.lastErr.has_value());
}

void TestProfile::newIdIsRandomVersion4()
{
    // The third group starts with 4, the version of a random UUID, and the fourth with 8, 9, a or
    // b, the standard variant.
    static const QRegularExpression format(QStringLiteral(
        "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    QSet<QString> seen;
    for (int i = 0; i < 200; ++i) {
        const QString id = Profile::newId();
        // 32 hex digits and 4 hyphens. The length is checked apart from the pattern because $ also
        // matches just before a final line break.
        QCOMPARE(id.size(), 36);
        QVERIFY2(format.match(id).hasMatch(), qPrintable(id));
        seen.insert(id);
    }
    // A set drops duplicates, so 200 entries mean that no id came twice.
    QCOMPARE(seen.size(), 200);
}

void TestProfile::createdProfile()
{
    const Profile p = Profile::create(QStringLiteral("Work"), QStringLiteral("https://gw.ex:8443"));
    // The id is random, so it is cut out of the text before comparing. The given address becomes
    // the host of the one remote exactly as passed, while the local endpoint has the defaults and
    // no host.
    QCOMPARE(QString::fromStdString(p.toJson().dump()).remove(p.id),
             QStringLiteral(
                 R"({"id":"","type":"openconnect","name":"Work","connected":false,)"
                 R"("logLevel":null,"logPath":null,"local":{"host":null,"username":null,)"
                 R"("password":null,"group":null,"caCert":null,"cert":null,"secretKey":null,)"
                 R"("insecureSkipVerify":false,"ciscoCompat":true,"dtls":true,"otp":null,)"
                 R"("routes":null},"remotes":[{"host":"https://gw.ex:8443","username":null,)"
                 R"("password":null,"group":null,"caCert":null,"cert":null,"secretKey":null,)"
                 R"("insecureSkipVerify":false,"ciscoCompat":true,"dtls":true,"otp":null,)"
                 R"("routes":null}],"lastErr":null})"));
    // The comparison above would also accept a profile without an id, so the length is checked on
    // its own.
    QCOMPARE(p.id.size(), 36);
}

void TestProfile::listText()
{
    ProfileList list;
    list.push_back(std::make_shared<Profile>(Profile::create(QStringLiteral("Ä"), QStringLiteral("a"))));
    list.push_back(std::make_shared<Profile>(Profile::fromJson(Json::parse(R"({"remotes":[]})"))));

    const std::string text = profilesToText(list);
    // Compact and unescaped: the name travels as its UTF-8 bytes.
    QVERIFY(text.find("\"name\":\"\xC3\x84\"") != std::string::npos);
    QVERIFY(text.find("\\u") == std::string::npos);
    // Holds because no value in this list contains a colon followed by a space. A new sample value
    // must not bring one in.
    QVERIFY(text.find(": ") == std::string::npos);

    const ProfileList back = profilesFromText(text);
    QCOMPARE(back.size(), size_t(2));
    compareAll(*back[0], *list[0]);
    compareAll(*back[1], *list[1]);
    // Writing what was read gives the same bytes again, so repeated saving does not change the
    // text.
    QCOMPARE(profilesToText(back), text);
    QVERIFY(profilesFromText("[]").empty());
}

void TestProfile::listTextFails_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("message");
    bytesRow("empty", QByteArray(""), "The stored profile list is not valid JSON: ");
    bytesRow("truncated", QByteArray("[{\"id\":"), "The stored profile list is not valid JSON: ");
    // 0xC3 opens a two-byte UTF-8 sequence, and the quote after it cannot continue one.
    bytesRow("bad utf-8", QByteArray("[{\"id\":\"\xC3\"}]"), "The stored profile list is not valid JSON: ");
    // A number too large for a double is an error of the reader too, not an escape.
    bytesRow("number overflow", QByteArray("6e606"), "The stored profile list is not valid JSON: ");
    // The overflow is reported before the type of id matters. A number that fits, such as 7, gives
    // a message about "id" instead, as in readFails_data.
    bytesRow("number overflow inside", QByteArray("[{\"id\":1e400}]"), "The stored profile list is not valid JSON: ");
    // From this row on the text is valid JSON, so the message speaks of the expected shape or the
    // member at fault.
    bytesRow("object", QByteArray("{}"), "array");
    bytesRow("element string", QByteArray("[{},\"x\"]"), "object");
    bytesRow("element fails", QByteArray("[{\"connected\":1}]"), "\"connected\"");
}

void TestProfile::listTextFails()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, message);
    try {
        // toStdString passes the bytes on unchanged, malformed ones included. An exception of a
        // type other than Error is not caught below and fails the test.
        profilesFromText(text.toStdString());
        QFAIL("reading succeeded");
    } catch (const Error &e) {
        QVERIFY2(e.message().contains(message), qPrintable(e.message()));
    }
}

void TestProfile::typeTexts()
{
    // The count ties this test to the list of names in readFails_data: a new type needs a change
    // in both.
    QCOMPARE(int(profileTypes().size()), 6);
    for (const auto &info : profileTypes()) {
        QCOMPARE(profileTypeFromName(profileTypeName(info.type)), std::optional(info.type));
    }
    // The lookup respects case: "openconnect" is a name, this spelling is not.
    QCOMPARE(profileTypeFromName(QStringLiteral("OpenConnect")), std::nullopt);
    QCOMPARE(profileTypeLogo(ProfileType::openconnect), QStringLiteral("assets/images/openconnect.png"));
    QCOMPARE(toDiagnosticString(ProfileType::ikev2), QStringLiteral("ProfileType.ikev2"));
    QCOMPARE(toDiagnosticString(ConfigType::file), QStringLiteral("ConfigType.file"));
}

// Supplies a main function with a QCoreApplication, so no display is needed. The include after it
// brings in the meta-object code that a Q_OBJECT class declared in a source file needs.
QTEST_GUILESS_MAIN(TestProfile)
#include "tst_profile.moc"
