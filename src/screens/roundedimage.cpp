/*
 * Loads a picture when its source is set and paints it as a rounded rectangle. setSource() decodes
 * the file at once, so the status is settled before any signal goes out, and paint() works from
 * the decoded image.
 */
#include "screens/roundedimage.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace tessaway {

RoundedImage::RoundedImage(QQuickItem *parent)
    : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
}

void RoundedImage::setSource(const QUrl &source)
{
    if (m_source == source)
        return;
    m_source = source;
    const Status before = m_status;
    if (source.isEmpty()) {
        m_image = QImage();
        m_status = Null;
    } else {
        // QImage opens resources by a colon path, so qrc:/a/b.png becomes :/a/b.png. Other
        // non-file URLs give an empty path and end as Error.
        const QString path = source.scheme() == QLatin1String("qrc")
            ? QLatin1Char(':') + source.path()
            : source.toLocalFile();
        m_image = QImage(path);
        m_status = m_image.isNull() ? Error : Ready;
    }
    Q_EMIT sourceChanged();
    if (m_status != before)
        Q_EMIT statusChanged();
    update();
}

void RoundedImage::setRadius(qreal radius)
{
    if (qFuzzyCompare(m_radius, radius))
        return;
    m_radius = radius;
    Q_EMIT radiusChanged();
    update();
}

QRectF RoundedImage::coverSourceRect(const QSizeF &imageSize, const QSizeF &targetSize)
{
    if (imageSize.isEmpty() || targetSize.isEmpty())
        return {};
    // The larger ratio fills both sides. A 400x200 image on a 100x100 target gives max(0.25, 0.5)
    // = 0.5, so a 200x200 part is visible, starting at x = 100, y = 0.
    const qreal scale = std::max(targetSize.width() / imageSize.width(),
                                 targetSize.height() / imageSize.height());
    const QSizeF visible(targetSize.width() / scale, targetSize.height() / scale);
    return QRectF(QPointF((imageSize.width() - visible.width()) / 2,
                          (imageSize.height() - visible.height()) / 2),
                  visible);
}

void RoundedImage::paint(QPainter *painter)
{
    const QRectF target(0, 0, width(), height());
    // A null image or an item without area gives an empty rectangle, and nothing is painted.
    const QRectF from = coverSourceRect(m_image.size(), target.size());
    if (from.isEmpty())
        return;
    // Filled with the picture as a brush: a clip path would give jagged corners.
    const QImage cover = m_image.copy(from.toAlignedRect())
                             .scaled(target.size().toSize(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QPainterPath shape;
    shape.addRoundedRect(target, m_radius, m_radius);
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    painter->setBrush(QBrush(cover));
    painter->drawPath(shape);
}

} // namespace tessaway
