// Which process holds the system's side of a tunnel: the routes it adds outside its device and
// its change to /etc/resolv.conf. The holder keeps an exclusive lock (flock) on
// /run/corlith/tunnel.lock from before its first change until it has taken everything back;
// the kernel drops the lock when the process ends, however it ends. So a change found while the
// lock can be taken was left by a process that is gone, and one found while it cannot belongs
// to a live tunnel (of this process or another) and is left alone.
#pragma once

namespace tessaway::corlith {

class TunnelClaim {
public:
    TunnelClaim() = default;
    ~TunnelClaim() { release(); }
    TunnelClaim(const TunnelClaim &) = delete;
    TunnelClaim &operator=(const TunnelClaim &) = delete;

    enum class Result {
        Taken,         // this object holds the lock now
        HeldElsewhere, // a live process (or another claim of this one) holds it
        Unavailable    // the lock file cannot be opened (no root, no /run): nobody can be told
    };
    // Tries once, without waiting. Locks are per open file, so two claims of one process
    // exclude each other as those of two processes do.
    Result tryTake();
    void release();
    bool held() const { return m_fd >= 0; }

    static const char *path();

private:
    int m_fd = -1;
};

// Whether what a tunnel left on the system may be taken back now: true while the lock is free
// (its owner, if any, is gone), held by `probe` until it is released.
bool ownerGone(TunnelClaim &probe);

} // namespace tessaway::corlith
