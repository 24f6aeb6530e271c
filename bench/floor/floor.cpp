// The floor of bench/app.sh: Floor.qml in a QGuiApplication with the Material style, started the
// way the application starts. FLOOR_ROWS sets the list's length (10). TESSAWAY_BENCH_FIRST_FRAME
// works as in the application: the monotonic time (ns) of the first frame is written to the file;
// so does TESSAWAY_BENCH_STEPS (bench/steps.sh), for the steps both have.
#include "app/benchmarks.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>

using tessaway::bench::markFirstFrame;
using tessaway::bench::markStep;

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
    if (auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().constFirst()))
        markFirstFrame(window);
    return app.exec();
}
