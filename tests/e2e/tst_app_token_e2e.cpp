// Soft tokens through the application's own state, service, store and message channel, against
// the real engine and ocserv's one-time-password instance (inside lab.sh, in a private session
// with a keyring): profiles whose token computes the one-time password connect with nobody
// asked, an HOTP token's next counter reaches the encrypted store after each code (so the
// second login uses a code the gateway has not seen), a wrong secret ends with a plain
// sentence, and the secret is in neither the store file nor the engine's log. Another program
// on the session bus can move a stored counter only as a running login could.
#include "engine_client.h"
#include "lab_mounts.h"
#include "silent_gateway.h"

#include "app/appstate.h"
#include "engine/vpnservice.h"
#include "profiles/keyprovider.h"
#include "profiles/profilestore.h"
#include "profiles/securestore.h"
#include "profiles/tokensecret.h"
#include "screens/homecontroller.h"
#include "screens/profilelistmodel.h"
#include "support/await.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QtTest>

#include "../support/toolskip.h"

#include <memory>

namespace e2e = tessaway::e2e;
using namespace tessaway;
using testsupport::await;

class TestAppTokenE2E : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_storePath;
    std::string m_logPath;
    std::unique_ptr<VpnService> m_service;
    std::unique_ptr<AppState> m_state;
    std::unique_ptr<ProfileListModel> m_model;
    std::unique_ptr<HomeController> m_controller;

    ProfilePtr addProfile(const QString &user, const QString &tokenSecret)
    {
        Profile p = Profile::create(user, QString::fromStdString(e2e::env("LAB_GATEWAY") + ":4443"));
        p.logLevel = QStringLiteral("Debug");
        p.logPath = QString::fromStdString(m_logPath);
        p.local->username = user;
        p.local->password = QStringLiteral("tok-Secr3t");
        p.local->caCert = QString::fromStdString(e2e::readFile(e2e::env("LAB_DIR") + "/ca.pem"));
        p.local->tokenSecret = tokenSecret;
        // The gateway asks for a one-time password: the switch that would prompt for one is on.
        p.remotes->front().otp = true;
        auto profile = std::make_shared<Profile>(p);
        await(m_state->addProfile(profile));
        return profile;
    }

    int rowOf(const ProfilePtr &p) const
    {
        const auto &list = m_state->profiles();
        return int(std::find(list.begin(), list.end(), p) - list.begin());
    }

    // The switch turned on as the user does it: no prompt may come, the engine logs in alone.
    void switchOn(const ProfilePtr &p)
    {
        QSignalSpy prompt(m_controller.get(), &HomeController::otpRequested);
        m_controller->turnSwitch(rowOf(p), true);
        QCOMPARE(prompt.size(), 0);
        QVERIFY(p->connected);
    }

    void connectAndDisconnect(const ProfilePtr &p)
    {
        switchOn(p);
        QTRY_VERIFY_WITH_TIMEOUT(m_state->tunnelUp(*p), 20000);
        await(m_state->disconnectProfile(p));
        QVERIFY(!p->connected);
        QCOMPARE(p->lastErr, OptText());
        QVERIFY(e2e::waitForNoSessions(e2e::env("LAB_OCCTL_OTP")));
    }

    // The profile as a fresh start reads it from the store file.
    ProfilePtr stored(const ProfilePtr &p)
    {
        ProfileStore store(std::make_unique<SecureStore>(m_storePath, platformKeyProvider(m_storePath)));
        for (const ProfilePtr &q : await(store.readProfiles()))
            if (q->id == p->id)
                return q;
        return nullptr;
    }

private slots:
    void initTestCase()
    {
        if (e2e::env("LAB_DIR").empty())
            TESSAWAY_SKIP_MISSING("run through lab.sh, which builds the gateway lab");
        m_storePath = m_dir.filePath(QStringLiteral("settings.store"));
        m_logPath = e2e::env("LAB_DIR") + "/app-token.log";
        VpnServiceOptions options;
        options.store = std::make_unique<ProfileStore>(
            std::make_unique<SecureStore>(m_storePath, platformKeyProvider(m_storePath)));
        options.installChannel = true;
        m_service = std::make_unique<VpnService>(std::move(options));
        QVERIFY(m_service->channelInstalled());
        m_state = std::make_unique<AppState>(*m_service);
        await(m_state->loadFromStore());
        m_state->setLocked(false);
        m_model = std::make_unique<ProfileListModel>();
        m_model->setAppState(m_state.get());
        m_controller = std::make_unique<HomeController>();
        m_controller->setModel(m_model.get());
        m_controller->setAppState(m_state.get());
    }

    void cleanup() { LAB_MOUNTS_STILL_OWN(); }

    // Bare base32 (as an administrator hands it out, in groups and lower case) is a TOTP secret.
    void totpTokenConnects()
    {
        const QString secret = QString::fromStdString(e2e::env("LAB_TOKEN_TOTP_BASE32")).toLower();
        const ProfilePtr p = addProfile(QStringLiteral("toktotp"), secret.left(8) + u' ' + secret.mid(8));
        connectAndDisconnect(p);
    }

    // Twice: the gateway refuses a code it has seen, so the second login proves that the
    // counter moved on in the store, not only in memory.
    void hotpTokenConnectsTwiceWithItsCounterStored()
    {
        const QString base32 = QString::fromStdString(e2e::env("LAB_TOKEN_HOTP_BASE32"));
        const ProfilePtr p = addProfile(
            QStringLiteral("tokhotp"),
            QStringLiteral("otpauth://hotp/Lab:tokhotp?secret=%1&issuer=Lab&counter=0").arg(base32));
        connectAndDisconnect(p);
        const ProfilePtr afterFirst = stored(p);
        QVERIFY(afterFirst);
        QCOMPARE(*afterFirst->local->tokenSecret,
                 QStringLiteral("otpauth://hotp/Lab:tokhotp?secret=%1&issuer=Lab&counter=1").arg(base32));

        connectAndDisconnect(p);
        QCOMPARE(*stored(p)->local->tokenSecret,
                 QStringLiteral("otpauth://hotp/Lab:tokhotp?secret=%1&issuer=Lab&counter=2").arg(base32));
    }

    // A secret the gateway does not know: the login ends with a sentence a person can act on.
    void wrongSecretFails()
    {
        const ProfilePtr p = addProfile(QStringLiteral("toktotp"), QStringLiteral("JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP"));
        QSignalSpy ended(m_service.get(), &VpnService::connectionEnded);
        switchOn(p);
        QVERIFY(ended.wait(30000));
        QTRY_VERIFY_WITH_TIMEOUT(!p->connected, 5000);
        QCOMPARE(p->lastErr.value_or(QString()),
                 QStringLiteral("The gateway rejected the one-time password computed from the profile's token: "
                                "check the token secret."));
    }

    // The channel answers every program of the user: a "tokenUsed" from a connection of its
    // own (not the engine's) moves the stored counter only while that profile's login runs
    // (held here by a gateway that never answers), only forward and only as far as a login
    // can (tokenStepsPerLogin beyond the counter it started from). Each row: the counter sent,
    // whether it is taken, and the counter stored after it (read back from the store file).
    void strayCountersChangeOnlyWhatALoginCould()
    {
        // Held in the TLS handshake: a login cut after it (an HOTP token's, cancelled in its
        // first request) can leave libopenconnect's heap damaged, which its end then trips on.
        e2e::SilentGateway gateway{e2e::SilentGateway::Mode::DuringTls};
        const QString base32 = QString::fromStdString(e2e::env("LAB_TOKEN_HOTP_BASE32"));
        const QString host = QStringLiteral("127.0.0.1:%1").arg(gateway.port());
        const ProfilePtr p = addProfile(
            QStringLiteral("tokhotp"), QStringLiteral("otpauth://hotp/Lab:tokhotp?secret=%1&counter=5").arg(base32));
        p->firstRemote()->host = host;
        p->local->caCert.reset();
        p->local->insecureSkipVerify = true;
        const ProfilePtr totp = addProfile(QStringLiteral("toktotp"), QString::fromStdString(e2e::env("LAB_TOKEN_TOTP_BASE32")));
        totp->firstRemote()->host = host;
        totp->local->caCert.reset();
        totp->local->insecureSkipVerify = true;
        await(m_state->saveProfiles());
        QDBusConnection stray = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("stray"));
        QVERIFY(stray.isConnected());
        const auto send = [&](const QVariant &counter) {
            QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("com.brannox.demo"), QStringLiteral("/com/brannox/demo/vpn"),
                                                               QStringLiteral("com.brannox.demo.vpn"), QStringLiteral("tokenUsed"));
            call << QVariantMap{{QStringLiteral("counter"), counter}};
            QDBusPendingCall pending = stray.asyncCall(call, 5000);
            // The channel answers on this thread's event loop (a call that gets no answer ends
            // with the bus's time-out error).
            for (int i = 0; i < 600 && !pending.isFinished(); ++i)
                QTest::qWait(10);
            return pending.isFinished() && !pending.isError();
        };
        const auto storedCounter = [&] {
            const ProfilePtr q = stored(p);
            return q && q->local->tokenSecret ? hotpCounter(*q->local->tokenSecret).value_or(0) : 0;
        };
        const auto login = [&](const ProfilePtr &q) {
            await(m_state->connectProfile(q));
            QVERIFY(gateway.waitForRequest(std::chrono::milliseconds(10000)));
        };
        const auto logout = [&](const ProfilePtr &q) {
            await(m_state->disconnectProfile(q));
            QTRY_VERIFY_WITH_TIMEOUT(!m_service->hasLiveConnection(), 10000);
        };
        struct Row {
            const char *name;
            QVariant counter;
            bool taken;
            quint64 after;
        };
        const quint64 max = std::numeric_limits<quint64>::max();
        const auto u = [](quint64 v) { return QVariant::fromValue<qulonglong>(v); };
        const auto table = [&](const std::vector<Row> &rows) {
            for (const Row &row : rows) {
                const bool taken = send(row.counter);
                QVERIFY2(taken == row.taken, qPrintable(QStringLiteral("%1: %2, the store holds %3").arg(QLatin1String(row.name),
                         taken ? QStringLiteral("taken") : QStringLiteral("refused")).arg(storedCounter())));
                if (row.taken)
                    QTRY_COMPARE_WITH_TIMEOUT(storedCounter(), row.after, 5000);
                else
                    QCOMPARE(storedCounter(), row.after);
                QCOMPARE(hotpCounter(*p->local->tokenSecret).value_or(0), row.after);
            }
        };

        table({{"no login runs", u(6), false, 5}});
        login(totp);
        table({{"another profile's login, a TOTP token", u(6), false, 5}});
        logout(totp);
        if (QTest::currentTestFailed())
            return;

        login(p);
        table({
            {"backwards", u(4), false, 5},
            {"the stored one again", u(5), false, 5},
            {"2^64-1", u(max), false, 5},
            {"a huge step", u(1000005), false, 5},
            {"beyond a login's steps", u(5 + AppState::tokenStepsPerLogin + 1), false, 5},
            {"a text", QStringLiteral("6"), false, 5},
            {"a negative number", QVariant::fromValue<qlonglong>(-1), false, 5},
            {"the next one", u(6), true, 6},
            {"the same again", u(6), false, 6},
            {"a report lost on the way", u(8), true, 8},
            {"past the login's last step", u(9), false, 8},
        });
        logout(p);
        if (QTest::currentTestFailed())
            return;
        table({{"after the login", u(8 + 1), false, 8}});
    }

    // The secrets were stored and used: they are in neither the store file nor the log.
    void secretsStayOutOfFilesAndLog()
    {
        QFile store(m_storePath);
        QVERIFY(store.open(QIODevice::ReadOnly));
        const QByteArray storeBytes = store.readAll();
        const std::string log = e2e::readFile(m_logPath);
        QVERIFY(!log.empty());
        QVERIFY(log.find("The one-time password comes from the profile's HOTP token") != std::string::npos);
        QVERIFY(log.find("The one-time password comes from the profile's TOTP token") != std::string::npos);
        for (const std::string &secret : {e2e::env("LAB_TOKEN_TOTP_BASE32"), e2e::env("LAB_TOKEN_HOTP_BASE32"),
                                          std::string("JBSWY3DPEHPK3PXP")}) {
            QVERIFY(!secret.empty());
            // Also the lower case and the grouped forms the profile held.
            const std::string lower = QString::fromStdString(secret).toLower().toStdString();
            for (const std::string &form : {secret, lower, secret.substr(8), lower.substr(8)}) {
                QVERIFY2(!storeBytes.contains(QByteArray::fromStdString(form)), form.c_str());
                QVERIFY2(log.find(form) == std::string::npos, form.c_str());
            }
        }
        QVERIFY(!storeBytes.contains("otpauth"));
        QVERIFY(log.find("otpauth") == std::string::npos);
    }
};

TESSAWAY_GUILESS_TEST_MAIN(TestAppTokenE2E)
#include "tst_app_token_e2e.moc"
