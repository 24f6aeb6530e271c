// The floor of bench/app.sh: Floor.qml in a QGuiApplication with the Material style, started the
// way the application starts. FLOOR_ROWS sets the list's length (10). TESSAWAY_BENCH_FIRST_FRAME
// works as in the application: the monotonic time (ns) of the first frame is written to the file;
// so does TESSAWAY_BENCH_STEPS (bench/steps.sh), for the steps both have.
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>

#include <atomic>
#include <cstdio>
#include <ctime>

namespace {

// As the application's markStep (src/app/startup.cpp).
void markStep(const char *step)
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

} // namespace

int main(int argc, char *argv[])
{
    markStep("main");
    QGuiApplication app(argc, argv);
    markStep("application");
    QQuickStyle::setStyle(QStringLiteral("Material"));
    QQmlApplicationEngine engine;
    const int rows = qEnvironmentVariableIsSet("FLOOR_ROWS") ? qEnvironmentVariableIntValue("FLOOR_ROWS") : 10;
    engine.setInitialProperties({{QStringLiteral("rows"), rows}});
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Floor/floor/Floor.qml")));
    markStep("window-made");
    if (engine.rootObjects().isEmpty())
        return 1;
    auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().constFirst());
    const QByteArray marker = qgetenv("TESSAWAY_BENCH_FIRST_FRAME");
    std::atomic_bool done{false};
    if (window && (!marker.isEmpty() || qEnvironmentVariableIsSet("TESSAWAY_BENCH_STEPS")))
        QObject::connect(window, &QQuickWindow::frameSwapped, window, [&] {
            if (done.exchange(true))
                return;
            markStep("first-frame");
            if (marker.isEmpty())
                return;
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (FILE *file = std::fopen(marker.constData(), "w")) {
                std::fprintf(file, "%lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
                std::fclose(file);
            }
        }, Qt::DirectConnection);
    return app.exec();
}
