// Loaded into the real corlith-tunnel (LD_PRELOAD) to try what a process that took it over
// could do with a tun descriptor. Before the program starts, it attaches to the tun device
// named by TSW_PROBE_DEVICE (made beforehand for this uid, so no capability is needed); then,
// where the program first calls libopenconnect (openconnect_init_ssl, which runs after
// corlith-tunnel has put itself under its filter), it tries each call on that descriptor, prints
// one line per call ("<call> ok" or "<call> <errno name>") on standard output and ends.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

int g_fd = -1;
int g_openError = 0;

const char *outcome(long rc)
{
    if (rc >= 0)
        return "ok";
    switch (errno) {
    case EPERM: return "EPERM";
    case EAGAIN: return "EAGAIN";
    case EINVAL: return "EINVAL";
    case EBADFD: return "EBADFD";
    case EBUSY: return "EBUSY";
    default: return strerrorname_np(errno) ? strerrorname_np(errno) : "error";
    }
}

__attribute__((constructor)) void attach()
{
    const char *device = std::getenv("TSW_PROBE_DEVICE");
    if (!device)
        return;
    g_fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, device, IFNAMSIZ - 1);
    if (g_fd < 0 || ioctl(g_fd, TUNSETIFF, &ifr) != 0)
        g_openError = errno;
}

} // namespace

extern "C" int openconnect_init_ssl(void)
{
    if (g_fd < 0 || g_openError) {
        std::printf("attach %s\n", std::strerror(g_openError));
        std::fflush(stdout);
        _exit(1);
    }
    const unsigned long other = 40002;
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, "tswprobe9", IFNAMSIZ - 1);
    const struct {
        const char *name;
        long rc;
    } calls[] = {
        {"TUNSETPERSIST", ioctl(g_fd, TUNSETPERSIST, 1)},
        {"TUNSETOWNER", ioctl(g_fd, TUNSETOWNER, other)},
        {"TUNSETGROUP", ioctl(g_fd, TUNSETGROUP, other)},
        {"TUNSETLINK", ioctl(g_fd, TUNSETLINK, 1)},
        {"TUNSETIFF", ioctl(g_fd, TUNSETIFF, &ifr)},
        {"TUNSETTXFILTER", ioctl(g_fd, TUNSETTXFILTER, nullptr)},
        {"SIOCSIFMTU", ioctl(g_fd, SIOCSIFMTU, &ifr)},
    };
    for (const auto &c : calls)
        std::printf("%s %s\n", c.name, outcome(c.rc));
    // What libopenconnect does with the descriptor still works.
    ifreq got{};
    const long getIff = ioctl(g_fd, TUNGETIFF, &got);
    std::printf("TUNGETIFF %s\n", outcome(getIff));
    const long flags = fcntl(g_fd, F_SETFL, O_NONBLOCK);
    std::printf("fcntl %s\n", outcome(flags));
    char packet[2048];
    const long n = read(g_fd, packet, sizeof packet);
    std::printf("read %s\n", outcome(n));
    std::fflush(stdout);
    _exit(0);
}
