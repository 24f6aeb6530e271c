/*
 * Turns asset paths into local-file URLs for QML, with applayout::dataFile resolving each path.
 */
#include "screens/assets.h"

#include "engine/applayout.h"

namespace tessaway {

Assets::Assets(QObject *parent)
    : QObject(parent)
{
}

QUrl Assets::url(const QString &path)
{
    if (path.isEmpty())
        return {};
    return QUrl::fromLocalFile(applayout::dataFile(path));
}

} // namespace tessaway
