// The system call filter corlith-tunnel puts itself under before it does anything else: the
// process holds the tunnel's device, and a tun descriptor takes its configuration calls from
// whoever holds it, with no capability asked. Under the filter, ioctl() answers EPERM to every
// call that would change a tun device (TUNSETIFF, TUNSETPERSIST, TUNSETOWNER, TUNSETGROUP,
// TUNSETLINK, TUNSETQUEUE, the offload, filter and eBPF calls: every tun call but TUNGETIFF
// and TUNGETFEATURES) and to the socket calls that change interfaces, addresses, routes, ARP,
// bridges or wireless devices (every SIOC* call but the ones that only read an interface).
// Reading and writing packets, poll/epoll, fcntl and the terminal and FIONREAD/FIONBIO calls
// stay as they are. A system call of another architecture than the process's own (or, on
// x86-64, of the x32 ABI) ends the process.
#pragma once

#include <string>

namespace tessaway::corlith {

// Sets no_new_privs and installs the filter on every thread of the process; false, with the
// reason, when that fails.
bool installTunnelFilter(std::string &why);

} // namespace tessaway::corlith
