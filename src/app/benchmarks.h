#pragma once
// Marks for bench/ only, written when their environment variables name a file; shared by the
// application (src/app/startup.cpp) and the floor it is measured against (bench/floor), which
// includes this header alone and links nothing of the application.

#include <QByteArray>
#include <QObject>
#include <QQuickWindow>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <memory>

namespace tessaway::bench {

// The monotonic clock's time (ns) now, written to the file named by the environment variable
// `variable` when it is set, for a caller that compares it with the process start.
inline void markTime(const char *variable)
{
    const QByteArray path = qgetenv(variable);
    if (path.isEmpty())
        return;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (FILE *file = std::fopen(path.constData(), "w")) {
        std::fprintf(file, "%lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
        std::fclose(file);
    }
}

// For bench/steps.sh: with TESSAWAY_BENCH_STEPS=<file>, a line "<step> <monotonic ns> <this
// thread's CPU ns>" appended to the file as the start passes `step`.
inline void markStep(const char *step)
{
    static const QByteArray path = qgetenv("TESSAWAY_BENCH_STEPS");
    if (path.isEmpty())
        return;
    timespec now{};
    timespec cpu{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    if (FILE *file = std::fopen(path.constData(), "a")) {
        std::fprintf(file, "%s %lld %lld\n", step, static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec,
                     static_cast<long long>(cpu.tv_sec) * 1000000000LL + cpu.tv_nsec);
        std::fclose(file);
    }
}

// With TESSAWAY_BENCH_FIRST_FRAME=<file>: the time of the window's first frame (and the step
// "first-frame" for TESSAWAY_BENCH_STEPS).
inline void markFirstFrame(QQuickWindow *window)
{
    if (qgetenv("TESSAWAY_BENCH_FIRST_FRAME").isEmpty() && qgetenv("TESSAWAY_BENCH_STEPS").isEmpty())
        return;
    auto done = std::make_shared<std::atomic_bool>(false);
    QObject::connect(window, &QQuickWindow::frameSwapped, window, [done] {
        if (!done->exchange(true)) {
            markTime("TESSAWAY_BENCH_FIRST_FRAME");
            markStep("first-frame");
        }
    }, Qt::DirectConnection);
}

} // namespace tessaway::bench
