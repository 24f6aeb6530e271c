// A TLS listener on 127.0.0.1 with the lab gateway's certificate, for gateways a test scripts
// itself (one that never answers, one that sends what ocserv would not).
#pragma once

#include "engine_client.h"

#include <openssl/ssl.h>

#include <stdexcept>
#include <string>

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

} // namespace tessaway::e2e
