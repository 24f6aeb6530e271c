#include "tunnelfilter.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <endian.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/if_tun.h>
#include <linux/seccomp.h>
#include <map>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace tessaway::corlith {

namespace {

#if defined(__x86_64__) && defined(__ILP32__)
#error "the tunnel process's filter is not written for the x32 ABI"
#elif defined(__x86_64__)
constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#elif defined(__i386__)
constexpr uint32_t kArch = AUDIT_ARCH_I386;
#elif defined(__arm__)
constexpr uint32_t kArch = AUDIT_ARCH_ARM;
#elif defined(__riscv) && __riscv_xlen == 64
constexpr uint32_t kArch = AUDIT_ARCH_RISCV64;
#elif defined(__powerpc64__) && __BYTE_ORDER == __LITTLE_ENDIAN
constexpr uint32_t kArch = AUDIT_ARCH_PPC64LE;
#elif defined(__s390x__)
constexpr uint32_t kArch = AUDIT_ARCH_S390X;
#else
#error "the tunnel process's filter does not know this architecture"
#endif

// The kernel takes an ioctl's request as a 32-bit number: only its low half counts.
constexpr uint32_t kRequest = offsetof(seccomp_data, args[1]) + (__BYTE_ORDER == __BIG_ENDIAN ? 4 : 0);

// The socket calls (type 0x89) that only read: the socket's owner and time stamps, and an
// interface's name, list, flags, addresses, metric, MTU, hardware address, index, count, queue
// length and map. Every other call of the type changes something.
constexpr uint8_t kSocketReads[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x10, 0x12, 0x13, 0x15, 0x17,
                                    0x19, 0x1b, 0x1d, 0x21, 0x27, 0x33, 0x38, 0x42, 0x70};

// A classic BPF program with jumps to named places, resolved once it is complete.
class Program {
public:
    void load(uint32_t offset) { add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); }
    void mask(uint32_t bits) { add(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, bits)); }
    void jumpIf(uint16_t test, uint32_t value, const char *yes, const char *no)
    {
        add(BPF_JUMP(BPF_JMP | test | BPF_K, value, 0, 0), yes, no);
    }
    void ret(uint32_t action) { add(BPF_STMT(BPF_RET | BPF_K, action)); }
    void place(const char *name) { m_places[name] = m_code.size(); }

    // The program, or empty when a jump is too long or goes nowhere.
    std::vector<sock_filter> resolve() const
    {
        std::vector<sock_filter> code = m_code;
        for (size_t i = 0; i < code.size(); ++i) {
            for (const auto &[target, field] : {std::pair{m_yes[i], &sock_filter::jt}, std::pair{m_no[i], &sock_filter::jf}}) {
                if (!target)
                    continue;
                const auto it = m_places.find(target);
                if (it == m_places.end() || it->second <= i || it->second - i - 1 > 255)
                    return {};
                code[i].*field = uint8_t(it->second - i - 1);
            }
        }
        return code;
    }

private:
    void add(sock_filter f, const char *yes = nullptr, const char *no = nullptr)
    {
        m_code.push_back(f);
        m_yes.push_back(yes);
        m_no.push_back(no);
    }
    std::vector<sock_filter> m_code;
    std::vector<const char *> m_yes, m_no; // nullptr: the next instruction
    std::map<std::string, size_t> m_places;
};

std::vector<sock_filter> tunnelFilter()
{
    Program p;
    p.load(offsetof(seccomp_data, arch));
    p.jumpIf(BPF_JEQ, kArch, nullptr, "kill");
    p.load(offsetof(seccomp_data, nr));
#if defined(__x86_64__)
    p.jumpIf(BPF_JGE, 0x40000000u, "kill", nullptr); // __X32_SYSCALL_BIT
#endif
    p.jumpIf(BPF_JEQ, uint32_t(__NR_ioctl), nullptr, "allow");
    p.load(kRequest);
    p.jumpIf(BPF_JEQ, uint32_t(TUNGETIFF), "allow", nullptr);
    p.jumpIf(BPF_JEQ, uint32_t(TUNGETFEATURES), "allow", nullptr);
    p.mask(0xff00); // the request's type, whatever its direction and size
    p.jumpIf(BPF_JEQ, 0x5400, "tun", nullptr);     // 'T': the terminal's calls, then tun's from 200
    p.jumpIf(BPF_JEQ, 0x8b00, "refuse", nullptr);  // wireless devices
    p.jumpIf(BPF_JEQ, 0x8900, "socket", "allow");  // sockets, interfaces, routes, ARP, bridges

    p.place("tun");
    p.load(kRequest);
    p.mask(0xff);
    p.jumpIf(BPF_JGE, 200, "refuse", "allow");

    p.place("socket");
    p.load(kRequest);
    p.mask(0xff);
    for (const uint8_t nr : kSocketReads)
        p.jumpIf(BPF_JEQ, nr, "allow", nullptr);

    p.place("refuse");
    p.ret(SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA));
    p.place("allow");
    p.ret(SECCOMP_RET_ALLOW);
    p.place("kill");
    p.ret(SECCOMP_RET_KILL_PROCESS);
    return p.resolve();
}

} // namespace

bool installTunnelFilter(std::string &why)
{
    std::vector<sock_filter> code = tunnelFilter();
    if (code.empty()) {
        why = "the filter does not assemble";
        return false;
    }
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        why = std::string("no_new_privs: ") + std::strerror(errno);
        return false;
    }
    sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
    // On every thread at once; a kernel without seccomp(2) has the older way (no thread runs yet
    // when this is called, so that it covers the whole process too).
    long rc = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program);
    if (rc != 0 && errno == ENOSYS)
        rc = prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0);
    if (rc != 0) {
        why = rc > 0 ? "thread " + std::to_string(rc) + " cannot take it" : std::string(std::strerror(errno));
        return false;
    }
    return true;
}

} // namespace tessaway::corlith
