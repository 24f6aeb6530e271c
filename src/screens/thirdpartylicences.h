#pragma once

#include <QObject>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace tessaway {

// The third-party components the application ships with, for the about box's licence view.
// QML: `ThirdPartyLicences.components`, a list of {name, licence, notice}.
class ThirdPartyLicences : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QVariantList components READ components CONSTANT FINAL)

public:
    explicit ThirdPartyLicences(QObject *parent = nullptr);

    static QVariantList components();
};

} // namespace tessaway
