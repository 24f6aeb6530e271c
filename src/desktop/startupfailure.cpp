#include "desktop/startupfailure.h"

#include <QApplication>
#include <QMessageBox>

#include <cstdio>

namespace tessaway {

int reportStartupFailure(const QString &reason)
{
    const QString heading = QStringLiteral("Tessaway could not start.");
    std::fprintf(stderr, "%s\n%s\n", qPrintable(heading), qPrintable(reason));
    std::fflush(stderr);

    QMessageBox box(QMessageBox::Critical, QStringLiteral("Tessaway"), heading,
                    QMessageBox::Close);
    box.setInformativeText(reason);
    box.setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Wide enough that a library path or a store error reads in a few lines.
    box.setStyleSheet(QStringLiteral("QLabel#qt_msgbox_informativelabel { min-width: 420px; }"));
    box.exec();
    return 1;
}

} // namespace tessaway
