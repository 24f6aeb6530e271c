// The tunnel's DNS servers and search domains. Where systemd-resolved runs, on the tunnel's
// link through resolvectl (taken back with "resolvectl revert"). Elsewhere through resolvconf
// when it is installed (a record "<device>.corlith"), else by replacing /etc/resolv.conf, whose
// previous state is kept beside it in /etc/resolv.conf.corlith-backup and put back when the
// connection ends. A backup that a connection could not put back (its process was killed) is
// put back by the next initLogger or vpnConnect, once no live process holds the tunnel claim
// (claim.h).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tessaway::corlith {

// Runs a system tool (looked up on PATH unless `args[0]` is a path) with `input` on its
// standard input, and waits for it. Its exit status, or -1 when it could not run or did not exit.
int runTool(std::vector<std::string> args, const std::string &input = {});

// The gateway's domain text as names (separated by spaces, commas or semicolons).
std::vector<std::string> splitDomains(const std::string &text);

class SystemDns {
public:
    // `resolvectl`: the resolvectl to run, as if systemd-resolved ran (tests); by default it is
    // looked up when systemd-resolved runs.
    explicit SystemDns(std::string resolvectl = {}) : m_resolvectl(std::move(resolvectl)) {}
    ~SystemDns() { restore(); }
    SystemDns(const SystemDns &) = delete;
    SystemDns &operator=(const SystemDns &) = delete;

    // Hands `servers` (addresses, the first three; anything else is ignored) and `domains`
    // (host-name characters, not starting with '-'; others are ignored) to the system for
    // `device`. `fullTunnel`: the tunnel takes all traffic, so all lookups go through it (under
    // systemd-resolved; resolv.conf names the tunnel's servers alone anyway). Returns what the
    // status report says about DNS.
    std::string apply(const std::string &device, const std::vector<std::string> &servers,
                      const std::vector<std::string> &domains, bool fullTunnel = false);
    // Takes back what apply() did (also done by the destructor).
    void restore();

    // Puts back a resolv.conf that an engine left changed (its process ended without restoring
    // it); does nothing while a live process, this one included, holds the tunnel claim.
    static void restoreLeftover();

private:
    std::string applyResolved(const std::string &device, const std::vector<std::string> &servers,
                              const std::vector<std::string> &domains, bool fullTunnel, const std::string &listed);
    enum class Kind { None, Resolved, Resolvconf, File } m_kind = Kind::None;
    std::string m_record; // resolvconf's record; the device under systemd-resolved
    std::string m_resolvectl;
};

} // namespace tessaway::corlith
