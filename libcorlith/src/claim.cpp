/*
 * An exclusive flock on a file under /run/corlith decides who holds the claim. tryTake() opens the
 * directory, then the file in it, checks both through their descriptors and keeps the locked one
 * in m_fd until release(). ownerGone() turns one such try into a yes or no.
 */
#include "claim.h"

#include "log.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessaway::corlith {

namespace {

constexpr const char *kDir = "/run/corlith";
constexpr const char *kLock = "/run/corlith/tunnel.lock";

// /run/corlith, created 0700 if missing; refused unless it is a directory of this user.
int openDir()
{
    if (mkdir(kDir, 0700) != 0 && errno != EEXIST)
        return -1;
    const int dir = open(kDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0)
        return -1;
    struct stat st{};
    // A directory of this user with mode 0755 is narrowed to 0700; one of another owner fails
    // before fchmod is tried.
    if (fstat(dir, &st) != 0 || st.st_uid != geteuid() || ((st.st_mode & 07777) != 0700 && fchmod(dir, 0700) != 0)) {
        close(dir);
        errno = EPERM;
        return -1;
    }
    return dir;
}

int openLock()
{
    const int dir = openDir();
    if (dir < 0)
        return -1;
    const int fd = openat(dir, "tunnel.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Saved because close() may overwrite errno, which ownerGone() logs as the reason.
    const int err = errno;
    close(dir);
    if (fd < 0) {
        errno = err;
        return -1;
    }
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        ((st.st_mode & 07777) != 0600 && fchmod(fd, 0600) != 0)) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

} // namespace

const char *TunnelClaim::path()
{
    return kLock;
}

TunnelClaim::Result TunnelClaim::tryTake()
{
    // Opening the file again would give a second descriptor that conflicts with this object's own
    // lock, so the result would be HeldElsewhere.
    if (m_fd >= 0)
        return Result::Taken;
    const int fd = openLock();
    if (fd < 0)
        return Result::Unavailable;
    int rc;
    while ((rc = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
        const int err = errno;
        close(fd);
        errno = err;
        return err == EWOULDBLOCK ? Result::HeldElsewhere : Result::Unavailable;
    }
    m_fd = fd;
    return Result::Taken;
}

void TunnelClaim::release()
{
    if (m_fd < 0)
        return;
    flock(m_fd, LOCK_UN);
    close(m_fd);
    m_fd = -1;
}

bool ownerGone(TunnelClaim &probe)
{
    switch (probe.tryTake()) {
    case TunnelClaim::Result::Taken:
        return true;
    case TunnelClaim::Result::HeldElsewhere:
        logf(LogLevel::Debug, "A live tunnel holds %s: its routes and DNS are left alone", TunnelClaim::path());
        return false;
    case TunnelClaim::Result::Unavailable:
        break;
    }
    // With no lock to test, a live owner cannot be ruled out, so the answer is no here too.
    logf(LogLevel::Debug, "%s cannot be opened (%s): nothing is taken back", TunnelClaim::path(), std::strerror(errno));
    return false;
}

} // namespace tessaway::corlith
