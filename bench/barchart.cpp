// Paints the figures of bench/app.sh as a PNG: one row per measure, the application's bar and the
// floor's bar scaled to the larger of the two, and the ratio with its goal written beside them.
//   barchart <csv> <png>   (CSV columns: measure,unit,app,floor,ratio,goal)
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QTextStream>

#include <algorithm>
#include <cstdio>

// Reads the whole CSV into rows first, because the image's height depends on their number, then
// paints the rows from top to bottom and saves the image. Each row is scaled by itself, so bar
// lengths compare only within a row. The exit code is 2 for missing arguments and 1 when the CSV
// can't be opened or the image can't be saved.
int main(int argc, char *argv[])
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: barchart <csv> <png>\n");
        return 2;
    }
    QGuiApplication app(argc, argv);
    QFile file(QString::fromLocal8Bit(argv[1]));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return 1;
    // -1 marks a figure that is missing; its bar and number are then left out.
    struct Row { QString measure, unit, ratio, goal; double app = -1, floor = -1; };
    QList<Row> rows;
    QTextStream in(&file);
    in.readLine(); // header
    while (!in.atEnd()) {
        // Empty fields are kept, so a row ending in a comma (no goal) still has its six.
        const QStringList f = in.readLine().split(QLatin1Char(','));
        if (f.size() < 6)
            continue;
        Row row{f[0], f[1], f[4], f[5]};
        bool ok = false;
        row.app = f[2].toDouble(&ok);
        if (!ok) row.app = -1;
        row.floor = f[3].toDouble(&ok);
        if (!ok) row.floor = -1;
        rows.append(row);
    }
    const int rowH = 34, left = 420, barW = 360, right = 220, top = 40;
    // Three rows give 1000 x 172 pixels (40 + 3 * 34 + 30).
    QImage image(left + barW + right, top + rowH * int(rows.size()) + 30, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QFont font = p.font();
    font.setPixelSize(12);
    p.setFont(font);
    p.setPen(Qt::black);
    p.drawText(10, 24, QStringLiteral("Tessaway (blue) against the floor (grey); ratio app/floor, goal"));
    for (int i = 0; i < rows.size(); ++i) {
        const Row &r = rows[i];
        const int y = top + i * rowH;
        p.setPen(Qt::black);
        p.drawText(QRect(10, y, left - 20, rowH - 4), Qt::AlignVCenter | Qt::AlignLeft,
                   r.measure + QStringLiteral(" (") + r.unit + QLatin1Char(')'));
        // 1e-9 keeps the divisor above zero when both figures are 0 or missing. With app 50 and
        // floor 200 the bars are 90 and 360 pixels wide.
        const double most = std::max({r.app, r.floor, 1e-9});
        if (r.app >= 0) {
            p.fillRect(QRectF(left, y + 3, barW * r.app / most, 12), QColor(0x1e, 0x6f, 0xd9));
            p.drawText(QRectF(left + 4, y + 2, barW, 14), Qt::AlignVCenter, QString::number(r.app, 'g', 4));
        }
        if (r.floor >= 0) {
            p.fillRect(QRectF(left, y + 16, barW * r.floor / most, 12), QColor(0x9e, 0x9e, 0x9e));
            p.drawText(QRectF(left + 4, y + 15, barW, 14), Qt::AlignVCenter, QString::number(r.floor, 'g', 4));
        }
        p.drawText(QRect(left + barW + 10, y, right - 10, rowH - 4), Qt::AlignVCenter | Qt::AlignLeft,
                   (r.ratio.isEmpty() ? QStringLiteral("-") : r.ratio + QStringLiteral("x"))
                       + (r.goal.isEmpty() ? QString() : QStringLiteral("  goal ") + r.goal));
    }
    p.end();
    return image.save(QString::fromLocal8Bit(argv[2])) ? 0 : 1;
}
