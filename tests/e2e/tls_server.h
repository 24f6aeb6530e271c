// A TLS listener on 127.0.0.1 with the lab gateway's certificate, for gateways a test scripts
// itself (one that never answers, one that sends what ocserv would not).
#pragma once

#include "engine_client.h"

#include <openssl/ssl.h>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace tessaway::e2e {

struct TlsListener {
    SSL_CTX *ctx = nullptr;
    int fd = -1;
    int port = 0;
};

// Throws std::runtime_error, naming `who`, when the certificate or the socket cannot be had.
inline TlsListener listenTlsOnLoopback(const std::string &who)
{
    TlsListener l;
    l.ctx = SSL_CTX_new(TLS_server_method());
    const std::string dir = env("LAB_DIR");
    if (!l.ctx || SSL_CTX_use_certificate_file(l.ctx, (dir + "/server.pem").c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(l.ctx, (dir + "/server-key.pem").c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error(who + ": no certificate");
    l.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    socklen_t len = sizeof sa;
    if (bind(l.fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || ::listen(l.fd, 4) != 0 ||
        getsockname(l.fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0)
        throw std::runtime_error(who + ": cannot listen");
    l.port = ntohs(sa.sin_port);
    return l;
}

// The plumbing of a gateway a test scripts: its listener, the thread that serves it and the one
// connection being served. A subclass starts its serving thread in its constructor and calls
// stop() first thing in its destructor, since that thread may use the subclass's members.
class ScriptedGateway {
public:
    int port() const { return m_port; }

protected:
    explicit ScriptedGateway(const std::string &who)
    {
        // A client that hangs up while the gateway still writes (a TLS alert or session ticket
        // inside SSL_read) must give the gateway EPIPE, not end the whole test process.
        std::signal(SIGPIPE, SIG_IGN);
        const TlsListener listener = listenTlsOnLoopback(who);
        m_ctx = listener.ctx;
        m_listener = listener.fd;
        m_port = listener.port;
    }
    ~ScriptedGateway()
    {
        stop();
        close(m_listener);
        SSL_CTX_free(m_ctx);
    }
    // Serves connections on the serving thread: accepts one (or, with `repeat`, one after
    // another until stop()), completes its TLS handshake and hands it to `talk`, then closes
    // it. Returns when accepting fails, which stop() brings about.
    template<typename Talk>
    void serveConnections(bool repeat, Talk talk)
    {
        do {
            // A signal for the process (a child the application started has ended) may
            // interrupt the wait: that is no reason to stop serving.
            int conn;
            do
                conn = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            while (conn < 0 && errno == EINTR);
            if (conn < 0)
                return;
            {
                std::lock_guard lock(m_mutex);
                if (m_stop) {
                    close(conn);
                    return;
                }
                m_conn = conn;
            }
            SSL *ssl = SSL_new(m_ctx);
            SSL_set_fd(ssl, conn);
            if (SSL_accept(ssl) == 1)
                talk(ssl);
            SSL_free(ssl);
            std::lock_guard lock(m_mutex);
            close(conn);
            m_conn = -1;
        } while (repeat);
    }

    // Ends the connection being served, stops accepting and joins the serving thread.
    void stop()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
            if (m_conn >= 0)
                shutdown(m_conn, SHUT_RDWR);
        }
        shutdown(m_listener, SHUT_RDWR);
        if (m_thread.joinable())
            m_thread.join();
    }

    SSL_CTX *m_ctx = nullptr;
    int m_listener = -1, m_port = 0;
    std::thread m_thread;
    std::mutex m_mutex;
    int m_conn = -1;     // the connection being served, -1 for none
    bool m_stop = false; // set by stop()
};

} // namespace tessaway::e2e
