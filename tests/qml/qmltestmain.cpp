// The runner of the QML tests: Qt Quick Test with the application's QML module and a
// QmlTestHarness as the context property `harness`.
#include "harness.h"

#include <QApplication>
#include <QQmlContext>
#include <QQmlEngine>
#include <QtPlugin>
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest>

Q_IMPORT_QML_PLUGIN(TessawayPlugin)

class Setup : public QObject
{
    Q_OBJECT

public slots:
    void qmlEngineAvailable(QQmlEngine *engine)
    {
        engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
        // The chart's module (Tessaway.Chart), a plugin of the build tree.
        engine->addImportPath(QStringLiteral(TESSAWAY_QML_DIR));
        if (!m_harness)
            m_harness = new QmlTestHarness(this);
        engine->rootContext()->setContextProperty(QStringLiteral("harness"), m_harness);
    }

private:
    QmlTestHarness *m_harness = nullptr;
};

// Qt Charts draws with QGraphicsView: the application object must be a QApplication, as in the
// application itself.
int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QCoreApplication::setApplicationVersion(QStringLiteral(TESSAWAY_VERSION)); // as the application sets it
    Setup setup;
    return quick_test_main_with_setup(argc, argv, "tessaway_qml", nullptr, &setup);
}

#include "qmltestmain.moc"
