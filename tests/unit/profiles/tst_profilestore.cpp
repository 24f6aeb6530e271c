// The three stored values on top of the real encrypted store and keyring.

#include "profiles/profilestore.h"
#include "support/storetest.h"

#include <QDirIterator>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace tessaway;
using namespace tessaway::test;

// Each test opens a ProfileStore on a path of its own in a temporary folder and compares what it
// reads with known values, through the typed calls and through the raw texts of the secureStore()
// below them. Store calls return futures; await gives the value or throws the failure. Tests of
// lasting storage let the store go out of scope and open the same path again, so that the values
// have to come from the file. Malformed content is written through secureStore(), because the
// typed writers take only typed values. The metatype lets QTest carry an optional theme mode as a
// data column.
Q_DECLARE_METATYPE(std::optional<ThemeMode>)

class TestProfileStore : public QObject
{
    Q_OBJECT

private slots:
    void emptyStoreReadsDefaults();
    void readProfiles_data();
    void readProfiles();
    void readInTwoGivesTheWholeList_data();
    void readInTwoGivesTheWholeList();
    void profilesRoundTripInOrder();
    void themeMode_data();
    void themeMode();
    void sameKeyTwiceWithoutWaiting();
    void storeFailurePassesThroughUnchanged();
    void noClearTextAtRest();
    void everyTextComesBackFromTheFile();
    void laterWritesKeepEveryChange();

private:
    // Shared by all tests and data rows of the run and removed with the test object; newPath()
    // keeps their stores apart.
    QTemporaryDir m_dir;
    int m_count = 0;
    // Gives s1/settings.store, s2/settings.store and so on. Only the path is built here, so the
    // store meets a folder that does not exist yet. noClearTextAtRest looks up the keyring entry
    // with the store-name "settings", which matches this file name.
    QString newPath() { return m_dir.filePath(QStringLiteral("s%1/settings.store").arg(++m_count)); }
    // The store and its key provider must get the same path. The caller owns the result, and
    // ending its scope is how the tests close a store before they reopen the file.
    static std::unique_ptr<ProfileStore> open(const QString &path)
    {
        return std::make_unique<ProfileStore>(
            std::make_unique<SecureStore>(path, platformKeyProvider(path)));
    }
};

void TestProfileStore::emptyStoreReadsDefaults()
{
    auto store = open(newPath());
    QCOMPARE(await(store->readThemeMode()), ThemeMode::system);
    QVERIFY(await(store->readProfiles()).empty());
    // A passcode that was never set reads as none, whereas the theme and the profile list have
    // default values.
    QCOMPARE(await(store->readPasscode()), std::nullopt);
}

void TestProfileStore::readProfiles_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<int>("count"); // -1: the read fails

    // An empty array is a valid list. The object and null rows below are valid JSON too, but not
    // arrays, and have to fail rather than read as no profiles.
    QTest::newRow("empty array") << QStringLiteral("[]") << 0;
    QTest::newRow("object") << QStringLiteral("{}") << -1;
    QTest::newRow("null") << QStringLiteral("null") << -1;
    QTest::newRow("not JSON") << QStringLiteral("not json") << -1;
    QTest::newRow("element not an object") << QStringLiteral("[3]") << -1;
    QTest::newRow("unknown type") << QStringLiteral("[{\"id\":\"a\",\"type\":\"pptp\"}]") << -1;
}

void TestProfileStore::readProfiles()
{
    QFETCH(QString, stored);
    QFETCH(int, count);
    auto store = open(newPath());
    // Written below the typed layer, so that the store accepts the text and only readProfiles can
    // object to it.
    await(store->secureStore().write(ProfileStore::profilesKey, stored));
    if (count >= 0) {
        QCOMPARE(int(await(store->readProfiles()).size()), count);
        return;
    }
    // Handlers are tried in order, so the one for StoreError comes before the general one. Bad
    // content in a store that decrypts well must be told apart from a failure of the store itself.
    try {
        await(store->readProfiles());
        QFAIL("readProfiles succeeded");
    } catch (const StoreError &e) {
        QFAIL(qPrintable(QStringLiteral("a content error came as a store error: ") + e.message()));
    } catch (const Error &e) {
        QVERIFY(!e.message().isEmpty());
    }
}

namespace {

// Three profiles that between them use every member, none and empty lists included, with fixed
// ids so that the stored text is known in advance.
ProfileList sampleProfiles()
{
    auto office = std::make_shared<Profile>();
    office->id = QStringLiteral("6f1c2a8e-0b7d-4c55-9a3e-2f4b8d1e7c90");
    office->type = ProfileType::openconnect;
    office->name = QStringLiteral("Office");
    office->local = std::make_shared<EndpointConfig>(EndpointConfig::withDefaults());
    // The defaults can be read off sampleText: ciscoCompat and dtls are true, insecureSkipVerify
    // is false and the other members are null.
    EndpointConfig remote = EndpointConfig::withDefaults();
    remote.host = QStringLiteral("vpn.example.com");
    remote.username = QStringLiteral("ann");
    // The quotes make the writer escape the text: it is stored as s3cret \"quoted\".
    remote.password = QStringLiteral("s3cret \"quoted\"");
    remote.otp = true;
    remote.routes = QStringLiteral("10.0.0.0/8");
    office->remotes = std::make_shared<EndpointList>(EndpointList{remote});

    auto home = std::make_shared<Profile>();
    home->id = QStringLiteral("0d9e4b7a-3c21-4f6e-8b5a-7e1f2c3d4a5b");
    home->type = ProfileType::wireguard;
    home->name = QStringLiteral("Home \u00fc");
    home->connected = true;
    home->logLevel = QStringLiteral("debug");
    home->logPath = QStringLiteral("/tmp/tessaway.log");
    // An empty list, stored as []. The spare profile below leaves remotes unset, which is stored
    // as null; the two must stay distinct when read back.
    home->remotes = std::make_shared<EndpointList>();
    home->lastErr = QStringLiteral("earlier failure");

    auto spare = std::make_shared<Profile>();
    spare->id = QStringLiteral("a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d");
    spare->type = ProfileType::ikev2;
    spare->name = QStringLiteral("Spare");
    // Each call builds new objects, so a test can change one result and still compare with a
    // second, untouched one.
    return {office, home, spare};
}

// sampleProfiles() as stored: compact JSON, members in their fixed order, none as null.
const QString sampleText = QString::fromUtf8(
    R"([{"id":"6f1c2a8e-0b7d-4c55-9a3e-2f4b8d1e7c90","type":"openconnect","name":"Office",)"
    R"("connected":false,"logLevel":null,"logPath":null,)"
    R"("local":{"host":null,"username":null,"password":null,"group":null,"caCert":null,)"
    R"("cert":null,"secretKey":null,"insecureSkipVerify":false,"ciscoCompat":true,"dtls":true,)"
    R"("otp":null,"routes":null},)"
    R"("remotes":[{"host":"vpn.example.com","username":"ann","password":"s3cret \"quoted\"",)"
    R"("group":null,"caCert":null,"cert":null,"secretKey":null,"insecureSkipVerify":false,)"
    R"("ciscoCompat":true,"dtls":true,"otp":true,"routes":"10.0.0.0/8"}],"lastErr":null},)"
    R"({"id":"0d9e4b7a-3c21-4f6e-8b5a-7e1f2c3d4a5b","type":"wireguard","name":"Home )"
    "\xc3\xbc"
    R"(","connected":true,"logLevel":"debug","logPath":"/tmp/tessaway.log","local":null,)"
    R"("remotes":[],"lastErr":"earlier failure"},)"
    R"({"id":"a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d","type":"ikev2","name":"Spare",)"
    R"("connected":false,"logLevel":null,"logPath":null,"local":null,"remotes":null,)"
    R"("lastErr":null}])");

} // namespace

namespace {

// The profiles' texts, or the read's error.
QString readOutcome(QFuture<ProfileList> future)
{
    // Turning both results into text lets a failed read be compared like a successful one. The
    // "error: " prefix is what the caller uses to tell them apart.
    try {
        return QString::fromStdString(profilesToText(await(future)));
    } catch (const Error &e) {
        return QStringLiteral("error: ") + e.message();
    }
}

// sampleText with the texts a scan for the elements' ends must step over: commas, brackets,
// braces, escaped quotes and backslashes inside names and passwords.
QString trickyText()
{
    QString text = sampleText;
    // The name becomes a,]},{[ followed by a quote, an x and a backslash. In the JSON text the
    // backslash is doubled, so the quote after it does end the string; a scan that only looks one
    // character back would run past it.
    text.replace(QStringLiteral("\"Office\""), QStringLiteral("\"a,]},{[\\\"x\\\\\""));
    text.replace(QStringLiteral("\"Spare\""), QStringLiteral("\"}],[{,\\\\\""));
    return text;
}

} // namespace

void TestProfileStore::readInTwoGivesTheWholeList_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<int>("first");

    // Parsing and printing again adds white space around every element. QJsonObject also keeps its
    // keys sorted, so the members come in another order than in sampleText.
    const QString pretty = QString::fromUtf8(QJsonDocument::fromJson(sampleText.toUtf8()).toJson(QJsonDocument::Indented));
    const QString tricky = trickyText();
    // With three profiles these ask for no first rows, for a real split (1 and 2), for exactly the
    // whole list (3) and for more than there is (5).
    for (int first : {0, 1, 2, 3, 5}) {
        QTest::addRow("three profiles, first %d", first) << sampleText << first;
        QTest::addRow("texts with commas and brackets, first %d", first) << tricky << first;
    }
    QTest::newRow("spaces and line breaks") << pretty << 1;
    QTest::newRow("empty array") << QStringLiteral(" [ ] ") << 1;
    QTest::newRow("object") << QStringLiteral("{\"a\":[1,2]}") << 1;
    // The bad profile is put in front of the three good ones, so with first 1 it is the whole
    // first part.
    QTest::newRow("fault in the first rows") << QStringLiteral("[{\"id\":\"a\",\"type\":\"pptp\"},") + sampleText.mid(1) << 1;
    // chopped(1) drops the closing bracket, so that a fourth element can be added before closing
    // the array again. Here it is a number: good syntax, but not a profile.
    QTest::newRow("fault in the rest") << sampleText.chopped(1) + QStringLiteral(",3]") << 1;
    QTest::newRow("unknown type in the rest") << sampleText.chopped(1) + QStringLiteral(",{\"id\":\"a\",\"type\":\"pptp\"}]") << 2;
    QTest::newRow("syntax error in the rest") << sampleText.chopped(1) + QStringLiteral(",{\"id\":]") << 1;
    QTest::newRow("unclosed") << sampleText.chopped(1) << 1;
    QTest::newRow("not JSON") << QStringLiteral("[{},x") << 1;

    // Long enough for the rest to be read on two cores: its halves meet at an element's end.
    QString longList = sampleText.chopped(1);
    // The three tricky profiles without the outer brackets, so every round of the loop below adds
    // a comma and three profiles.
    const QString element = tricky.mid(1, tricky.size() - 2);
    int added = 0;
    for (; longList.size() < 600 * 1024; ++added)
        longList += QLatin1Char(',') + element;
    // The first 24 profiles are the three of sampleText and seven added blocks of three; all that
    // follows is the rest.
    QTest::newRow("long list") << longList + QLatin1Char(']') << 24;
    // Between two elements in the rest's first half.
    const qsizetype middle = sampleText.size() - 1 + qsizetype(added / 3) * (element.size() + 1);
    // Guards the arithmetic above: an offset inside an element would damage that element instead
    // of adding a bad one between two good ones.
    QVERIFY(longList.mid(middle, 2) == QLatin1String(",{"));
    QTest::newRow("long list, fault in the rest's first half")
        << longList.left(middle) + QStringLiteral(",3") + longList.mid(middle) + QLatin1Char(']') << 24;
    // The broken object comes last, so a reader working on two halves meets it only in the second
    // one.
    QTest::newRow("long list, fault in the rest's second half") << longList + QStringLiteral(",{\"id\":]") << 24;
}

// The two parts read one after the other are the list as readProfiles reads it, or fail with
// its error.
void TestProfileStore::readInTwoGivesTheWholeList()
{
    QFETCH(QString, stored);
    QFETCH(int, first);
    auto store = open(newPath());
    await(store->secureStore().write(ProfileStore::profilesKey, stored));
    // The reference result: whatever readProfiles makes of the text, list or error, the split read
    // has to give as well.
    const QString whole = readOutcome(store->readProfiles());
    // Rows with "fault" in their name must really fail. Without this, a row whose text turned out
    // to be valid would still pass, since both reads would agree.
    if (QByteArray(QTest::currentDataTag()).contains("fault"))
        QVERIFY(whole.startsWith(QLatin1String("error: ")));

    const ProfileStore::ListParts parts = store->readProfilesInTwo(size_t(first));
    // The rest is waited for first. Once it is done the first part has to be finished too, which
    // the next line checks without waiting.
    const QString rest = readOutcome(parts.rest);
    QVERIFY(parts.first.isFinished());
    QString outcome;
    // An error anywhere in the list has to show in the rest, also when the fault lies in the first
    // rows; the first part is then not looked at.
    if (rest.startsWith(QLatin1String("error: "))) {
        outcome = rest;
    } else {
        const ProfileList head = await(parts.first);
        ProfileList all = head;
        const ProfileList tail = await(parts.rest);
        all.insert(all.end(), tail.begin(), tail.end());
        outcome = QString::fromStdString(profilesToText(all));
        // The first part may be shorter than asked for only if nothing is left for the rest: with
        // three profiles and first 5 it holds three and the rest is empty. For first 0 its size is
        // free as long as the rest is empty.
        QVERIFY(first == 0 || head.size() <= size_t(first));
        if (!tail.empty())
            QCOMPARE(head.size(), size_t(first));
    }
    QCOMPARE(outcome, whole);
    if ((stored == sampleText || stored == trickyText()) && first >= 1 && first < 3)
        QCOMPARE(await(parts.first).size(), size_t(first)); // the list was split
}

void TestProfileStore::profilesRoundTripInOrder()
{
    const QString path = newPath();
    ProfileList profiles = sampleProfiles();
    {
        auto store = open(path);
        // Not awaited yet, so the changes below can happen while the write is still under way.
        auto written = store->writeProfiles(profiles);
        // The list is taken as it is when writeProfiles is called: later changes are not stored.
        profiles[0]->name = QStringLiteral("Renamed after writing");
        profiles[1]->remotes->push_back(EndpointConfig::withDefaults());
        await(written);
        // Compares the raw text, which pins the stored format itself: member order, compact form
        // and null for unset members. A matching pair of reader and writer alone would not show a
        // change there.
        QCOMPARE(await(store->secureStore().read(ProfileStore::profilesKey)), sampleText);
    }

    const ProfileList expected = sampleProfiles();
    // The first store is gone by now, so nothing can be answered from its memory.
    auto restarted = open(path);
    const ProfileList read = await(restarted->readProfiles());
    QCOMPARE(read.size(), expected.size());
    for (size_t i = 0; i < read.size(); ++i) {
        const Profile &r = *read[i];
        const Profile &e = *expected[i];
        QCOMPARE(r.id, e.id);
        QCOMPARE(r.type, e.type);
        QCOMPARE(r.name, e.name);
        QCOMPARE(r.connected, e.connected);
        QCOMPARE(r.logLevel, e.logLevel);
        QCOMPARE(r.logPath, e.logPath);
        QCOMPARE(r.lastErr, e.lastErr);
        // Both sides must be set or both unset; only after this check is it fine to dereference
        // the two when e.local is set.
        QCOMPARE(bool(r.local), bool(e.local));
        if (e.local)
            QVERIFY(*r.local == *e.local);
        QCOMPARE(bool(r.remotes), bool(e.remotes));
        if (e.remotes)
            QVERIFY(*r.remotes == *e.remotes);
    }
    // Spot checks against the literal values, independent of the helpers above.
    QCOMPARE(read[0]->firstRemote()->password, QStringLiteral("s3cret \"quoted\""));
    QCOMPARE(read[0]->firstRemote()->otp, std::optional(true));
    QCOMPARE(read[0]->local->ciscoCompat, std::optional(true));
    // Unset is not the same as false: the stored null must come back as none.
    QCOMPARE(read[0]->local->otp, std::optional<bool>());
    QCOMPARE(read[1]->name, QStringLiteral("Home \u00fc"));
    QVERIFY(read[1]->remotes && read[1]->remotes->empty());
    QVERIFY(!read[2]->remotes);
    QVERIFY(!read[2]->local);
}

void TestProfileStore::themeMode_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<std::optional<ThemeMode>>("expected"); // none: the read fails

    QTest::newRow("system") << QStringLiteral("system") << std::optional(ThemeMode::system);
    QTest::newRow("light") << QStringLiteral("light") << std::optional(ThemeMode::light);
    QTest::newRow("dark") << QStringLiteral("dark") << std::optional(ThemeMode::dark);
    // Names are matched with their case. The empty row below differs from a value that was never
    // stored: that one reads as system, a stored empty text is an error.
    QTest::newRow("Dark") << QStringLiteral("Dark") << std::optional<ThemeMode>();
    QTest::newRow("empty") << QString() << std::optional<ThemeMode>();
}

void TestProfileStore::themeMode()
{
    QFETCH(QString, stored);
    QFETCH(std::optional<ThemeMode>, expected);
    auto store = open(newPath());
    await(store->secureStore().write(ProfileStore::themeModeKey, stored));
    if (expected) {
        QCOMPARE(await(store->readThemeMode()), *expected);
        // And writeThemeMode stores exactly that name.
        await(store->writeThemeMode(*expected));
        QCOMPARE(await(store->secureStore().read(ProfileStore::themeModeKey)), stored);
        return;
    }
    try {
        await(store->readThemeMode());
        QFAIL("readThemeMode succeeded");
    } catch (const Error &e) {
        // The message has to quote the rejected text, as in "Dark", so that it shows what was
        // found.
        QVERIFY2(e.message().contains(QLatin1Char('"') + stored + QLatin1Char('"')),
                 qPrintable(e.message()));
    }
}

void TestProfileStore::sameKeyTwiceWithoutWaiting()
{
    const QString path = newPath();
    {
        auto store = open(path);
        store->writePasscode(QStringLiteral("1111"));
        store->writeThemeMode(ThemeMode::light);
        auto last = store->writePasscode(QStringLiteral("2222"));
        // This last write is never awaited, yet the reopened store must read dark: closing the
        // store may not drop writes that are still queued.
        store->writeThemeMode(ThemeMode::dark);
        // Issued after both passcode writes, so it must see the second one even though neither was
        // waited for.
        QCOMPARE(await(store->readPasscode()), QStringLiteral("2222"));
        await(last);
    }
    auto restarted = open(path);
    QCOMPARE(await(restarted->readPasscode()), QStringLiteral("2222"));
    QCOMPARE(await(restarted->readThemeMode()), ThemeMode::dark);
}

void TestProfileStore::storeFailurePassesThroughUnchanged()
{
    const QString path = newPath();
    {
        auto store = open(path);
        await(store->writePasscode(QStringLiteral("1234")));
    }
    // Cuts off the last byte once the store is closed. The store opened next has to notice this
    // for every value, not just for one.
    QVERIFY(QFile::resize(path, QFileInfo(path).size() - 1));
    auto store = open(path);
    const auto theme = storeFailure(store->readThemeMode());
    const auto profiles = storeFailure(store->readProfiles());
    const auto passcode = storeFailure(store->readPasscode());
    // Writing must fail as well: a file that cannot be read whole may not be replaced by one
    // holding only the new value.
    const auto write = storeFailure(store->writeProfiles({}));
    for (const auto &failure : {theme, profiles, passcode, write}) {
        QVERIFY(failure);
        QCOMPARE(failure->kind(), StoreError::Kind::corrupt);
    }
}

void TestProfileStore::noClearTextAtRest()
{
    const QString path = newPath();
    const QByteArray passcode = "8642";
    const QByteArray password = "Tr0ub4dor&3-horse-battery";
    const QByteArray certificate =
        "-----BEGIN CERTIFICATE-----\nMIKOsoILEKgjMbWPXoDITy1zLiL3\n-----END CERTIFICATE-----\n";
    {
        // The store lives only in this block, so the file is scanned after it has been closed.
        auto store = open(path);
        auto profile = std::make_shared<Profile>(
            Profile::create(QStringLiteral("Office"), QStringLiteral("vpn.example.com")));
        profile->firstRemote()->password = QString::fromUtf8(password);
        profile->firstRemote()->cert = QString::fromUtf8(certificate);
        store->writeProfiles({profile});
        await(store->writePasscode(QString::fromUtf8(passcode)));
    }

    // The file key as the keyring hands it out: it must not be at rest in the clear either.
    QProcess lookup;
    lookup.start(QStringLiteral("secret-tool"),
                 {QStringLiteral("lookup"), QStringLiteral("application"), QStringLiteral("tessaway"),
                  QStringLiteral("store-name"), QStringLiteral("settings")});
    QVERIFY(lookup.waitForFinished());
    const QByteArray keyText = lookup.readAllStandardOutput().trimmed();
    // A lookup without a match prints nothing and would decode to 0 bytes, so this also shows that
    // the key was found.
    QCOMPARE(QByteArray::fromBase64(keyText).size(), 32);

    QStringList files{path};
    QDirIterator keyrings(QDir::homePath() + QStringLiteral("/.local/share/keyrings"),
                          QDir::Files, QDirIterator::Subdirectories);
    while (keyrings.hasNext())
        files << keyrings.next();
    // More than the store's own file: at least one keyring file must have been found, or the
    // search for the key would prove little.
    QVERIFY(files.size() > 1);

    // JSON escapes the certificate's line breaks: look for a piece without them as well.
    const QByteArrayList needles{passcode, password, certificate, "MIKOsoILEKgjMbWPXoDITy1zLiL3",
                                 keyText, QByteArray::fromBase64(keyText)};
    for (const QString &file : files) {
        const QByteArray bytes = fileBytes(file);
        for (const QByteArray &needle : needles)
            QVERIFY2(!bytes.contains(needle), qPrintable(file));
    }
}

// The two tests defined below still run, because QTest finds them as private slots of the class
// and calls them in the order of declaration.
QTEST_GUILESS_MAIN(TestProfileStore)
// Texts that need every escape of the file's map, read back by a store that opens the file anew.
void TestProfileStore::everyTextComesBackFromTheFile()
{
    // All 32 control characters from U+0000 to U+001F in one text; the NUL at its start must not
    // end it.
    QString controls;
    for (char16_t c = 0; c < 0x20; ++c)
        controls += QChar(c);
    // 20000 pieces of 18 characters plus the digits of i, 448890 characters in all, with quotes
    // and backslashes throughout, so escapes occur at many different offsets of a long value.
    QString longText;
    for (int i = 0; i < 20000; ++i)
        longText += QStringLiteral("{\"n\":%1,\"s\":\"a\\\\b\"},").arg(i);
    const QStringList texts{
        QString(), QStringLiteral("plain"), QStringLiteral("quote \" backslash \\ slash / \\u0041"),
        controls + QStringLiteral("\x7f"), QStringLiteral("Büro ✓ Ζ 漢字"), QStringLiteral("emoji 😀 \U0010FFFF"),
        longText, QStringLiteral("[{\"id\":\"x\"}]")};
    const QString path = newPath();
    {
        auto store = open(path);
        // The keys hold quotes and a non-ASCII letter, so they need the same care as the values.
        for (int i = 0; i < texts.size(); ++i)
            await(store->secureStore().write(QStringLiteral("text %1 \"é\"").arg(i), texts[i]));
    }
    auto store = open(path);
    for (int i = 0; i < texts.size(); ++i)
        QCOMPARE(await(store->secureStore().read(QStringLiteral("text %1 \"é\"").arg(i))), std::optional<QString>(texts[i]));
    // "text 0" is only the beginning of a stored key. It must read as none, so keys have to match
    // whole.
    QCOMPARE(await(store->secureStore().read(QStringLiteral("text 0"))), std::nullopt);
}

// Profiles changed in place between two writes (the store reuses what it copied for the profiles
// that did not change): the second write holds every change, whatever member it touched.
void TestProfileStore::laterWritesKeepEveryChange()
{
    using Change = std::function<void(ProfileList &)>;
    // The middle one of the three profiles, looked up on every call, so after a swap it is
    // whatever then stands at index 1.
    const auto first = [](ProfileList &l) -> Profile & { return *l[1]; };
    const QList<QPair<const char *, Change>> changes{
        {"id", [&](ProfileList &l) { first(l).id = QStringLiteral("other"); }},
        {"type", [&](ProfileList &l) { first(l).type = ProfileType::wireguard; }},
        {"name", [&](ProfileList &l) { first(l).name += QStringLiteral("!"); }},
        {"connected", [&](ProfileList &l) { first(l).markConnected(); }},
        {"logLevel", [&](ProfileList &l) { first(l).logLevel = QStringLiteral("Debug"); }},
        {"logPath", [&](ProfileList &l) { first(l).logPath = QString(); }},
        {"lastErr", [&](ProfileList &l) { first(l).markDisconnected(QStringLiteral("gone")); }},
        {"local member", [&](ProfileList &l) { first(l).local->password = QStringLiteral("p"); }},
        {"local removed", [&](ProfileList &l) { first(l).local.reset(); }},
        {"remote member", [&](ProfileList &l) { first(l).firstRemote()->otp = true; }},
        {"remote added", [&](ProfileList &l) { first(l).remotes->push_back(EndpointConfig::withDefaults()); }},
        {"remotes emptied", [&](ProfileList &l) { first(l).remotes->clear(); }},
        {"list reordered", [&](ProfileList &l) { std::swap(l[0], l[2]); first(l).name = QStringLiteral("moved"); }},
        {"profile removed", [&](ProfileList &l) { l.erase(l.begin()); }},
        {"profile inserted", [&](ProfileList &l) {
             l.insert(l.begin(), std::make_shared<Profile>(Profile::create(QStringLiteral("new"), QStringLiteral("n"))));
         }},
    };
    for (const auto &[what, change] : changes) {
        const QString path = newPath();
        ProfileList list;
        for (const char *name : {"a", "b", "c"})
            list.push_back(std::make_shared<Profile>(Profile::create(QString::fromLatin1(name), QStringLiteral("gw"))));
        {
            // Both writes go through one store, as what it keeps from the first write is under
            // test. The change happens inside the shared objects, so the pointers in the list
            // mostly stay the same and cannot tell whether a profile changed.
            auto store = open(path);
            await(store->writeProfiles(list));
            change(list);
            await(store->writeProfiles(list));
        }
        // The temporary store lives until the end of the full expression, long enough for await to
        // get the result.
        const std::string stored = profilesToText(await(open(path)->readProfiles()));
        QVERIFY2(stored == profilesToText(list), what);
    }
}

#include "tst_profilestore.moc"
