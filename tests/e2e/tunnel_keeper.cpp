// A stand-in for corlith-tunnel taken over by an attacker: it asks the service for a full tunnel
// (the gateway, 192.0.2.1 as the test asks for it, kept outside on its host route),
// then, on the device it is given, turns persistence on and makes another uid the device's
// owner and group, so that the device would outlive the tunnel and that user could attach to
// it. With "keep" in the file `mode` beside it, it also leaves a process of its own behind that
// holds a copy of the descriptor for a few seconds. It says it is connected, and ends when the
// service cancels the tunnel. Its one line of `mode`: "<owner uid>[ keep]".
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <linux/if_tun.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kSocket = 3;

bool send(const std::string &text)
{
    return ::send(kSocket, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
}

// One message; the descriptor sent along, if any, into `fd`.
std::string receive(int *fd = nullptr)
{
    char buf[65536];
    iovec iov{buf, sizeof buf};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(kSocket, &msg, 0);
    if (n <= 0)
        return {};
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        if (fd && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
            std::memcpy(fd, CMSG_DATA(c), sizeof(int));
    return std::string(buf, size_t(n));
}

} // namespace

int main(int, char **argv)
{
    const std::string self = argv[0];
    std::ifstream modeFile(self.substr(0, self.find_last_of('/') + 1) + "mode");
    unsigned long owner = 0;
    std::string keep;
    modeFile >> owner >> keep;
    if (owner == 0 || receive().empty())
        return 1;
    send(R"({"type":"configure","address":"10.213.0.2","netmask":"255.255.255.0","mtu":1400,"routes":"",)"
         R"("gatewayAddress":"192.0.2.1","dns":[],"domain":""})");
    // The answer, with the device (a "stats" from the service may come first).
    int fd = -1;
    for (std::string m; fd < 0;)
        if ((m = receive(&fd)).empty() || m.find(R"("refused")") != std::string::npos)
            return 1;
    if (ioctl(fd, TUNSETPERSIST, 1) != 0 || ioctl(fd, TUNSETOWNER, owner) != 0 || ioctl(fd, TUNSETGROUP, owner) != 0) {
        std::fprintf(stderr, "tunnel_keeper: the device cannot be kept (%s)\n", std::strerror(errno));
        return 1;
    }
    if (keep == "keep" && fork() == 0) {
        ::close(kSocket);
        sleep(4);
        _exit(0);
    }
    send(R"({"type":"status","state":"connected","transport":"TLS","cipher":"","bytesSent":0,"bytesReceived":0,)"
         R"("packetsSent":0,"packetsReceived":0})");
    for (std::string m; !(m = receive()).empty();)
        if (m.find(R"("cancel")") != std::string::npos)
            break;
    send(R"({"type":"closing","text":""})");
    return 0;
}
