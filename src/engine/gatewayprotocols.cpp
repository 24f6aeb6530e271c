/*
 * Loads libopenconnect at run time to learn which protocols it offers, and keeps the answer for
 * the life of the process. The list is seeded with AnyConnect, so it is usable even when the
 * library or its functions are missing. Name lookups search the same cached list, so whichever
 * public function is called first pays for the loading.
 */
#include "engine/gatewayprotocols.h"

#include <dlfcn.h>

namespace tessaway {

namespace {

// The few members of libopenconnect's struct oc_vpn_proto that are read (openconnect.h).
struct LibraryProtocol
{
    // Order and types must match the library's struct: its array is indexed by this type's size,
    // so a mismatch would misread the entries.
    const char *name;
    const char *prettyName;
    const char *description;
    unsigned int flags;
};
constexpr unsigned int hiddenProtocol = 1u << 6; // OC_PROTO_HIDDEN

QList<GatewayProtocol> readProtocols()
{
    QList<GatewayProtocol> list{{QStringLiteral("anyconnect"), QStringLiteral("AnyConnect")}};
    void *library = dlopen("libopenconnect.so.5", RTLD_NOW | RTLD_LOCAL);
    if (!library)
        return list;
    using Get = int (*)(LibraryProtocol **);
    using Free = void (*)(LibraryProtocol *);
    const auto get = reinterpret_cast<Get>(dlsym(library, "openconnect_get_supported_protocols"));
    const auto release = reinterpret_cast<Free>(dlsym(library, "openconnect_free_supported_protocols"));
    LibraryProtocol *protocols = nullptr;
    // Nothing is fetched unless it can also be released; a zero or negative count skips the loop.
    const int count = get && release ? get(&protocols) : 0;
    for (int i = 0; i < count && protocols; ++i) {
        const LibraryProtocol &p = protocols[i];
        if (!p.name || (p.flags & hiddenProtocol))
            continue;
        const QString name = QString::fromUtf8(p.name);
        // The library's own "anyconnect" entry only renames the seed, which avoids a duplicate and
        // keeps it first.
        if (name == list.front().name) {
            list.front().prettyName = QString::fromUtf8(p.prettyName ? p.prettyName : p.name);
            continue;
        }
        list.append({name, QString::fromUtf8(p.prettyName ? p.prettyName : p.name)});
    }
    // A non-null array means `get` ran, which required `release` to be found. The names were
    // copied into QStrings before this.
    if (protocols)
        release(protocols);
    // The library stays open: the engine, loaded later in this process, uses it too.
    return list;
}

} // namespace

const QList<GatewayProtocol> &gatewayProtocols()
{
    static const QList<GatewayProtocol> list = readProtocols();
    return list;
}

QString gatewayProtocolPrettyName(const std::optional<QString> &name)
{
    // Unset and "" both mean AnyConnect.
    const QString wanted = name && !name->isEmpty() ? *name : QStringLiteral("anyconnect");
    for (const auto &p : gatewayProtocols())
        if (p.name == wanted)
            return p.prettyName;
    return wanted;
}

} // namespace tessaway
