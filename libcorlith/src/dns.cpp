#include "dns.h"

#include "claim.h"
#include "log.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace tessaway::corlith {

namespace {

constexpr const char *kResolvConf = "/etc/resolv.conf";
constexpr const char *kBackup = "/etc/resolv.conf.corlith-backup";
constexpr const char *kNew = "/etc/resolv.conf.corlith-new";
// Where /etc is read-only but for resolv.conf itself (the service's unit binds it writable,
// through its link when it is one), nothing can be made or renamed beside it: it is rewritten in
// place, and the previous contents are kept in the tunnel lock's folder.
constexpr const char *kRunBackup = "/run/corlith/resolv.conf.backup";
constexpr const char *kMarker = "# Written by Tessaway (libcorlith) for the VPN tunnel";

// One connection of the process holds resolv.conf at a time.
std::mutex g_mutex;
bool g_held = false;

std::string errorText(int err)
{
    char buf[128];
    return strerror_r(err, buf, sizeof buf);
}

std::optional<std::string> readAll(const char *path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return std::nullopt;
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool writeAll(int fd, const std::string &text)
{
    size_t off = 0;
    while (off < text.size()) {
        const ssize_t n = write(fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        off += size_t(n);
    }
    return true;
}

// Writes `path` afresh (mode 0644), synced to disk.
bool writeFile(const char *path, const std::string &text)
{
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return false;
    const bool ok = fchmod(fd, 0644) == 0 && writeAll(fd, text) && fsync(fd) == 0;
    return close(fd) == 0 && ok;
}

bool etcReadOnly()
{
    return access("/etc", W_OK) != 0 && errno == EROFS;
}

// Puts `text` in place of resolv.conf: atomically by renaming a new file over it, or, where
// resolv.conf is a mount point of its own (containers, the service's unit), by rewriting it in
// place.
bool replaceResolvConf(const std::string &text)
{
    const bool inPlace = etcReadOnly();
    if (!inPlace && !writeFile(kNew, text))
        return false;
    if (inPlace) {
        const int fd = open(kResolvConf, O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0)
            return false;
        const bool ok = writeAll(fd, text) && fsync(fd) == 0;
        return close(fd) == 0 && ok;
    }
    if (rename(kNew, kResolvConf) == 0)
        return true;
    const int err = errno;
    unlink(kNew);
    if (err != EBUSY && err != EXDEV)
        return false;
    const int fd = open(kResolvConf, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = writeAll(fd, text) && fsync(fd) == 0;
    return close(fd) == 0 && ok;
}

// Keeps resolv.conf as it is in `backup`: a symbolic link as a link, a file as a copy (and a
// link's file as a copy when it is rewritten in place). The backup appears complete or not at all.
bool makeBackup(const char *backup)
{
    const std::string tmp = std::string(backup) + ".tmp";
    unlink(tmp.c_str());
    struct stat st{};
    if (lstat(kResolvConf, &st) != 0)
        return writeFile(tmp.c_str(), "") && rename(tmp.c_str(), backup) == 0; // none: restored as empty
    if (S_ISLNK(st.st_mode) && backup == kBackup) {
        char target[4096];
        const ssize_t n = readlink(kResolvConf, target, sizeof target - 1);
        if (n <= 0)
            return false;
        target[n] = '\0';
        if (symlink(target, tmp.c_str()) != 0)
            return false;
    } else {
        const auto text = readAll(kResolvConf);
        if (!text || !writeFile(tmp.c_str(), *text))
            return false;
    }
    return rename(tmp.c_str(), backup) == 0;
}

bool exists(const char *path)
{
    struct stat st{};
    return lstat(path, &st) == 0;
}

// The backup an earlier connection left, or none.
const char *leftBackup()
{
    return exists(kBackup) ? kBackup : exists(kRunBackup) ? kRunBackup : nullptr;
}

// Puts the backup back, unless resolv.conf has been rewritten by someone else since (then the
// newer file stays and the backup is dropped).
void putBackupBack(const char *backup, const char *why)
{
    struct stat st{};
    if (!backup || lstat(backup, &st) != 0)
        return;
    const auto current = readAll(kResolvConf);
    if (!current || current->rfind(kMarker, 0) != 0) {
        logf(LogLevel::Warn, "/etc/resolv.conf was changed by someone else while the tunnel had it; left as it is");
        unlink(backup);
        return;
    }
    bool ok = rename(backup, kResolvConf) == 0;
    if (!ok && (errno == EBUSY || errno == EXDEV || errno == EROFS) && !S_ISLNK(st.st_mode)) {
        const auto saved = readAll(backup);
        ok = saved && replaceResolvConf(*saved) && unlink(backup) == 0;
    }
    if (ok)
        logf(LogLevel::Info, "Restored /etc/resolv.conf (%s)", why);
    else
        logf(LogLevel::Warn, "Cannot restore /etc/resolv.conf from %s: %s", backup, errorText(errno).c_str());
}

std::optional<std::string> findTool(const char *name)
{
    for (const char *dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        const std::string path = std::string(dir) + name;
        if (access(path.c_str(), X_OK) == 0)
            return path;
    }
    return std::nullopt;
}


bool isAddress(const std::string &s)
{
    unsigned char buf[16];
    return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// A name made of host-name characters only, which no tool reads as an option.
bool isDomain(const std::string &s)
{
    if (s.empty() || s.size() > 253 || s[0] == '-')
        return false;
    for (unsigned char c : s)
        if (!(std::isalnum(c) || c == '-' || c == '.' || c == '_'))
            return false;
    return true;
}

bool resolvedRunning()
{
    struct stat st{};
    return stat("/run/systemd/resolve/io.systemd.Resolve", &st) == 0;
}

} // namespace

std::vector<std::string> splitDomains(const std::string &text)
{
    std::vector<std::string> domains;
    std::string word;
    for (const char c : text) {
        if (c != ' ' && c != ',' && c != ';' && c != '\t') {
            word += c;
        } else if (!word.empty()) {
            domains.push_back(word);
            word.clear();
        }
    }
    if (!word.empty())
        domains.push_back(word);
    return domains;
}

int runTool(std::vector<std::string> args, const std::string &input)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return -1;
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[0], 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(p[0]);
    if (rc == 0)
        writeAll(p[1], input);
    close(p[1]);
    if (rc != 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string SystemDns::apply(const std::string &device, const std::vector<std::string> &offered,
                             const std::vector<std::string> &offeredDomains, bool fullTunnel)
{
    std::vector<std::string> servers, domains;
    std::string ignored;
    for (const auto &s : offered) {
        if (isAddress(s))
            servers.push_back(s);
        else
            ignored += (ignored.empty() ? "" : ", ") + s;
    }
    for (const auto &d : offeredDomains)
        if (isDomain(d))
            domains.push_back(d);
    if (servers.empty())
        return "not set: the gateway offered no valid DNS server (" + ignored + ")";
    if (servers.size() > 3) // as many as the resolver reads from resolv.conf
        servers.resize(3);
    std::string listed;
    for (size_t i = 0; i < servers.size(); ++i)
        listed += (i ? ", " : "") + servers[i];

    if (!m_resolvectl.empty() || resolvedRunning())
        return applyResolved(device, servers, domains, fullTunnel, listed);

    const char *backup = etcReadOnly() ? kRunBackup : kBackup;
    std::string conf = std::string(kMarker) + " " + device + "; the previous file is " + backup + "\n";
    for (size_t i = 0; i < servers.size(); ++i)
        conf += "nameserver " + servers[i] + "\n";
    if (!domains.empty()) {
        conf += "search";
        for (const auto &d : domains)
            conf += " " + d;
        conf += "\n";
    }

    if (const auto resolvconf = findTool("resolvconf")) {
        m_record = device + ".corlith";
        if (runTool({*resolvconf, "-a", m_record}, conf) == 0) {
            m_kind = Kind::Resolvconf;
            return listed;
        }
        return "not set: resolvconf failed; offered " + listed;
    }

    std::lock_guard lock(g_mutex);
    if (g_held)
        return "not set (another connection holds /etc/resolv.conf); offered " + listed;
    if (const char *left = leftBackup())
        putBackupBack(left, "left by an earlier connection");
    if (!makeBackup(backup)) {
        const std::string why = errorText(errno);
        return "not set: /etc/resolv.conf cannot be backed up (" + why + "); offered " + listed;
    }
    if (!replaceResolvConf(conf)) {
        const std::string why = errorText(errno);
        unlink(backup);
        return "not set: /etc/resolv.conf cannot be written (" + why + "); offered " + listed;
    }
    g_held = true;
    m_kind = Kind::File;
    logf(LogLevel::Info, "DNS servers in /etc/resolv.conf: %s", listed.c_str());
    return listed;
}

// systemd-resolved keeps DNS per link: the tunnel's device gets the servers and domains, and a
// full tunnel also the routing-only domain "~." and the default route, so that resolved sends
// every lookup through the tunnel and none to the other links' servers. The gateway's domains are
// kept as search domains (as in resolv.conf), which resolved also routes through the tunnel; a
// split tunnel routes only those through it. Every text passed was checked above (addresses,
// host names) and comes after "--", so that none can be read as an option.
std::string SystemDns::applyResolved(const std::string &device, const std::vector<std::string> &servers,
                                     const std::vector<std::string> &domains, bool fullTunnel, const std::string &listed)
{
    if (m_resolvectl.empty()) {
        const auto found = findTool("resolvectl");
        if (!found)
            return "not set: systemd-resolved runs but resolvectl is not installed; offered " + listed;
        m_resolvectl = *found;
    }
    std::vector<std::string> dns{m_resolvectl, "--", "dns", device};
    dns.insert(dns.end(), servers.begin(), servers.end());
    std::vector<std::string> routing{m_resolvectl, "--", "domain", device};
    routing.insert(routing.end(), domains.begin(), domains.end());
    if (fullTunnel)
        routing.push_back("~.");
    m_kind = Kind::Resolved;
    m_record = device;
    bool ok = runTool(dns) == 0;
    if (ok && routing.size() > 4)
        ok = runTool(routing) == 0;
    if (ok && fullTunnel)
        ok = runTool({m_resolvectl, "--", "default-route", device, "true"}) == 0;
    if (!ok) {
        restore();
        return "not set: resolvectl failed; offered " + listed;
    }
    logf(LogLevel::Info, "DNS servers for %s in systemd-resolved: %s%s", device.c_str(), listed.c_str(),
         fullTunnel ? " (all lookups)" : "");
    return listed;
}

void SystemDns::restore()
{
    switch (m_kind) {
    case Kind::None:
        return;
    case Kind::Resolved:
        runTool({m_resolvectl, "--", "revert", m_record});
        break;
    case Kind::Resolvconf:
        if (const auto resolvconf = findTool("resolvconf"))
            runTool({*resolvconf, "-d", m_record}, "");
        break;
    case Kind::File: {
        std::lock_guard lock(g_mutex);
        putBackupBack(leftBackup(), "the tunnel ended");
        g_held = false;
        break;
    }
    }
    m_kind = Kind::None;
}

void SystemDns::restoreLeftover()
{
    std::lock_guard lock(g_mutex);
    if (g_held || !leftBackup())
        return;
    TunnelClaim probe; // held while the file is put back, so that no tunnel starts meanwhile
    if (ownerGone(probe))
        putBackupBack(leftBackup(), "left by a connection that did not end");
}

} // namespace tessaway::corlith
