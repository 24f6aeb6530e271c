// Single sign-on through the application, against the real engine: a gateway of our own answers
// the AnyConnect login with a sign-on in the user's browser (aggregate-auth with the sso-v2
// members, external browser mode), an identity provider of our own signs the user in, and the
// test's own xdg-open (first on PATH) plays the browser. What libopenconnect 5.8 does there, as
// observed: it sends its STRAP key (X-AnyConnect-STRAP-DH-Pubkey) with the first request,
// listens on localhost:29786, hands the sso-v2-login address to the application, takes the
// gateway's token from the browser's GET /api/sso/<token> (base64, percent-encoded, encrypted
// to that key: ECDH P-256, HKDF-SHA256 "AC_ECIES", AES-256-GCM with a 12-byte tag), and posts
// it back as <sso-token>. The gateway checks that the tunnel request carries the cookie it gave
// for that token. Port 29786 is fixed: the test runs under the lab's lock.
#include "engine_client.h"
#include "lab_mounts.h"
#include "tls_server.h"

#include "app/appstate.h"
#include "engine/vpnservice.h"
#include "profiles/keyprovider.h"
#include "profiles/profilestore.h"
#include "profiles/securestore.h"
#include "support/await.h"

#include <QtTest>

#include "../support/toolskip.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <csignal>
#include <map>
#include <memory>

namespace e2e = tessaway::e2e;
using namespace tessaway;
using testsupport::await;

namespace {

struct Request {
    std::string line;
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;
};

// One HTTP request; nullopt when the connection ended.
std::optional<Request> readRequest(SSL *ssl)
{
    std::string data;
    char buf[4096];
    size_t end;
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0)
            return std::nullopt;
        data.append(buf, size_t(n));
    }
    Request r;
    std::istringstream head(data.substr(0, end));
    std::getline(head, r.line);
    if (!r.line.empty() && r.line.back() == '\r')
        r.line.pop_back();
    for (std::string h; std::getline(head, h);) {
        const size_t colon = h.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = h.substr(0, colon);
        for (auto &c : name)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        std::string value = h.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        while (!value.empty() && (value.back() == '\r' || value.back() == ' '))
            value.pop_back();
        r.headers[name] = value;
    }
    const size_t length = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
    while (data.size() < end + 4 + length) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0)
            return std::nullopt;
        data.append(buf, size_t(n));
    }
    r.body = data.substr(end + 4, length);
    return r;
}

bool send(SSL *ssl, const std::string &text)
{
    return SSL_write(ssl, text.data(), int(text.size())) == int(text.size());
}

std::string response(const std::string &status, const std::string &headers, const std::string &body)
{
    return "HTTP/1.1 " + status + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string randomAlnum(size_t n)
{
    static const char set[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[64];
    RAND_bytes(bytes, int(n));
    std::string out;
    for (size_t i = 0; i < n; ++i)
        out += set[bytes[i] % (sizeof set - 1)];
    return out;
}

std::string between(const std::string &text, const std::string &from, const std::string &to)
{
    const size_t a = text.find(from);
    if (a == std::string::npos)
        return "";
    const size_t b = text.find(to, a + from.size());
    return b == std::string::npos ? "" : text.substr(a + from.size(), b - a - from.size());
}

std::string base64(const std::string &bytes)
{
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                  reinterpret_cast<const unsigned char *>(bytes.data()), int(bytes.size()));
    out.resize(size_t(n));
    return out;
}

std::string unbase64(const std::string &text)
{
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                  reinterpret_cast<const unsigned char *>(text.data()), int(text.size()));
    if (n < 0)
        return "";
    size_t len = size_t(n);
    if (!text.empty() && text.back() == '=')
        --len;
    if (text.size() > 1 && text[text.size() - 2] == '=')
        --len;
    out.resize(len);
    return out;
}

std::string percentEncoded(const std::string &text)
{
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c)) {
            out += char(c);
        } else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

// The gateway's token for the client that sent `strapKey` (base64 DER): the blob the client's
// GET /api/sso/ carries. Empty when the key is not usable.
std::string encryptedToken(const std::string &strapKey, const std::string &token)
{
    const std::string der = unbase64(strapKey);
    const auto *p = reinterpret_cast<const unsigned char *>(der.data());
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> peer(d2i_PUBKEY(nullptr, &p, long(der.size())), EVP_PKEY_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> mine(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
    if (!peer || !mine)
        return "";
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> dh(EVP_PKEY_CTX_new(mine.get(), nullptr), EVP_PKEY_CTX_free);
    unsigned char secret[64];
    size_t secretLen = sizeof secret;
    if (EVP_PKEY_derive_init(dh.get()) != 1 || EVP_PKEY_derive_set_peer(dh.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(dh.get(), secret, &secretLen) != 1)
        return "";
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> kdf(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr), EVP_PKEY_CTX_free);
    unsigned char key[32];
    size_t keyLen = sizeof key;
    if (EVP_PKEY_derive_init(kdf.get()) != 1 || EVP_PKEY_CTX_set_hkdf_md(kdf.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_CTX_set1_hkdf_key(kdf.get(), secret, int(secretLen)) != 1 ||
        EVP_PKEY_CTX_add1_hkdf_info(kdf.get(), reinterpret_cast<const unsigned char *>("AC_ECIES"), 8) != 1 ||
        EVP_PKEY_derive(kdf.get(), key, &keyLen) != 1)
        return "";
    unsigned char iv[12];
    RAND_bytes(iv, sizeof iv);
    std::string cipher(token.size(), '\0');
    unsigned char tag[16];
    int len = 0;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> gcm(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (EVP_EncryptInit_ex(gcm.get(), EVP_aes_256_gcm(), nullptr, key, iv) != 1 ||
        EVP_EncryptUpdate(gcm.get(), reinterpret_cast<unsigned char *>(cipher.data()), &len,
                          reinterpret_cast<const unsigned char *>(token.data()), int(token.size())) != 1 ||
        EVP_EncryptFinal_ex(gcm.get(), nullptr, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(gcm.get(), EVP_CTRL_GCM_GET_TAG, sizeof tag, tag) != 1)
        return "";
    unsigned char *pubDer = nullptr;
    const int pubLen = i2d_PUBKEY(mine.get(), &pubDer);
    if (pubLen <= 0)
        return "";
    const std::string pub(reinterpret_cast<char *>(pubDer), size_t(pubLen));
    OPENSSL_free(pubDer);
    const auto field = [](int type, const std::string &value) {
        return std::string{char(type >> 8), char(type & 0xff), char(value.size() >> 8), char(value.size() & 0xff)} + value;
    };
    const std::string blob = std::string{0, 1} + field(1, pub) + field(2, std::string(reinterpret_cast<char *>(tag), 12)) +
                             field(3, cipher) + field(4, std::string(reinterpret_cast<char *>(iv), sizeof iv));
    return base64(blob);
}

// The identity provider: GET /login signs the user in and sends the browser back to the
// gateway's assertion address with the assertion; a user it refuses gets the assertion "denied".
class IdentityProvider : public e2e::ScriptedGateway {
public:
    IdentityProvider() : ScriptedGateway("identity provider")
    {
        m_thread = std::thread([this] { serve(); });
    }
    ~IdentityProvider() { stop(); }

    std::atomic<int> gatewayPort{0};
    std::atomic<bool> refuse{false};
    std::string assertion() const
    {
        std::lock_guard lock(m_lock);
        return m_assertion;
    }

private:
    void serve()
    {
        serveConnections(true, [this](SSL *ssl) {
            const auto r = readRequest(ssl);
            if (!r)
                return;
            if (r->line.rfind("GET /login", 0) != 0) {
                send(ssl, response("404 Not Found", "Connection: close\r\n", ""));
                return;
            }
            std::string assertion = "denied";
            if (!refuse) {
                std::lock_guard lock(m_lock);
                m_assertion = assertion = randomAlnum(24);
            }
            send(ssl, response("302 Found",
                               "Location: https://127.0.0.1:" + std::to_string(gatewayPort) +
                                   "/+CSCOE+/saml/sp/acs?assertion=" + assertion + "\r\nConnection: close\r\n",
                               ""));
            SSL_shutdown(ssl);
        });
    }
    mutable std::mutex m_lock;
    std::string m_assertion;
};

// The gateway: asks for a sign-on at `loginPage`, turns the identity provider's assertion into
// the client's token, the token into a session cookie, and opens the tunnel for that cookie only.
class SsoGateway : public e2e::ScriptedGateway {
public:
    explicit SsoGateway(const IdentityProvider &idp) : ScriptedGateway("sso gateway"), m_idp(idp)
    {
        m_thread = std::thread([this] { serve(); });
    }
    ~SsoGateway() { stop(); }

    void setLoginPage(const std::string &page)
    {
        std::lock_guard lock(m_lock);
        m_loginPage = page;
    }
    // The session cookie given for the token, and the one the tunnel request carried.
    std::string session() const
    {
        std::lock_guard lock(m_lock);
        return m_session;
    }
    std::string tunnelCookie() const
    {
        std::lock_guard lock(m_lock);
        return m_tunnelCookie;
    }
    int tunnelRequests() const
    {
        std::lock_guard lock(m_lock);
        return m_tunnelRequests;
    }

private:
    // Every answer but the tunnel's closes its connection: the gateway serves one connection at
    // a time, and the browser comes to it while the engine's login waits.
    static constexpr const char *kXml = "Content-Type: text/xml\r\nConnection: close\r\n";

    std::string signOnRequest() const
    {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<config-auth client=\"vpn\" type=\"auth-request\" aggregate-auth-version=\"2\">"
               "<opaque is-for=\"sg\"><tunnel-group>SSO</tunnel-group><auth-method>single-sign-on-v2</auth-method></opaque>"
               "<auth id=\"main\"><title>Login</title><message>Complete the login in your browser.</message>"
               "<sso-v2-login>" + m_loginPage + "</sso-v2-login>"
               "<sso-v2-login-final>https://127.0.0.1:" + std::to_string(port()) + "/+CSCOE+/saml_ac_login.html</sso-v2-login-final>"
               "<sso-v2-token-cookie-name>acSamlv2Token</sso-v2-token-cookie-name>"
               "<sso-v2-error-cookie-name>acSamlv2Error</sso-v2-error-cookie-name>"
               "<sso-v2-browser-mode>external</sso-v2-browser-mode>"
               "<form><input type=\"sso\" name=\"sso-token\"></input></form></auth></config-auth>";
    }

    // Answers one request; false when the connection is to end.
    bool answer(SSL *ssl, Request &r)
    {
        std::unique_lock lock(m_lock);
        if (r.line.rfind("POST ", 0) == 0 && r.body.find("type=\"init\"") != std::string::npos) {
            m_strapKey = r.headers["x-anyconnect-strap-dh-pubkey"];
            send(ssl, response("200 OK", kXml, signOnRequest()));
            return false;
        }
        if (r.line.rfind("GET /+CSCOE+/saml/sp/acs?assertion=", 0) == 0) {
            const std::string assertion = between(r.line, "assertion=", " ");
            const std::string expected = m_idp.assertion();
            m_token = randomAlnum(32);
            m_refused = assertion != expected || expected.empty();
            const std::string blob = encryptedToken(m_strapKey, m_token);
            send(ssl, response("302 Found", "Location: http://localhost:29786/api/sso/" + percentEncoded(blob) +
                                                "\r\nConnection: close\r\n", ""));
            return false;
        }
        if (r.line.rfind("POST ", 0) == 0 && r.body.find("<sso-token>") != std::string::npos) {
            const std::string token = between(r.body, "<sso-token>", "</sso-token>");
            if (m_refused || token.empty() || token != m_token) {
                send(ssl, response("401 Unauthorized", "Connection: close\r\n", ""));
                return false;
            }
            m_session = randomAlnum(40);
            const std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                     "<config-auth client=\"vpn\" type=\"complete\" aggregate-auth-version=\"2\">"
                                     "<session-token>" + m_session + "</session-token>"
                                     "<auth id=\"success\"><banner>Welcome</banner></auth></config-auth>";
            send(ssl, response("200 OK", "Set-Cookie: webvpn=" + m_session + "; Secure\r\n" + kXml, body));
            return false;
        }
        if (r.line.rfind("CONNECT ", 0) == 0) {
            ++m_tunnelRequests;
            m_tunnelCookie = between(r.headers["cookie"] + ";", "webvpn=", ";");
            if (m_session.empty() || m_tunnelCookie != m_session) {
                send(ssl, response("401 Unauthorized", "", ""));
                return false;
            }
            lock.unlock();
            send(ssl, "HTTP/1.1 200 CONNECTED\r\nX-CSTP-Version: 1\r\nX-CSTP-Address: 10.81.0.2\r\n"
                      "X-CSTP-Netmask: 255.255.255.0\r\nX-CSTP-Split-Include: 10.81.0.0/255.255.255.0\r\n"
                      "X-CSTP-MTU: 1300\r\nX-CSTP-DPD: 300\r\nX-CSTP-Keepalive: 300\r\n\r\n");
            char buf[4096];
            while (SSL_read(ssl, buf, sizeof buf) > 0) {
            }
            return false;
        }
        send(ssl, response("404 Not Found", "Connection: close\r\n", ""));
        return false;
    }

    void serve()
    {
        serveConnections(true, [this](SSL *ssl) {
            for (auto r = readRequest(ssl); r && answer(ssl, *r); r = readRequest(ssl)) {
            }
            SSL_shutdown(ssl);
        });
    }

    const IdentityProvider &m_idp;
    mutable std::mutex m_lock;
    std::string m_loginPage, m_strapKey, m_token, m_session, m_tunnelCookie;
    bool m_refused = false;
    int m_tunnelRequests = 0;
};

} // namespace

class TestSsoE2E : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<IdentityProvider> m_idp;
    std::unique_ptr<SsoGateway> m_gateway;
    std::unique_ptr<VpnService> m_service;
    std::unique_ptr<AppState> m_state;
    ProfilePtr m_profile;

    // In the lab's folder, which LAB_KEEP keeps with the engine's log.
    QString browserLog() const { return QString::fromStdString(e2e::env("LAB_DIR") + "/browser.log"); }
    QString readBrowserLog() const
    {
        QFile f(browserLog());
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    QString idpLoginPage() const { return QStringLiteral("https://127.0.0.1:%1/login?client=tessaway").arg(m_idp->port()); }
    QString lastErr() const { return m_profile->lastErr.value_or(QStringLiteral("(none)")); }

    // Turns the switch on and waits until the engine's connection has ended.
    void connectUntilEnded(int timeoutMs)
    {
        await(m_state->connectProfile(m_profile));
        QTRY_VERIFY_WITH_TIMEOUT(!m_service->hasLiveConnection() && !m_profile->connected, timeoutMs);
    }

private slots:
    void initTestCase()
    {
        std::signal(SIGPIPE, SIG_IGN);
        if (e2e::env("LAB_DIR").empty())
            TESSAWAY_SKIP_MISSING("run through lab.sh, which builds the gateway lab");
        // The browser the application opens addresses with: the test's own xdg-open.
        qputenv("PATH", QByteArray(SSO_BROWSER_DIR ":") + qgetenv("PATH"));
        qputenv("TSW_TEST_BROWSER_LOG", browserLog().toUtf8());
        m_idp = std::make_unique<IdentityProvider>();
        m_gateway = std::make_unique<SsoGateway>(*m_idp);
        m_idp->gatewayPort = m_gateway->port();

        const QString storePath = m_dir.filePath(QStringLiteral("settings.store"));
        VpnServiceOptions options;
        options.store = std::make_unique<ProfileStore>(
            std::make_unique<SecureStore>(storePath, platformKeyProvider(storePath)));
        options.installChannel = true;
        m_service = std::make_unique<VpnService>(std::move(options));
        QVERIFY(m_service->channelInstalled());
        m_state = std::make_unique<AppState>(*m_service);
        await(m_state->loadFromStore());
        m_state->setLocked(false);

        Profile p = Profile::create(QStringLiteral("sso"), QStringLiteral("127.0.0.1:%1").arg(m_gateway->port()));
        p.logLevel = QStringLiteral("Debug");
        p.logPath = QString::fromStdString(e2e::env("LAB_DIR") + "/sso.log");
        EndpointConfig local = EndpointConfig::withDefaults();
        // The test's servers on 127.0.0.1 have the lab gateway's certificate, made for its name.
        local.insecureSkipVerify = true;
        p.local = std::make_shared<EndpointConfig>(local);
        m_profile = std::make_shared<Profile>(p);
        await(m_state->addProfile(m_profile));
    }

    void init()
    {
        QFile::remove(browserLog());
        m_idp->refuse = false;
        m_gateway->setLoginPage(idpLoginPage().toStdString());
        qputenv("TSW_TEST_BROWSER", "follow");
        // A case that fails does not leave its login waiting for the next.
        qputenv("CORLITH_BROWSER_LOGIN_BOUND_SECONDS", "25");
    }

    // A case that failed half-way leaves no connection to the next.
    void cleanup()
    {
        LAB_MOUNTS_STILL_OWN();
        if (m_profile->connected || m_service->hasLiveConnection())
            await(m_state->disconnectProfile(m_profile));
        QTRY_VERIFY_WITH_TIMEOUT(!m_service->hasLiveConnection(), 15000);
        m_profile->lastErr.reset();
    }

    // The sign-on in the browser ends in a tunnel opened with the cookie it produced.
    void signOn()
    {
        QSignalSpy waiting(m_state->browserLoginPtr(), &BrowserLogin::changed);
        await(m_state->connectProfile(m_profile));
        QTRY_VERIFY2_WITH_TIMEOUT(m_state->tunnelUp(*m_profile), qPrintable(readBrowserLog() + lastErr()), 30000);
        QCOMPARE(readBrowserLog().section(QLatin1Char('\n'), 0, 0), QStringLiteral("opened 1 ") + idpLoginPage());
        // The identity provider's redirect, the gateway's to libopenconnect, its "Success" page.
        QTRY_VERIFY(readBrowserLog().contains(QStringLiteral("ended 200 http://[::1]:29786/api/sso/")));
        QVERIFY(readBrowserLog().contains(QStringLiteral("redirected 302 https://127.0.0.1:%1/+CSCOE+/saml/sp/acs?assertion=").arg(m_gateway->port())));
        QVERIFY(readBrowserLog().contains(QStringLiteral("redirected 302 http://localhost:29786/api/sso/")));
        QVERIFY(!m_gateway->session().empty());
        QCOMPARE(m_gateway->tunnelCookie(), m_gateway->session());
        QCOMPARE(waiting.count(), 2); // waiting while the browser had the login, then not
        QVERIFY(!m_state->browserLogin().waiting());

        await(m_state->disconnectProfile(m_profile));
        QCOMPARE(m_profile->lastErr, OptText());
        QVERIFY(!m_service->hasLiveConnection());
    }

    // Cancel while the browser has the login: it ends, with the sentence, and no tunnel.
    void cancel()
    {
        qputenv("TSW_TEST_BROWSER", "close");
        const int tunnels = m_gateway->tunnelRequests();
        await(m_state->connectProfile(m_profile));
        QTRY_VERIFY_WITH_TIMEOUT(m_state->browserLogin().waiting(), 15000);
        QTRY_VERIFY(readBrowserLog().startsWith(QStringLiteral("opened 1 ") + idpLoginPage()));
        m_state->browserLogin().cancel();
        QVERIFY(!m_state->browserLogin().waiting());
        QTRY_VERIFY_WITH_TIMEOUT(!m_service->hasLiveConnection() && m_profile->lastErr, 10000);
        QCOMPARE(lastErr(), QString::fromLatin1(AppState::browserLoginCancelled));
        QVERIFY(!m_profile->connected);
        QCOMPARE(m_gateway->tunnelRequests(), tunnels);
    }

    // The identity provider refuses the user: the gateway refuses the sign-on's token.
    void refused()
    {
        m_idp->refuse = true;
        const int tunnels = m_gateway->tunnelRequests();
        connectUntilEnded(30000);
        QVERIFY2(lastErr().startsWith(QStringLiteral("The gateway 127.0.0.1:%1 refused the single sign-on").arg(m_gateway->port())),
                 qPrintable(lastErr()));
        QVERIFY(!m_state->browserLogin().waiting());
        QCOMPARE(m_gateway->tunnelRequests(), tunnels);
    }

    // A login page that is not https is never opened.
    void otherSchemeNeverOpened_data()
    {
        QTest::addColumn<QString>("page");
        QTest::newRow("file") << "file:///etc/passwd";
        QTest::newRow("http") << "http://127.0.0.1/login";
        QTest::newRow("a command") << "sh -c 'touch /tmp/sso-owned'";
    }
    void otherSchemeNeverOpened()
    {
        QFETCH(QString, page);
        m_gateway->setLoginPage(page.toStdString());
        connectUntilEnded(20000);
        QVERIFY2(lastErr().startsWith(QStringLiteral("The login page of 127.0.0.1:%1 was not opened in the browser: "
                                                     "The gateway's login page").arg(m_gateway->port())),
                 qPrintable(lastErr()));
        QCOMPARE(readBrowserLog(), QString());
        QVERIFY(!m_state->browserLogin().waiting());
    }

    // A browser that never comes back (a closed tab): the bound ends the login.
    void bound()
    {
        qputenv("TSW_TEST_BROWSER", "close");
        qputenv("CORLITH_BROWSER_LOGIN_BOUND_SECONDS", "3");
        QElapsedTimer clock;
        clock.start();
        connectUntilEnded(20000);
        QCOMPARE(lastErr(), QStringLiteral("The login in the browser was not finished within 3 seconds."));
        QVERIFY2(clock.elapsed() >= 3000, qPrintable(QString::number(clock.elapsed())));
        QTRY_VERIFY(readBrowserLog().startsWith(QStringLiteral("opened 1 ")));
        QVERIFY(!m_state->browserLogin().waiting());
    }
};

TESSAWAY_GUILESS_TEST_MAIN(TestSsoE2E)
#include "tst_sso_e2e.moc"
