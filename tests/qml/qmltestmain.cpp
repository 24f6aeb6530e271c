// The runner of the QML tests: Qt Quick Test with the application's QML module and a
// QmlTestHarness as the context property `harness`.
#include "harness.h"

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
        if (!m_harness)
            m_harness = new QmlTestHarness(this);
        engine->rootContext()->setContextProperty(QStringLiteral("harness"), m_harness);
    }

private:
    QmlTestHarness *m_harness = nullptr;
};

QUICK_TEST_MAIN_WITH_SETUP(tessaway_qml, Setup)

#include "qmltestmain.moc"
