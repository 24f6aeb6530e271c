#pragma once

#include <QPointF>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

namespace tessaway {

// A region, usually a page's title, by which the frameless window is moved: press and drag in
// it moves the window (not while full screen), a double click maximises or restores it. Its
// children keep receiving their pointer events: the area only watches them, so a button inside
// still clicks, unless the press turns into a drag.
//
// The window manager moves the window (QWindow::startSystemMove) where it can. On X11, Qt 6.4
// holds the pointer in an XInput2 grab that the window manager cannot take over, so there the
// area moves the window itself, following the pointer.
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
    void mouseUngrabEvent() override;
    bool childMouseEventFilter(QQuickItem *item, QEvent *event) override;

private:
    // Returns true when the event started a window move or a maximise toggle.
    bool watch(QEvent::Type type, const QMouseEvent &event);
    void toggleMaximized();

    bool m_pressed = false;
    bool m_movingByHand = false;
    QPointF m_pressScenePos;
    QPointF m_pressGlobalPos;
    QPoint m_windowStartPos;
};

} // namespace tessaway
