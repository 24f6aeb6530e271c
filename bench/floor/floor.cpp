// The floor of bench/app.sh: Floor.qml in a QGuiApplication with the Material style, started the
// way the application starts. FLOOR_ROWS sets the list's length (10). TESSAWAY_BENCH_FIRST_FRAME
// works as in the application: the monotonic time (ns) of the first frame is written to the file.
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>

#include <atomic>
#include <cstdio>
#include <ctime>

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Material"));
    QQmlApplicationEngine engine;
    const int rows = qEnvironmentVariableIsSet("FLOOR_ROWS") ? qEnvironmentVariableIntValue("FLOOR_ROWS") : 10;
    engine.setInitialProperties({{QStringLiteral("rows"), rows}});
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Floor/floor/Floor.qml")));
    if (engine.rootObjects().isEmpty())
        return 1;
    auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().constFirst());
    const QByteArray marker = qgetenv("TESSAWAY_BENCH_FIRST_FRAME");
    std::atomic_bool done{false};
    if (window && !marker.isEmpty())
        QObject::connect(window, &QQuickWindow::frameSwapped, window, [&] {
            if (done.exchange(true))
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
