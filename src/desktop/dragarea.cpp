/*
 * Moves a frameless window with the pointer through a small state machine in watch(). Events on
 * the area's own surface reach it through the mouse handlers, and events bound for children
 * through childMouseEventFilter(). A press records the start positions, a move past the drag
 * distance starts either a system move or a move by hand, and a release, double click or lost grab
 * returns to idle. Both routes share m_pressed (a press that may still become a drag) and
 * m_movingByHand.
 */
#include "desktop/dragarea.h"

#include <QGuiApplication>
#include <QQuickWindow>
#include <QStyleHints>

namespace tessaway {

DragArea::DragArea(QQuickItem *parent)
    : QQuickItem(parent)
{
    setAcceptedMouseButtons(Qt::LeftButton);
    setFiltersChildMouseEvents(true);
}

bool DragArea::watch(QEvent::Type type, const QMouseEvent &event)
{
    // A move event carries no button of its own, so the held buttons decide there. Releases pass
    // whichever button they belong to, so that the state is reset.
    if (event.button() != Qt::LeftButton && !(event.buttons() & Qt::LeftButton)
        && type != QEvent::MouseButtonRelease)
        return false;
    switch (type) {
    case QEvent::MouseButtonPress:
        m_pressed = true;
        m_movingByHand = false;
        // Scene coordinates serve only the drag threshold, while the window still stands. They
        // shift once it moves, so the move itself is computed from global ones.
        m_pressScenePos = event.scenePosition();
        m_pressGlobalPos = event.globalPosition();
        m_windowStartPos = window() ? window()->position() : QPoint();
        return false;
    case QEvent::MouseMove: {
        if (m_movingByHand && window()) {
            // Start position plus the whole pointer travel, so rounding does not add up: a window
            // at (100, 50), pressed at (400, 60) with the pointer now at (430, 80), goes to (130,
            // 70).
            window()->setPosition(m_windowStartPos
                                  + (event.globalPosition() - m_pressGlobalPos).toPoint());
            return true;
        }
        if (!m_pressed || !window())
            return false;
        // Horizontal and vertical travel added up: with a start distance of 10, 6 right and 3 down
        // (9) is still a click, 6 and 4 (10) is a drag.
        const qreal distance = (event.scenePosition() - m_pressScenePos).manhattanLength();
        if (distance < QGuiApplication::styleHints()->startDragDistance())
            return false;
        // Cleared before the checks below, so one press gets one attempt and its later moves are
        // ignored.
        m_pressed = false;
        if (window()->visibility() == QWindow::FullScreen)
            return false;
        if (QGuiApplication::platformName() == QLatin1String("xcb")) {
            // Take the pointer from the content underneath, so that a drag started on a button
            // does not end as its click.
            m_movingByHand = true;
            grabMouse();
            window()->setPosition(m_windowStartPos
                                  + (event.globalPosition() - m_pressGlobalPos).toPoint());
            return true;
        }
        // The window manager moves the window from here on; it also takes the pointer.
        return window()->startSystemMove();
    }
    case QEvent::MouseButtonRelease: {
        const bool wasMoving = m_movingByHand;
        m_pressed = false;
        m_movingByHand = false;
        return wasMoving;
    }
    case QEvent::MouseButtonDblClick:
        // Without this, moving with the button still down would drag the window just toggled.
        m_pressed = false;
        m_movingByHand = false;
        toggleMaximized();
        return true;
    default:
        return false;
    }
}

void DragArea::toggleMaximized()
{
    QQuickWindow *w = window();
    if (!w)
        return;
    if (w->windowStates() & Qt::WindowMaximized)
        w->showNormal();
    else
        w->showMaximized();
}

void DragArea::mousePressEvent(QMouseEvent *event)
{
    watch(QEvent::MouseButtonPress, *event);
    event->accept();
}

void DragArea::mouseMoveEvent(QMouseEvent *event)
{
    watch(QEvent::MouseMove, *event);
    event->accept();
}

void DragArea::mouseReleaseEvent(QMouseEvent *event)
{
    watch(QEvent::MouseButtonRelease, *event);
    event->accept();
}

void DragArea::mouseDoubleClickEvent(QMouseEvent *event)
{
    watch(QEvent::MouseButtonDblClick, *event);
    event->accept();
}

void DragArea::mouseUngrabEvent()
{
    // After losing the grab the area may see no release, and a stale press would let a later move
    // start a drag.
    m_pressed = false;
    m_movingByHand = false;
}

bool DragArea::childMouseEventFilter(QQuickItem *, QEvent *event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseMove:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
        // Observe only, until a drag moves the window: then the events are the area's.
        watch(event->type(), *static_cast<QMouseEvent *>(event));
        // The flag is returned, not the result of watch(): a system move leaves it false, so the
        // child still gets that event.
        return m_movingByHand;
    default:
        return false;
    }
}

} // namespace tessaway
