#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace tessaway {

// The desktop's clipboard for the screens' copy actions. QML: `Clipboard.copy(text)`.
class Clipboard : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    explicit Clipboard(QObject *parent = nullptr);

    // Puts `text` on the clipboard (and, where the desktop has one, the selection), as plain text.
    Q_INVOKABLE static void copy(const QString &text);
};

} // namespace tessaway
