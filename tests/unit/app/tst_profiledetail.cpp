// A profile's detail screen without its view: the rows' values, edits, switches, certificate
// import, the status poll and the write when the screen's route is popped.
#include "app/appstate.h"
#include "app/navigator.h"
#include "engine/vpnservice.h"
#include "fakes/testengine.h"
#include "profiledetailstate.h"
#include "profiles/keyprovider.h"
#include "profiles/profilestore.h"
#include "profiles/securestore.h"
#include "support/appfixture.h"
#include "support/await.h"

#include <QDBusConnection>
#include <QElapsedTimer>
#include <QFile>
#include <QPolygonF>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

using namespace tessaway;
using testsupport::await;

namespace {

// A PKCS#12 file as a certificate authority hands one out: a key and its self-signed certificate,
// under `passphrase`.
QByteArray pkcs12File(const char *passphrase)
{
    // A new key is generated on each call, so two calls never give the same bytes, even for the
    // same passphrase. A test that later compares the stored certificate has to keep the bytes it
    // wrote, as `content` and `before` do, and not call this function again.
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509 *cert = X509_new();
    // The field counts from zero, so 2 stands for an X.509 version 3 certificate.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Both times are offsets in seconds from now: the certificate is valid from this moment for
    // 3600 seconds, one hour.
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("certuser"), -1, -1, 0);
    // Issuer equal to subject, together with signing by its own key, makes the certificate
    // self-signed. The names, times and public key have to be set before X509_sign(), because the
    // signature covers them.
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
    // The null pointer means that no further certificates go into the file, and the zeros leave
    // algorithms and iteration counts at the library's defaults.
    PKCS12 *p12 = PKCS12_create(passphrase, "certuser", key, cert, nullptr, 0, 0, 0, 0, 0);
    // With a null `der`, i2d_PKCS12() allocates the buffer itself, and the caller has to release
    // it with OPENSSL_free(). A failed PKCS12_create() skips the encoding and gives the length -1.
    unsigned char *der = nullptr;
    const int len = p12 ? i2d_PKCS12(p12, &der) : -1;
    // QByteArray copies the bytes here, so the OpenSSL buffer can be freed before returning. A
    // failure gives an empty array, which certificateImport() checks for before it uses the
    // content.
    const QByteArray bytes = len > 0 ? QByteArray(reinterpret_cast<const char *>(der), len) : QByteArray();
    OPENSSL_free(der);
    PKCS12_free(p12);
    X509_free(cert);
    EVP_PKEY_free(key);
    return bytes;
}

} // namespace

// The tests share one pattern: add() puts a profile into the application state, open() builds the
// screen's state for it, and the test then acts as the view would. Results are checked in up to
// three places: the profile object in memory, the values the screen shows, and the list read back
// from the store through the service.
class TestProfileDetail : public QObject
{
    Q_OBJECT

    testsupport::AppFixture m_app;
    // References to the fixture's smart pointers and not copies of the raw pointers, so they reach
    // the current object even after the fixture has put in a new one. They are bound to members of
    // m_app, which therefore has to stay declared above them.
    std::unique_ptr<VpnService> &m_service = m_app.service;
    std::unique_ptr<AppState> &m_state = m_app.state;
    std::unique_ptr<Navigator> &m_navigator = m_app.navigator;
    // One directory serves the whole run, so files written by one test are still there in the
    // next. Tests that reuse a name such as client.p12 open it with WriteOnly, which truncates the
    // earlier content.
    QTemporaryDir m_dir;

    // `edit` runs before the profile is handed to the application state, so what it sets is
    // already part of the first write and does not count as a change made by the screen. The
    // returned pointer is the object the screen edits; the tests read their results directly from
    // it.
    ProfilePtr add(const std::function<void(Profile &)> &edit = {})
    {
        auto p = std::make_shared<Profile>(Profile::create(QStringLiteral("Office"), QStringLiteral("vpn.example.com")));
        if (edit)
            edit(*p);
        // Waits for the add to finish, so a later readProfiles() cannot run ahead of it.
        await(m_state->addProfile(p));
        return p;
    }

    // A detail screen's state on the route "/profile_detail" for `id`, after its first build.
    std::unique_ptr<ProfileDetailState> open(const QVariant &id)
    {
        // The route has to exist first, because its key is what ties the state to this one screen.
        // The tests that pop the route rely on that link for the write on leaving.
        const quint64 key = m_navigator->restorablePushNamed(QStringLiteral("/profile_detail"), id);
        auto state = std::make_unique<ProfileDetailState>();
        state->setProfileId(id);
        state->setRouteKey(key);
        state->setAppState(m_state.get());
        QCoreApplication::processEvents(); // the first build runs from the event loop
        return state;
    }

    // The fake engine's call list grows during a test, so callers take a reading first and compare
    // later readings with it.
    int statusCalls() const { return int(testengine::calls().count(QStringLiteral("vpnStatus"))); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_app.setUpOnce();
    }

    // The application starts locked, and a locked application refuses edits, as
    // noEditsWhileLocked() shows. Unlocking here lets the other tests edit; a test about the lock
    // has to set it again itself.
    void init()
    {
        m_app.setUp();
        m_state->setLocked(false);
    }

    // The screen states are locals of the test functions, so they are already destroyed when this
    // runs. That order matters, because open() hands them a raw pointer to the AppState that the
    // fixture owns.
    void cleanup() { m_app.tearDown(); }

    // Each row is one closed edit dialog. Text is trimmed at both ends before it is stored, and a
    // field whose endpoint is missing stays without a value: the edit must not create a local or
    // remote endpoint. The name belongs to the profile itself, so it can be changed without
    // either.
    void edits_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("typed"); // null: the dialog closed without a result
        QTest::addColumn<QString>("endpoints"); // "both", "no local", "no remotes", "empty remotes"
        QTest::addColumn<QVariant>("stored");   // the member afterwards (null: none)
        // A default-made QVariant is null, whereas QVariant("") holds an empty text. That
        // difference is how finishEdit() tells a cancelled dialog from OK on an empty field.
        const QVariant none;
        QTest::newRow("name") << "name" << QVariant(" Home ") << "both" << QVariant("Home");
        QTest::newRow("name without endpoints") << "name" << QVariant("X") << "no local" << QVariant("X");
        QTest::newRow("gateway") << "gateway" << QVariant("gw:443 ") << "both" << QVariant("gw:443");
        QTest::newRow("gateway, no remotes") << "gateway" << QVariant("gw") << "no remotes" << none;
        QTest::newRow("gateway, empty remotes") << "gateway" << QVariant("gw") << "empty remotes" << none;
        QTest::newRow("server cert") << "serverCert" << QVariant("ab:cd") << "both" << QVariant("ab:cd");
        QTest::newRow("CA cert") << "caCert" << QVariant("-----BEGIN-----") << "both" << QVariant("-----BEGIN-----");
        QTest::newRow("username") << "username" << QVariant("\tann\n") << "both" << QVariant("ann");
        QTest::newRow("username, no local") << "username" << QVariant("ann") << "no local" << none;
        QTest::newRow("password") << "password" << QVariant("s3cret") << "both" << QVariant("s3cret");
        QTest::newRow("group") << "group" << QVariant("staff") << "both" << QVariant("staff");
        QTest::newRow("OK on an empty field stores empty") << "group" << QVariant("") << "both" << QVariant("");
        // Three spaces are trimmed to nothing and stored as an empty text, not as no value. The
        // password and the token treat the same input differently: there it keeps the stored
        // secret.
        QTest::newRow("blank stores empty") << "username" << QVariant("   ") << "both" << QVariant("");
        QTest::newRow("cancel") << "username" << none << "both" << none;
    }
    void edits()
    {
        QFETCH(QString, key);
        QFETCH(QVariant, typed);
        QFETCH(QString, endpoints);
        QFETCH(QVariant, stored);
        const ProfilePtr p = add([&](Profile &profile) {
            if (endpoints == QLatin1String("no local"))
                profile.local.reset();
            else if (endpoints == QLatin1String("no remotes"))
                profile.remotes.reset();
            else if (endpoints == QLatin1String("empty remotes"))
                profile.remotes->clear();
        });
        auto state = open(p->id);
        QVERIFY(state->found());
        // The spy is made after add() and open(), so their notifications are not counted and
        // exactly one is left for finishEdit().
        QSignalSpy notified(m_state.get(), &AppState::changed);
        state->finishEdit(key, typed);
        QCOMPARE(notified.size(), 1); // told in every case, cancel included
        QCoreApplication::processEvents();
        const QVariant shown = state->values().value(key);
        // The name is a plain string without an unset state, so it is compared directly and does
        // not go through the null check below.
        if (key == QLatin1String("name")) {
            QCOMPARE(p->name, stored.toString());
        } else if (stored.isNull()) {
            QVERIFY2(shown.isNull(), qPrintable(shown.toString()));
            QCOMPARE(state->editText(key), QString());
        } else {
            // The password never goes back into an editable field.
            QCOMPARE(state->editText(key), key == QLatin1String("password") ? QString() : stored.toString());
            // The row shows one bullet character for each character of the password, so "s3cret"
            // has to appear as six bullets.
            QCOMPARE(shown.toString(), key == QLatin1String("password") ? QString(stored.toString().size(), QChar(0x2022))
                                                                        : stored.toString());
        }
        // A confirmed edit is in the store at once, before the screen is left.
        const ProfileList written = await(m_service->readProfiles());
        QCOMPARE(int(written.size()), 1);
        QCOMPARE(written.front()->name, p->name);
        // Whether both sides have a local endpoint is compared first; the contents are
        // dereferenced only when there is one, as the "no local" rows leave none.
        QCOMPARE(bool(written.front()->local), bool(p->local));
        if (p->local)
            QCOMPARE(*written.front()->local, *p->local);
    }

    // The password's edit starts empty, with a hint when one is stored; leaving it empty
    // (or cancelling) keeps the stored one, typing replaces it.
    void passwordEdit_data()
    {
        // "after" tells no password (null) from a stored one. The last row matters for that: with
        // nothing stored, an empty entry must leave the member unset and not turn it into an empty
        // text, as the same entry does for the group.
        QTest::addColumn<QVariant>("before"); // null: none stored
        QTest::addColumn<QVariant>("typed");  // null: the dialog closed without a result
        QTest::addColumn<QVariant>("after");
        const QVariant none;
        const QVariant old(QStringLiteral("old s3cret"));
        QTest::newRow("left empty keeps it") << old << QVariant("") << old;
        QTest::newRow("blank keeps it") << old << QVariant("  ") << old;
        QTest::newRow("cancel keeps it") << old << none << old;
        QTest::newRow("typed replaces it") << old << QVariant(" n3w ") << QVariant("n3w");
        QTest::newRow("none stored, typed") << none << QVariant("n3w") << QVariant("n3w");
        QTest::newRow("none stored, left empty") << none << QVariant("") << none;
    }
    void passwordEdit()
    {
        QFETCH(QVariant, before);
        QFETCH(QVariant, typed);
        QFETCH(QVariant, after);
        const ProfilePtr p = add([&](Profile &profile) {
            if (!before.isNull())
                profile.local->password = before.toString();
        });
        auto state = open(p->id);
        const QString password = QStringLiteral("password");
        // Checked both before and after the edit: the editable field stays empty whether or not a
        // password is stored. The hint is the one sign that there is something to keep, and
        // without a stored password it is empty too.
        QCOMPARE(state->editText(password), QString());
        QCOMPARE(state->hint(password), before.isNull() ? QString() : ProfileDetailState::keepPasswordHint);
        state->finishEdit(password, typed);
        QCOMPARE(p->local->password, after.isNull() ? OptText() : OptText(after.toString()));
        QCOMPARE(state->editText(password), QString());
        // Writes the list explicitly before reading it back, so this checks that the password
        // survives the store. That an edit is written without such a call is checked in edits().
        await(m_state->saveProfiles());
        const ProfileList stored = await(m_service->readProfiles());
        QCOMPARE(stored.front()->local->password, p->local->password);
    }

    // The token secret: its row shows only that one is stored, its edit starts empty with a
    // hint, an empty edit keeps it, and "Remove token" clears it.
    void tokenEdit_data()
    {
        QTest::addColumn<QVariant>("before"); // null: none stored
        QTest::addColumn<QVariant>("typed");  // null: the dialog closed without a result
        QTest::addColumn<QVariant>("after");
        const QVariant none;
        const QVariant old(QStringLiteral("JBSWY3DPEHPK3PXP"));
        QTest::newRow("left empty keeps it") << old << QVariant(" ") << old;
        QTest::newRow("cancel keeps it") << old << none << old;
        // The surrounding spaces are removed, but an otpauth address is kept whole; the secret is
        // not cut out of it when it is stored.
        QTest::newRow("typed replaces it") << old << QVariant(" otpauth://totp/x?secret=GEZDGNBV ")
                                           << QVariant("otpauth://totp/x?secret=GEZDGNBV");
        QTest::newRow("none stored, typed") << none << QVariant("GEZDGNBV") << QVariant("GEZDGNBV");
        QTest::newRow("none stored, left empty") << none << QVariant("") << none;
    }
    void tokenEdit()
    {
        QFETCH(QVariant, before);
        QFETCH(QVariant, typed);
        QFETCH(QVariant, after);
        const ProfilePtr p = add([&](Profile &profile) {
            if (!before.isNull())
                profile.local->tokenSecret = before.toString();
        });
        auto state = open(p->id);
        const QString token = QStringLiteral("token");
        QCOMPARE(state->editText(token), QString());
        // Unlike the password, the token has a hint in both cases: one text when nothing is stored
        // and another when an empty entry would keep the stored token.
        QCOMPARE(state->hint(token), before.isNull() ? ProfileDetailState::tokenHint : ProfileDetailState::keepTokenHint);
        QCOMPARE(state->values().value(token), before.isNull() ? QVariant() : QVariant(QStringLiteral("Set")));
        state->finishEdit(token, typed);
        QCOMPARE(p->local->tokenSecret, after.isNull() ? OptText() : OptText(after.toString()));
        QCOMPARE(state->editText(token), QString());
        QCOMPARE(state->values().value(token), after.isNull() ? QVariant() : QVariant(QStringLiteral("Set")));
        // Read back without a saveProfiles() before it, so the value can only be there if
        // finishEdit() itself started the write.
        const ProfileList stored = await(m_service->readProfiles());
        QCOMPARE(stored.front()->local->tokenSecret, p->local->tokenSecret);

        // This also runs for the row in which no token was ever stored, so removing a token that
        // is not there counts as success and leaves the member unset.
        QVERIFY(state->removeToken());
        QCOMPARE(p->local->tokenSecret, OptText());
        QVERIFY(state->values().value(token).isNull());
        QCOMPARE(await(m_service->readProfiles()).front()->local->tokenSecret, OptText());
    }

    // The protocols libopenconnect speaks here, by its pretty names, AnyConnect first; the
    // choice is stored at once, AnyConnect as none.
    void protocolChoice()
    {
        const ProfilePtr p = add([](Profile &) {});
        auto state = open(p->id);
        // The new profile has no protocol set, and the row still names one: an unset protocol is
        // shown as AnyConnect.
        QCOMPARE(state->values().value("protocol").toString(), QStringLiteral("Cisco AnyConnect or OpenConnect"));
        // `names` keeps the order of protocols(), so an index found in it is also valid for the
        // state's own list. The check of the chosen entry for "gp" below depends on this.
        QStringList names, pretty;
        for (const QVariant &v : state->protocols()) {
            names << v.toMap().value("name").toString();
            pretty << v.toMap().value("prettyName").toString();
        }
        QCOMPARE(names.value(0), QStringLiteral("anyconnect"));
        // Checks that these names are present instead of comparing the whole list, so a
        // libopenconnect that offers further protocols still passes.
        for (const char *name : {"gp", "pulse", "nc", "fortinet", "f5", "array"})
            QVERIFY2(names.contains(QLatin1String(name)), name);
        QVERIFY(!names.contains(QStringLiteral("nullppp"))); // hidden by libopenconnect
        QVERIFY(pretty.contains(QStringLiteral("Palo Alto Networks GlobalProtect")));
        QCOMPARE(state->protocols().value(0).toMap().value("chosen").toBool(), true);

        state->setProtocol(QStringLiteral("gp"));
        QCOMPARE(p->protocol, OptText(QStringLiteral("gp")));
        QCOMPARE(state->values().value("protocol").toString(), QStringLiteral("Palo Alto Networks GlobalProtect"));
        // If "gp" were missing, indexOf() would give -1 and value() an empty QVariant, which reads
        // as false: the comparison fails but nothing is accessed out of range.
        QCOMPARE(state->protocols().value(names.indexOf("gp")).toMap().value("chosen").toBool(), true);
        QCOMPARE(await(m_service->readProfiles()).front()->protocol, OptText(QStringLiteral("gp")));
        state->setProtocol(QStringLiteral("ssh")); // not offered: nothing changes
        QCOMPARE(p->protocol, OptText(QStringLiteral("gp")));
        state->setProtocol(QStringLiteral("anyconnect"));
        QCOMPARE(p->protocol, OptText());
        QCOMPARE(await(m_service->readProfiles()).front()->protocol, OptText());
    }

    // Nothing on the screen changes the profile while the application is locked.
    void noEditsWhileLocked()
    {
        // The profile gets a user name and a certificate so that there is something to change and
        // remove. A refusal below then comes from the lock and not from an empty profile.
        const ProfilePtr p = add([](Profile &profile) {
            profile.local->username = QStringLiteral("ann");
            profile.local->cert = QStringLiteral("Y2VydA==");
            profile.local->secretKey = QStringLiteral("ann.p12");
        });
        auto state = open(p->id);
        const Profile before = *p;
        // A copy by value, so changes made through `p` cannot reach it, and one comparison at the
        // end covers the endpoint as a whole.
        const EndpointConfig localBefore = *p->local;
        // The lock falls while the screen is already open. The spy is made afterwards, so a
        // notification caused by locking itself would not be counted.
        m_state->setLocked(true);
        QSignalSpy notified(m_state.get(), &AppState::changed);
        // An unlocked finishEdit() notifies even when the dialog was cancelled; a locked one must
        // return without any notification.
        state->finishEdit(QStringLiteral("username"), QStringLiteral("eve"));
        state->finishEdit(QStringLiteral("name"), QStringLiteral("Eve's"));
        state->setFlag(QStringLiteral("insecureSkipVerify"), true);
        QVERIFY(!state->removeCertificate());
        QCOMPARE(notified.size(), 0);
        QCOMPARE(p->name, before.name);
        QCOMPARE(*p->local, localBefore);
    }

    // Without a local endpoint the text rows are null, while the switches show their defaults:
    // DTLS on, certificate checks not skipped, Cisco compatibility on.
    void profileWithoutLocal()
    {
        const ProfilePtr p = add([](Profile &profile) { profile.local.reset(); });
        auto state = open(p->id);
        const QVariantMap values = state->values();
        for (const char *key : {"caCert", "username", "password", "userCert", "group"})
            QVERIFY2(values.value(key).isNull(), key);
        QCOMPARE(values.value("dtls").toBool(), true);
        QCOMPARE(values.value("insecureSkipVerify").toBool(), false);
        QCOMPARE(values.value("ciscoCompat").toBool(), true);
        // Both flags are set to the opposite of their defaults, so a change that got through would
        // be visible. The values must stay, and setFlag() must not create a local endpoint to hold
        // them.
        state->setFlag(QStringLiteral("dtls"), false);
        state->setFlag(QStringLiteral("insecureSkipVerify"), true);
        QCoreApplication::processEvents();
        QCOMPARE(state->values().value("dtls").toBool(), true);
        QCOMPARE(state->values().value("insecureSkipVerify").toBool(), false);
        QVERIFY(!p->local);
    }

    // The three switches live in two places: "otp" in the first remote, "dtls" and "ciscoCompat"
    // in the local endpoint. Each is set to the opposite of what an untouched profile shows, so a
    // call that did nothing would be noticed.
    void switches()
    {
        const ProfilePtr p = add();
        auto state = open(p->id);
        QCOMPARE(state->values().value("otp").toBool(), false);
        state->setFlag(QStringLiteral("otp"), true);
        state->setFlag(QStringLiteral("dtls"), false);
        state->setFlag(QStringLiteral("ciscoCompat"), false);
        QCoreApplication::processEvents();
        // Compared as an optional, so that a flag that was stored is told apart from one that is
        // unset and merely shows its default.
        QCOMPARE(p->remotes->front().otp, std::optional<bool>(true));
        QCOMPARE(p->local->dtls, std::optional<bool>(false));
        QCOMPARE(p->local->ciscoCompat, std::optional<bool>(false));
        QCOMPARE(state->values().value("otp").toBool(), true);
        // Each switch change is in the store at once.
        const ProfilePtr written = await(m_service->readProfiles()).front();
        QCOMPARE(written->remotes->front().otp, std::optional<bool>(true));
        QCOMPARE(written->local->dtls, std::optional<bool>(false));
        QCOMPARE(written->local->ciscoCompat, std::optional<bool>(false));
    }

    void certificateImport()
    {
        const ProfilePtr p = add();
        auto state = open(p->id);
        QSignalSpy messages(state.get(), &ProfileDetailState::message);

        const QString path = m_dir.filePath(QStringLiteral("client.p12"));
        // The profile has no password, so nothing in it can open this file. The import has to
        // accept it all the same: choosing a file does not require its passphrase.
        const QByteArray content = pkcs12File("certpass");
        QVERIFY(!content.isEmpty());
        {
            // The inner block closes the file at its end, which flushes the content to disk before
            // the import reads it.
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(content);
        }
        QVERIFY(state->importCertificate(QUrl::fromLocalFile(path)));
        // `secretKey` holds the bare file name, which the screen shows, and not the path. `cert`
        // holds the complete file as Base64, so the original file is not needed after the import.
        QCOMPARE(p->local->secretKey.value(), QStringLiteral("client.p12"));
        QCOMPARE(p->local->cert.value(), QString::fromLatin1(content.toBase64()));
        QCoreApplication::processEvents();
        QCOMPARE(state->values().value("userCert").toString(), QStringLiteral("client.p12"));

        // A file that cannot be read, or is far too large, changes nothing.
        QVERIFY(!state->importCertificate(QUrl::fromLocalFile(m_dir.filePath(QStringLiteral("gone.pfx")))));
        const QString large = m_dir.filePath(QStringLiteral("large.pfx"));
        {
            QFile f(large);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // One byte above the limit is the smallest size that must be refused. resize() reaches
            // it without the test having to build the content in memory.
            QVERIFY(f.resize(ProfileDetailState::largestCertificateBytes + 1));
        }
        QVERIFY(!state->importCertificate(QUrl::fromLocalFile(large)));
        QCOMPARE(messages.size(), 2);
        QVERIFY(messages.at(0).at(0).toString().contains(QStringLiteral("gone.pfx")));
        // The file is not a PKCS#12 file either, so a refusal alone would not show which check
        // caught it. The text of the message does.
        QVERIFY(messages.at(1).at(0).toString().contains(QStringLiteral("too large")));
        QCOMPARE(p->local->secretKey.value(), QStringLiteral("client.p12"));
        QCOMPARE(p->local->cert.value(), QString::fromLatin1(content.toBase64()));

        // The import is in the store before the screen is left.
        QCOMPARE(await(m_service->readProfiles()).front()->local->cert, p->local->cert);

        // A cancelled file dialog keeps the certificate; "Remove certificate" clears both, in
        // the store too.
        QVERIFY(!state->importCertificate(QUrl()));
        // An empty URL stands for the cancelled dialog: the import returns false, and both members
        // have to stay exactly as they were.
        QCOMPARE(p->local->secretKey, OptText(QStringLiteral("client.p12")));
        QCOMPARE(p->local->cert, OptText(QString::fromLatin1(content.toBase64())));
        QVERIFY(state->removeCertificate());
        QVERIFY(!p->local->secretKey && !p->local->cert);
        QCoreApplication::processEvents();
        QVERIFY(state->values().value("userCert").isNull());
        const ProfilePtr written = await(m_service->readProfiles()).front();
        QVERIFY(!written->local->secretKey && !written->local->cert);
    }

    // A chosen file that is not a PKCS#12 file is refused when it is chosen, with a message
    // that says so; the certificate imported before stays, in the store too.
    void certificateNotPkcs12Refused_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("content");
        const QByteArray p12 = pkcs12File("");
        QTest::newRow("text") << "notes.p12" << QByteArray("Meeting notes, not a certificate\n");
        QTest::newRow("empty") << "empty.pfx" << QByteArray();
        QTest::newRow("DER that is no PKCS#12") << "short.p12" << QByteArray("\x30\x82\x01\x00binary\xff", 11);
        // Half of a real file begins correctly and then ends too early, so a check of just the
        // first bytes would let it pass.
        QTest::newRow("PKCS#12 cut short") << "cut.p12" << p12.left(p12.size() / 2);
        // This is the form in which the profile keeps a certificate, but the import encodes the
        // raw file itself. A file that is already Base64 therefore has to be refused.
        QTest::newRow("PKCS#12 as Base64") << "base64.p12" << p12.toBase64();
        QTest::newRow("PEM certificate") << "client.pfx"
                                         << QByteArray("-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIBATAKBggqhkjOPQQDAjATMREwDwYDVQQDDAhjZXJ0\n-----END CERTIFICATE-----\n");
    }

    // A closing message that names a value goes when the user changes that value (and so the
    // header no longer tells of a cause that is gone); one about something else stays.
    void failureGoesWithItsCause_data()
    {
        QTest::addColumn<QString>("failure");
        // A key after "edit " may end in "=", which means that the field is confirmed empty. "edit
        // password=" thus confirms an empty password field, while "edit password" enters a new
        // one.
        QTest::addColumn<QString>("action"); // "remove cert", "import cert", "edit KEY", "flag KEY"
        QTest::addColumn<bool>("goes");
        const QString clientCert = QStringLiteral("The client certificate client.p12 cannot be opened: it is protected "
                                                  "by a passphrase that is neither empty nor the account password.");
        const QString serverCert = QStringLiteral("The server certificate of vpn.example.com is not trusted (signer not found).");
        const QString login = QStringLiteral("The gateway rejected the user name or password.");
        const QString unreachable = QStringLiteral("The gateway vpn.example.com cannot be reached.");
        QTest::newRow("certificate removed") << clientCert << "remove cert" << true;
        QTest::newRow("certificate replaced") << clientCert << "import cert" << true;
        QTest::newRow("certificate file renamed") << clientCert << "edit userCert" << true;
        QTest::newRow("CA certificate edited") << QStringLiteral("The CA certificate of the profile cannot be used.")
                                               << "edit caCert" << true;
        QTest::newRow("pin edited") << serverCert << "edit serverCert" << true;
        QTest::newRow("verification skipped") << serverCert << "flag insecureSkipVerify" << true;
        QTest::newRow("password edited") << login << "edit password" << true;
        QTest::newRow("user name edited") << login << "edit username" << true;
        QTest::newRow("certificate kept, pin edited") << clientCert << "edit serverCert" << false;
        // The same action as in the first row with a different message: removing the certificate
        // clears a message about the certificate and leaves one about the login.
        QTest::newRow("certificate removed, login refused") << login << "remove cert" << false;
        QTest::newRow("renamed, login refused") << login << "edit name" << false;
        QTest::newRow("unreachable, certificate removed") << unreachable << "remove cert" << false;
        // An empty entry keeps the stored password, so the refused login still has its cause and
        // the message has to stay.
        QTest::newRow("password left empty") << login << "edit password=" << false;
    }

    void failureGoesWithItsCause()
    {
        QFETCH(QString, failure);
        QFETCH(QString, action);
        QFETCH(bool, goes);
        // The failure is set before the profile is added, so it is in the store from the start and
        // its removal there can be checked. The password gives the "edit password=" row something
        // to keep.
        const ProfilePtr p = add([&](Profile &q) {
            q.lastErr = failure;
            q.local->password = QStringLiteral("secret");
        });
        const auto state = open(p->id);
        QCOMPARE(state->statusLine(), failure);

        if (action == QLatin1String("remove cert")) {
            // No certificate was put into this profile, yet the removal has to succeed.
            QVERIFY(state->removeCertificate());
        } else if (action == QLatin1String("import cert")) {
            const QString path = m_dir.filePath(QStringLiteral("client.p12"));
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly) && f.write(pkcs12File("")) > 0);
            // `f` is still in scope when the import runs, so it has to be closed by hand;
            // otherwise the content could still sit in the buffer and the import would read an
            // incomplete file.
            f.close();
            QVERIFY(state->importCertificate(QUrl::fromLocalFile(path)));
        } else if (action.startsWith(QLatin1String("flag "))) {
            state->setFlag(action.mid(5), true);
        } else {
            // "edit " is five characters long, as is "flag " above, so mid(5) leaves the key. For
            // "edit password=" that is "password=", and chopped(1) then gives the key "password".
            const QString edit = action.mid(5);
            const bool empty = edit.endsWith(QLatin1Char('='));
            state->finishEdit(empty ? edit.chopped(1) : edit, empty ? QString() : QStringLiteral("changed"));
        }
        QCoreApplication::processEvents();
        QCOMPARE(state->statusLine(), goes ? QString() : failure);
        // A cleared message leaves the member unset, not set to an empty text.
        QCOMPARE(p->lastErr, goes ? OptText() : OptText(failure));
        // The store holds what the screen shows.
        QTRY_COMPARE(await(m_service->readProfiles()).front()->lastErr, p->lastErr);
    }

    void certificateNotPkcs12Refused()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, content);
        // The earlier certificate is a valid one and is kept in a variable, so the test can check
        // that the refused file replaced neither the stored name nor the content.
        const QByteArray before = pkcs12File("");
        const ProfilePtr p = add([&](Profile &profile) {
            profile.local->secretKey = QStringLiteral("before.p12");
            profile.local->cert = QString::fromLatin1(before.toBase64());
        });
        auto state = open(p->id);
        QSignalSpy messages(state.get(), &ProfileDetailState::message);
        const QString path = m_dir.filePath(name);
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(content);
        }
        QVERIFY(!state->importCertificate(QUrl::fromLocalFile(path)));
        QCOMPARE(messages.size(), 1);
        // The message names the file without its directory, so it is just the row's `name`
        // followed by the fixed text.
        QCOMPARE(messages.at(0).at(0).toString(), name + QStringLiteral(" is not a PKCS#12 file."));
        QCOMPARE(p->local->secretKey, OptText(QStringLiteral("before.p12")));
        QCOMPARE(p->local->cert, OptText(QString::fromLatin1(before.toBase64())));
        QCoreApplication::processEvents();
        QCOMPARE(state->values().value("userCert").toString(), QStringLiteral("before.p12"));
        QCOMPARE(await(m_service->readProfiles()).back()->local->cert, p->local->cert);
    }

    void leavingWritesTheList()
    {
        const ProfilePtr p = add();
        auto state = open(p->id);
        state->finishEdit(QStringLiteral("username"), QStringLiteral("ann"));
        QVERIFY(m_navigator->pop());
        // Leaving the screen starts the write but does not wait for it, so the store is read again
        // and again until the value arrives or five seconds have passed.
        QVERIFY(QTest::qWaitFor([&] { return await(m_service->readProfiles()).front()->local->username == OptText("ann"); }, 5000));
    }

    void leavingWithoutEditsWritesToo()
    {
        const ProfilePtr p = add();
        auto state = open(p->id);
        // Set directly on the shared profile object, past the screen's methods, so no edit starts
        // a write. The pop below is then what has to bring the value into the store.
        p->lastErr = QStringLiteral("in memory only");
        QVERIFY(m_navigator->pop());
        QVERIFY(QTest::qWaitFor([&] { return await(m_service->readProfiles()).front()->lastErr == p->lastErr; }, 5000));
    }

    void pollWhileConnected()
    {
        const ProfilePtr p = add();
        // The status is set before connecting, so the first poll already finds a connected engine
        // with known counters.
        testengine::setStatus(R"({"State":"connected","Stat":{"bytesSent":1000,"bytesReceived":2000}})");
        m_state->connectProfile(p);
        // The screen is opened only once the fake engine holds the connection's blocked call,
        // because the checks right after open() expect a connected profile.
        QVERIFY(QTest::qWaitFor([] { return testengine::blockedCount() == 1; }, 5000));
        const int before = statusCalls();
        // Started before the screen opens, so the measured time includes the first build and
        // cannot come out shorter than the timer's delay. The limit of 900 ms leaves room for a
        // coarse Qt timer, which may fire up to 5% early.
        QElapsedTimer clock;
        clock.start();
        auto state = open(p->id);
        QVERIFY(state->connected());
        QVERIFY(state->polling());
        // The first request goes out about a second after the first build.
        QVERIFY(QTest::qWaitFor([&] { return statusCalls() > before; }, 3000));
        QVERIFY2(clock.elapsed() >= 900, qPrintable(QString::number(clock.elapsed())));
        // The history begins with one sample of its own, so the first answer from the engine makes
        // it two.
        QVERIFY(QTest::qWaitFor([&] { return state->sampleCount() == 2; }, 3000));
        // Amounts change unit at 1024, so 1000 bytes are still shown in bytes, with two decimals.
        QCOMPARE(state->sentTotal(), QStringLiteral("1000.00 B"));

        // Another build keeps the one timer: one request per second.
        await(m_state->saveProfiles());
        const int afterBuild = statusCalls();
        // In 2300 ms a timer with a one-second period fires two times, or three if it is just due,
        // for example at 100, 1100 and 2100 ms. A second timer started by the extra build would
        // bring at least four requests.
        QTest::qWait(2300);
        QVERIFY2(statusCalls() - afterBuild <= 3, qPrintable(QString::number(statusCalls() - afterBuild)));

        // The engine reports the connection down: the poll stops.
        m_state->handleStatusChanged({{"connected", false}});
        QCoreApplication::processEvents();
        QVERIFY(QTest::qWaitFor([&] { return !state->polling(); }, 2000));
        QVERIFY(!state->connected());
    }

    // The id comes from the route's argument, which can name a profile that no longer exists, be
    // absent or have the wrong type. All three have to end in the same "not found" state.
    void unknownIdShowsNotFound_data()
    {
        QTest::addColumn<QVariant>("id");
        QTest::newRow("deleted") << QVariant(QStringLiteral("00000000-0000-4000-8000-000000000000"));
        QTest::newRow("no argument") << QVariant();
        QTest::newRow("not a text") << QVariant(42);
    }
    void unknownIdShowsNotFound()
    {
        QFETCH(QVariant, id);
        // One profile is in the list although none is asked for, so a lookup that fell back to an
        // existing profile would be caught.
        add();
        auto state = open(id);
        QVERIFY(!state->found());
        QVERIFY(!state->polling());
        QVERIFY(state->values().isEmpty());
        state->finishEdit(QStringLiteral("name"), QStringLiteral("x")); // nothing to edit
    }

    // The chart's value range covers both series; its labels are byte amounts like the totals.
    void chartFrame_data()
    {
        // The inputs are running totals, while the chart draws the differences between them. In
        // "more received", going from 10 to 2058 is a step of 2048, larger than any step sent, so
        // the range ends at 2048, shown as "2.00 KB". In "more sent" the step from 10 to 3082
        // gives 3072. Without traffic the range still reaches 1024, so the chart never has a
        // height of zero.
        QTest::addColumn<QList<qint64>>("sentTotals");
        QTest::addColumn<QList<qint64>>("receivedTotals");
        QTest::addColumn<double>("top");
        QTest::addColumn<QString>("topLabel");
        QTest::newRow("no traffic") << QList<qint64>{} << QList<qint64>{} << 1024.0 << "1.00 KB";
        QTest::newRow("more received") << QList<qint64>{10, 110, 150} << QList<qint64>{10, 2058, 2100} << 2048.0 << "2.00 KB";
        QTest::newRow("more sent") << QList<qint64>{10, 3082, 3090} << QList<qint64>{10, 20, 530} << 3072.0 << "3.00 KB";
    }
    void chartFrame()
    {
        QFETCH(QList<qint64>, sentTotals);
        QFETCH(QList<qint64>, receivedTotals);
        QFETCH(double, top);
        QFETCH(QString, topLabel);
        // The chart needs neither a profile nor an AppState; samples put into the history are
        // enough.
        ProfileDetailState state;
        // One index runs over both lists, so a row has to give them the same length.
        for (qsizetype i = 0; i < sentTotals.size(); ++i)
            QVERIFY(state.history().addSample(Json{{"bytesSent", sentTotals[i]}, {"bytesReceived", receivedTotals[i]}}));
        const QVariantMap frame = state.chartFrame();
        QCOMPARE(frame.value("valueMax").toDouble(), top);
        const QVariantList labels = frame.value("valueLabels").toList();
        QCOMPARE(labels.size(), ProfileDetailState::valueLabelCount);
        QCOMPARE(labels.front().toMap().value("value").toDouble(), 0.0);
        QCOMPARE(labels.front().toMap().value("label").toString(), QStringLiteral("0 B"));
        QCOMPARE(labels.back().toMap().value("value").toDouble(), top);
        QCOMPARE(labels.back().toMap().value("label").toString(), topLabel);
        const QVariantMap middle = labels.at(2).toMap();
        // A label in between has to be written like the totals. Its value may have a fraction,
        // which the conversion to whole bytes drops before formatting.
        QCOMPARE(middle.value("label").toString(), formatBytes(qint64(middle.value("value").toDouble())));
        // No point of either line lies above the range.
        for (const char *series : {"received", "sent"}) {
            for (const QPointF &point : frame.value(series).value<QPolygonF>())
                QVERIFY2(point.y() <= top, series);
        }
    }

    // The sample whose time is nearest to the one asked for, at and between the samples.
    void sampleNear()
    {
        ProfileDetailState state;
        // The wait puts neighbouring samples at least 40 ms apart, also from the one the history
        // starts with. The midpoint between two is then at least 20 ms away, so an offset of 10 ms
        // still belongs to the same sample. The totals, and the steps between them (100, 200, 400,
        // 800), all differ, so picking a neighbour gives a different text.
        for (const qint64 total : {100, 300, 700, 1500}) {
            QTest::qWait(40);
            QVERIFY(state.history().addSample(Json{{"bytesSent", total}, {"bytesReceived", 2 * total}}));
        }
        const auto &samples = state.history().samples();
        // The four samples added above and the one the history starts with.
        QCOMPARE(int(samples.size()), 5);
        for (size_t i = 0; i < samples.size(); ++i) {
            const double t = double(samples[i].time.toMSecsSinceEpoch());
            // Inner samples are tried 10 ms to either side. The first is also asked for 1000
            // seconds too early and the last 1000 seconds too late, where the nearest sample has
            // to be the one at that end.
            for (const double offset : {0.0, i + 1 < samples.size() ? 10.0 : 1e6, i > 0 ? -10.0 : -1e6}) {
                const QVariantMap near = state.sampleNear(t + offset);
                QCOMPARE(near.value("bytesSent").toString(), formatBytes(samples[i].bytesSent));
                QCOMPARE(near.value("bytesReceived").toString(), formatBytes(samples[i].bytesReceived));
                QCOMPARE(near.value("time").toString(), samples[i].time.toString(QStringLiteral("HH:mm:ss")));
            }
        }
    }

    // Before any traffic, both the summary and the lookup still have an answer, zero bytes,
    // because the history is not empty at the start.
    void sampleNearAndSummary()
    {
        ProfileDetailState state;
        QVERIFY(state.trafficSummary().contains(QStringLiteral("0 B")));
        const QVariantMap near = state.sampleNear(double(QDateTime::currentMSecsSinceEpoch()));
        QCOMPARE(near.value("bytesSent").toString(), QStringLiteral("0 B"));
    }
};

// Creates the application object that processEvents(), the queued builds and the poll timer depend
// on.
QTEST_MAIN(TestProfileDetail)
#include "tst_profiledetail.moc"
