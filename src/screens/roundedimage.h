#pragma once

#include <QImage>
#include <QQuickPaintedItem>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

namespace tessaway {

// A picture scaled to cover the item (keeping its aspect ratio, the overflow cropped evenly on
// both sides) and clipped to corners rounded at `radius`. Qt Quick 6.4 has no rounded clip of
// its own. `source` is a local-file or qrc URL; a picture that cannot be read leaves the item
// empty (status() Error).
class RoundedImage : public QQuickPaintedItem
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QUrl source READ source WRITE setSource NOTIFY sourceChanged FINAL)
    Q_PROPERTY(qreal radius READ radius WRITE setRadius NOTIFY radiusChanged FINAL)
    Q_PROPERTY(Status status READ status NOTIFY statusChanged FINAL)

public:
    enum Status { Null, Ready, Error };
    Q_ENUM(Status)

    explicit RoundedImage(QQuickItem *parent = nullptr);

    QUrl source() const { return m_source; }
    void setSource(const QUrl &source);
    qreal radius() const { return m_radius; }
    void setRadius(qreal radius);
    Status status() const { return m_status; }

    // The part of an image of `imageSize` that covers a target of `targetSize`: centred, as
    // large as the aspect ratios allow.
    static QRectF coverSourceRect(const QSizeF &imageSize, const QSizeF &targetSize);

    void paint(QPainter *painter) override;

Q_SIGNALS:
    void sourceChanged();
    void radiusChanged();
    void statusChanged();

private:
    QUrl m_source;
    qreal m_radius = 0;
    QImage m_image;
    Status m_status = Null;
};

} // namespace tessaway
