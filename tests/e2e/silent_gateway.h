// A "gateway" on 127.0.0.1 that never gets a login anywhere, for the application's tests: it
// takes every connection and then, as its mode says, never answers after the TLS handshake,
// answers one byte a second, or never even completes the handshake. A login against it stays
// where it is for as long as anyone waits. It says when a client came and whether the client
// still holds the connection it is serving.
#pragma once

#include "tls_server.h"

#include <chrono>
#include <condition_variable>
#include <poll.h>

namespace tessaway::e2e {

class SilentGateway : public ScriptedGateway {
public:
    enum class Mode { AfterTls, Drip, DuringTls };

    explicit SilentGateway(Mode mode = Mode::AfterTls) : ScriptedGateway("silent gateway")
    {
        m_thread = std::thread([this, mode] {
            if (mode == Mode::DuringTls)
                serveWithoutHandshake();
            else
                serveConnections(true, [this, mode](SSL *ssl) { talk(ssl, mode); });
        });
    }
    ~SilentGateway() { stop(); }

    // Waits until a client has sent something (after the handshake; in DuringTls, its first
    // handshake message), since the last call.
    bool waitForRequest(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, timeout, [this] { return m_requests > m_seen; }))
            return false;
        m_seen = m_requests;
        return true;
    }
    // Waits until the client has closed the connection being served.
    bool waitForHangUp(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [this] { return !m_open; });
    }

private:
    void heard(bool open)
    {
        std::lock_guard lock(m_mutex);
        m_open = open;
        if (open)
            ++m_requests;
        m_changed.notify_all();
    }

    void talk(SSL *ssl, Mode mode)
    {
        char buf[4096];
        if (SSL_read(ssl, buf, sizeof buf) <= 0)
            return;
        heard(true);
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n";
        for (size_t i = 0; mode == Mode::Drip; i = (i + 1) % answer.size()) {
            if (SSL_write(ssl, &answer[i], 1) <= 0)
                break;
            // A second between bytes, or less when the client hangs up.
            pollfd p{SSL_get_fd(ssl), POLLIN, 0};
            if (poll(&p, 1, 1000) > 0 && SSL_read(ssl, buf, sizeof buf) <= 0)
                break;
        }
        while (mode != Mode::Drip && SSL_read(ssl, buf, sizeof buf) > 0) {
        }
        heard(false);
    }

    // Takes connections and reads what comes without a word back, so the client's TLS
    // handshake never ends.
    void serveWithoutHandshake()
    {
        for (;;) {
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
            char buf[4096];
            if (read(conn, buf, sizeof buf) > 0) {
                heard(true);
                while (read(conn, buf, sizeof buf) > 0) {
                }
                heard(false);
            }
            std::lock_guard lock(m_mutex);
            close(conn);
            m_conn = -1;
        }
    }

    std::condition_variable m_changed;
    int m_requests = 0, m_seen = 0;
    bool m_open = false;
};

} // namespace tessaway::e2e
