#include "engine/nativevpnbindings.h"
#include "engine/applayout.h"

#include "profiles/error.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <QStringList>

#ifdef _WIN32
#include <combaseapi.h>
#include <windows.h>
#else
#include <dlfcn.h>
#include <link.h>
#endif

namespace tessaway {

const char *engineLibraryFileName()
{
#ifdef _WIN32
    return "libcorlith.dll";
#else
    return "libcorlith.so";
#endif
}

bool isStrictUtf8(std::string_view bytes)
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const auto *end = p + bytes.size();
    auto isCont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int length;
        unsigned char secondMin = 0x80, secondMax = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0)
                secondMin = 0xA0; // below: overlong
            else if (c == 0xED)
                secondMax = 0x9F; // above: UTF-16 surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0)
                secondMin = 0x90; // below: overlong
            else if (c == 0xF4)
                secondMax = 0x8F; // above: beyond U+10FFFF
        } else {
            return false; // continuation byte, C0/C1 overlong lead, or F5..FF
        }
        if (end - p < length)
            return false;
        if (p[1] < secondMin || p[1] > secondMax)
            return false;
        for (int i = 2; i < length; ++i) {
            if (!isCont(p[i]))
                return false;
        }
        p += length;
    }
    return true;
}

char *handOverText(std::string_view utf8)
{
    const size_t size = utf8.size() + 1;
#ifdef _WIN32
    auto *buffer = static_cast<char *>(CoTaskMemAlloc(size));
#else
    auto *buffer = static_cast<char *>(std::malloc(size));
#endif
    if (!buffer)
        throw Error(QStringLiteral("Could not allocate %1 bytes for the text handed to the VPN "
                                   "engine.")
                        .arg(size));
    std::memcpy(buffer, utf8.data(), utf8.size());
    buffer[utf8.size()] = '\0';
    return buffer;
}

char *handOverRequest(const Json &request)
{
    std::string text;
    try {
        text = request.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::exception &e) {
        throw Error(std::string("The connect request could not be written as UTF-8 JSON: ")
                    + e.what());
    }
    return handOverText(text);
}

QString readEngineText(const char *text, const char *entryPoint)
{
    if (!text)
        throw UnreadableEngineText(QStringLiteral("The VPN engine returned no text from %1.")
                        .arg(QLatin1String(entryPoint)));
    const std::string_view bytes(text, std::strlen(text));
    if (!isStrictUtf8(bytes))
        throw UnreadableEngineText(QStringLiteral("The VPN engine returned a text from %1 that is not valid "
                                   "UTF-8.")
                        .arg(QLatin1String(entryPoint)));
    return QString::fromUtf8(bytes.data(), qsizetype(bytes.size()));
}

// ---- NativeVpnBindings ----

NativeVpnBindings::NativeVpnBindings(void *libraryHandle)
    : NativeVpnBindings(
#ifdef _WIN32
          [libraryHandle](const char *name) -> void * {
              return reinterpret_cast<void *>(
                  GetProcAddress(static_cast<HMODULE>(libraryHandle), name));
          },
#else
          [libraryHandle](const char *name) -> void * { return dlsym(libraryHandle, name); },
#endif
          QString::fromLatin1(engineLibraryFileName()))
{
}

NativeVpnBindings::NativeVpnBindings(SymbolLookup lookup, QString libraryName)
    : m_lookup(std::move(lookup))
    , m_libraryName(std::move(libraryName))
{
}

namespace {

#ifdef _WIN32
QString ownLibraryFolder()
{
    return QStringLiteral("the application's folder");
}
#else
// The application's own library folder (applayout.h): <folder of the executable>/../lib in the
// build tree, <libdir>/tessaway when installed, from /proc/self/exe (the file actually running,
// whatever the current directory or argv[0] say). Empty when the link cannot be read.
std::filesystem::path ownLibraryFolder()
{
    return applayout::libraryFolder();
}

// The folders the loader searches for a bare name from this executable, in its order:
// LD_LIBRARY_PATH, the executable's run path, the system folders (glibc reports an empty entry,
// which means the current directory, as "."). Only absolute ones are kept; the others are
// returned in `skipped`, since they would be resolved against the current directory.
std::vector<std::string> loaderSearchFolders(std::vector<std::string> &skipped)
{
    std::vector<std::string> folders;
    void *self = dlopen(nullptr, RTLD_NOW);
    if (!self)
        return folders;
    Dl_serinfo size;
    if (dlinfo(self, RTLD_DI_SERINFOSIZE, &size) == 0 && size.dls_size >= sizeof(Dl_serinfo)) {
        std::vector<std::max_align_t> storage(size.dls_size / sizeof(std::max_align_t) + 1);
        auto *info = reinterpret_cast<Dl_serinfo *>(storage.data());
        std::memcpy(info, &size, sizeof size);
        if (dlinfo(self, RTLD_DI_SERINFO, info) == 0) {
            for (unsigned i = 0; i < info->dls_cnt; ++i) {
                const char *folder = info->dls_serpath[i].dls_name;
                (folder && folder[0] == '/' ? folders : skipped).emplace_back(folder ? folder : "");
            }
        }
    }
    dlclose(self);
    return folders;
}

QString loaderError()
{
    const char *text = dlerror();
    return text ? QString::fromLocal8Bit(text) : QStringLiteral("unknown reason");
}
#endif

} // namespace

void *NativeVpnBindings::openLibrary()
{
    const char *name = engineLibraryFileName();
#ifdef _WIN32
    // Application folder and System32 only: the current directory is left out of the search.
    void *handle = LoadLibraryExA(name, nullptr,
                                  LOAD_LIBRARY_SEARCH_APPLICATION_DIR
                                      | LOAD_LIBRARY_SEARCH_SYSTEM32);
    const QString reason = handle ? QString()
                                  : QStringLiteral("error %1").arg(GetLastError());
    const QString ownFolder = ownLibraryFolder();
#else
    // Never the current directory. The loader's search for a bare name takes it in wherever
    // LD_LIBRARY_PATH or a run path has an empty or relative entry ("LD_LIBRARY_PATH=$X:/opt/lib"
    // with X unset is enough), and searches LD_LIBRARY_PATH before the run path. So the engine is
    // opened by absolute path: first from the application's own library folder; then from each
    // absolute folder of the loader's search list; and by bare name (which adds the loader's
    // cache of system libraries) only when that list has no entry resolved against the current
    // directory.
    const std::filesystem::path own = ownLibraryFolder();
    const QString ownFolder = own.empty() ? QStringLiteral("the application's lib folder")
                                          : QString::fromStdString(own.string());
    void *handle = nullptr;
    QString reason;
    std::vector<std::string> skipped;
    std::vector<std::string> folders = loaderSearchFolders(skipped);
    if (!own.empty())
        folders.insert(folders.begin(), own.string());
    bool found = false;
    for (const std::string &folder : folders) {
        const std::string path = (std::filesystem::path(folder) / name).string();
        std::error_code error;
        if (!std::filesystem::exists(path, error))
            continue;
        // The first file found is the one: a broken engine is reported, not passed over for
        // another copy further down the search.
        found = true;
        handle = dlopen(path.c_str(), RTLD_NOW);
        if (!handle)
            reason = loaderError();
        break;
    }
    if (!found) {
        if (skipped.empty()) {
            handle = dlopen(name, RTLD_NOW);
            if (!handle)
                reason = loaderError();
        } else {
            QStringList entries;
            for (const std::string &entry : skipped)
                entries << QStringLiteral("\"%1\"").arg(QString::fromStdString(entry));
            reason = QStringLiteral("%1: cannot open shared object file: not found, and the "
                                    "library search path entries %2 were not searched, as they "
                                    "name the current directory or one relative to it")
                         .arg(QLatin1String(name), entries.join(QStringLiteral(", ")));
        }
    }
#endif
    if (!handle)
        throw Error(QStringLiteral("The VPN engine library %1 could not be opened: %2. It is "
                                   "looked for in %3 and the system library folders.")
                        .arg(QLatin1String(name), reason, ownFolder));
    return handle;
}

template<typename Signature>
std::function<Signature> &NativeVpnBindings::resolve(Slot<Signature> &slot, const char *name)
{
    if (!slot.call) {
        void *address = m_lookup(name);
        if (!address)
            throw Error(QStringLiteral("The VPN engine library %1 has no entry point %2.")
                            .arg(m_libraryName, QLatin1String(name)));
        slot.address = address;
        slot.call = reinterpret_cast<Signature *>(address);
    }
    return slot.call;
}

void NativeVpnBindings::initLogger()
{
    resolve(m_initLogger, "initLogger")();
}

QString NativeVpnBindings::vpnConnect(const Json &request)
{
    // Resolve before handing over so a missing entry point costs no buffer.
    auto &call = resolve(m_vpnConnect, "vpnConnect");
    const char *buffer = handOverRequest(request);
    return readEngineText(call(buffer), "vpnConnect");
}

QString NativeVpnBindings::vpnConnect(const char *request)
{
    return readEngineText(resolve(m_vpnConnect, "vpnConnect")(request), "vpnConnect");
}

void NativeVpnBindings::vpnDisconnect()
{
    resolve(m_vpnDisconnect, "vpnDisconnect")();
}

QString NativeVpnBindings::vpnStatus()
{
    return readEngineText(resolve(m_vpnStatus, "vpnStatus")(), "vpnStatus");
}

} // namespace tessaway
