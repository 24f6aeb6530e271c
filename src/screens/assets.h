#pragma once

#include <QObject>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

namespace tessaway {

// The asset folder beside the executable ("assets/images/..." paths of the product) as URLs
// for QML images. QML: `Assets.url("assets/images/openconnect.png")`.
class Assets : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    explicit Assets(QObject *parent = nullptr);

    // A local-file URL of `path` taken relative to the executable's folder; an empty URL for
    // an empty path.
    Q_INVOKABLE static QUrl url(const QString &path);
};

} // namespace tessaway
