#include "screens/assets.h"

#include <QCoreApplication>
#include <QDir>

namespace tessaway {

Assets::Assets(QObject *parent)
    : QObject(parent)
{
}

QUrl Assets::url(const QString &path)
{
    if (path.isEmpty())
        return {};
    return QUrl::fromLocalFile(QDir(QCoreApplication::applicationDirPath()).filePath(path));
}

} // namespace tessaway
