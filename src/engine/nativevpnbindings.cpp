#include "engine/nativevpnbindings.h"

#include "profiles/error.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <combaseapi.h>
#include <windows.h>
#else
#include <dlfcn.h>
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

// The folder the executable's run path ($ORIGIN/../lib) names, for the error message.
QString runPathLibraryFolder()
{
    std::error_code error;
#ifdef _WIN32
    return QStringLiteral("the application's folder");
#else
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return QStringLiteral("the application's lib folder");
    return QString::fromStdString((exe.parent_path().parent_path() / "lib").lexically_normal().string());
#endif
}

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
#else
    // dlopen straight from our own code: the loader then searches with this executable's run
    // path. A bare name (no "/") is never looked up in the current directory.
    void *handle = dlopen(name, RTLD_NOW);
    QString reason;
    if (!handle) {
        const char *text = dlerror();
        reason = text ? QString::fromLocal8Bit(text) : QStringLiteral("unknown reason");
    }
#endif
    if (!handle)
        throw Error(QStringLiteral("The VPN engine library %1 could not be opened: %2. It is "
                                   "looked for in %3 and the system library folders.")
                        .arg(QLatin1String(name), reason, runPathLibraryFolder()));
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
