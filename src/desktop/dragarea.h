#pragma once

#include <QPointF>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

namespace tessaway {

// A region, usually a page's title, by which the frameless window is moved: press and drag in
// it moves the window (not while full screen), a double click maximises or restores it. Its
// children keep receiving their pointer events: the area only watches them, so a button inside
// still clicks.
class DragArea : public QQuickItem
{
    Q_OBJECT
    QML_ELEMENT

public:
    explicit DragArea(QQuickItem *parent = nullptr);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    bool childMouseEventFilter(QQuickItem *item, QEvent *event) override;

private:
    // Returns true when the event started a window move or a maximise toggle.
    bool watch(QEvent::Type type, const QMouseEvent &event);
    void toggleMaximized();

    bool m_pressed = false;
    QPointF m_pressScenePos;
};

} // namespace tessaway
