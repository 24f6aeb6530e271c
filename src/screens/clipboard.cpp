/*
 * Copies text through QGuiApplication, so an application object must exist first; the selection is
 * written only where the platform reports one.
 */
#include "clipboard.h"

#include <QClipboard>
#include <QGuiApplication>

namespace tessaway {

Clipboard::Clipboard(QObject *parent)
    : QObject(parent)
{
}

void Clipboard::copy(const QString &text)
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    clipboard->setText(text, QClipboard::Clipboard);
    if (clipboard->supportsSelection())
        clipboard->setText(text, QClipboard::Selection);
}

} // namespace tessaway
