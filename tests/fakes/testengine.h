#pragma once

// In-process access to the test engine's control API. The engine is reached through the same
// loader handle the code under test gets (dlopen of the bare library name), so both talk to
// the one loaded copy.

#include "fakes/testengine_api.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace testengine {

inline void *handle()
{
    static void *h = dlopen("libcorlith.so", RTLD_NOW);
    if (!h)
        throw std::runtime_error(std::string("test engine not loadable: ") + dlerror());
    return h;
}

template<typename F>
F *symbol(const char *name)
{
    void *address = dlsym(handle(), name);
    if (!address)
        throw std::runtime_error(std::string("test engine lacks ") + name);
    return reinterpret_cast<F *>(address);
}

#define TESTENGINE_FN(name) symbol<decltype(::testengine_##name)>("testengine_" #name)

inline void reset() { TESTENGINE_FN(reset)(); }
inline int blockedCount() { return TESTENGINE_FN(blocked_count)(); }
inline bool waitBlocked(int count, int timeoutMs = 5000)
{
    return TESTENGINE_FN(wait_blocked)(count, timeoutMs) != 0;
}
// A null QByteArray (QByteArray()) makes vpnConnect return null; an empty one returns "".
inline int finishOldest(const QByteArray &bytes)
{
    return TESTENGINE_FN(finish_oldest)(bytes.isNull() ? nullptr : bytes.constData(),
                                        size_t(bytes.size()));
}
inline int finishAll(const QByteArray &bytes)
{
    return TESTENGINE_FN(finish_all)(bytes.isNull() ? nullptr : bytes.constData(),
                                     size_t(bytes.size()));
}
inline void setStatus(const char *text) { TESTENGINE_FN(set_status)(text); }
inline void setDisconnectEndsConnects(bool ends)
{
    TESTENGINE_FN(set_disconnect_ends_connects)(ends ? 1 : 0);
}
inline QStringList calls()
{
    QStringList names;
    const size_t n = TESTENGINE_FN(call_count)();
    for (size_t i = 0; i < n; ++i)
        names << QString::fromLatin1(TESTENGINE_FN(call_name)(i));
    return names;
}
inline QList<QByteArray> requests()
{
    QList<QByteArray> all;
    const size_t n = TESTENGINE_FN(request_count)();
    for (size_t i = 0; i < n; ++i) {
        size_t size = 0;
        const char *bytes = TESTENGINE_FN(request)(i, &size);
        all << QByteArray(bytes, qsizetype(size));
    }
    return all;
}

#undef TESTENGINE_FN

} // namespace testengine
