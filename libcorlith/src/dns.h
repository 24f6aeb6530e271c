// The tunnel's DNS servers and search domains where systemd-resolved does not run: through
// resolvconf when it is installed (a record "<device>.corlith"), else by replacing
// /etc/resolv.conf, whose previous state is kept beside it in /etc/resolv.conf.corlith-backup
// and put back when the connection ends. A backup that a connection could not put back (its
// process was killed) is put back by the next initLogger or vpnConnect.
#pragma once

#include <string>
#include <vector>

namespace tessaway::corlith {

// Runs a system tool (looked up on PATH unless `args[0]` is a path) with `input` on its
// standard input, and waits for it. Its exit status, or -1 when it could not run or did not exit.
int runTool(std::vector<std::string> args, const std::string &input = {});

class SystemDns {
public:
    SystemDns() = default;
    ~SystemDns() { restore(); }
    SystemDns(const SystemDns &) = delete;
    SystemDns &operator=(const SystemDns &) = delete;

    // Hands `servers` (addresses; anything else is ignored) and `domains` to the system for
    // `device`. Returns what the status report says about DNS.
    std::string apply(const std::string &device, const std::vector<std::string> &servers,
                      const std::vector<std::string> &domains);
    // Takes back what apply() did (also done by the destructor).
    void restore();

    // Puts back a resolv.conf that an engine left changed (its process ended without restoring
    // it); does nothing while a connection of this process holds it.
    static void restoreLeftover();

private:
    enum class Kind { None, Resolvconf, File } m_kind = Kind::None;
    std::string m_record; // resolvconf's record
};

} // namespace tessaway::corlith
