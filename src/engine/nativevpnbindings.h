#pragma once

#include "profiles/error.h"
#include "profiles/profile.h"

#include <QString>

#include <functional>
#include <string>
#include <string_view>

namespace tessaway {

// The engine library's file name ("libcorlith.so" here, "libcorlith.dll" on Windows); see
// NativeVpnBindings::openLibrary for where it is looked for.
const char *engineLibraryFileName();

// True when `bytes` is well-formed UTF-8: no overlong forms, no surrogates, nothing above
// U+10FFFF, no stray or missing continuation bytes.
bool isStrictUtf8(std::string_view bytes);

// Copies `utf8` into a fresh NUL-terminated buffer from the C heap (CoTaskMemAlloc on
// Windows). The buffer is handed to the engine and never released by the application: the
// engine may keep it for as long as the connection lasts. Throws Error when allocation fails.
char *handOverText(std::string_view utf8);

// The connect request as compact JSON, members in insertion order, UTF-8 unescaped, in a
// buffer from handOverText.
char *handOverRequest(const Json &request);

// What readEngineText throws: the engine gave back no text, or one that is not UTF-8.
class UnreadableEngineText : public Error
{
public:
    using Error::Error;
};

// Reads a text the engine returned from `entryPoint`: fails on null, counts up to the first
// zero byte and decodes strictly as UTF-8 (malformed input is an Error, never replaced).
QString readEngineText(const char *text, const char *entryPoint);

// The engine's four entry points, bound to one opened library handle. Each entry point is
// looked up on its first call and the address and wrapper are kept for the object's life.
// Not thread-safe: one object per thread (the UI thread's, and one per connect worker).
class NativeVpnBindings
{
public:
    // Looks up an exported function by name; null when the library has none.
    using SymbolLookup = std::function<void *(const char *name)>;

    // Bound to an already opened handle, which it never closes.
    explicit NativeVpnBindings(void *libraryHandle);
    // Bound to any lookup; `libraryName` names the library in error messages.
    NativeVpnBindings(SymbolLookup lookup, QString libraryName);

    // Opens the engine library, never from the current directory: first libcorlith.so in the
    // application's own library folder (applayout::libraryFolder()) by absolute path, then the absolute folders of
    // the loader's search list (LD_LIBRARY_PATH, run path, system folders), each by absolute
    // path; by bare name (adding the loader's cache) only when no entry of that list is empty or
    // relative. Each call gives a handle of the caller's own; none is ever closed.
    // Throws Error naming the library, the loader's reason and where it is looked for.
    static void *openLibrary();

    // Each throws Error when the entry point is missing, naming it and the library.
    void initLogger();
    // Hands `request` over (handOverRequest), calls vpnConnect and reads its closing message.
    // Blocks for as long as the connection lasts.
    QString vpnConnect(const Json &request);
    // Calls vpnConnect with a buffer already handed over.
    QString vpnConnect(const char *request);
    void vpnDisconnect();
    // The engine's status report, read strictly.
    QString vpnStatus();

private:
    template<typename Signature>
    struct Slot
    {
        void *address = nullptr;
        std::function<Signature> call;
    };

    template<typename Signature>
    std::function<Signature> &resolve(Slot<Signature> &slot, const char *name);

    SymbolLookup m_lookup;
    QString m_libraryName;
    Slot<void()> m_initLogger;
    Slot<const char *(const char *)> m_vpnConnect;
    Slot<void()> m_vpnDisconnect;
    Slot<const char *()> m_vpnStatus;
};

} // namespace tessaway
