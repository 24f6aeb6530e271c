/*
 * Answers accessibility queries about a text input by reading the item's QML properties at the
 * time of each query, so no copy is kept that could fall behind the field. The factory at the end
 * decides object by object whether to build this interface, and returns null to leave the object
 * to the other factories. The value, the substrings and the character count all go through
 * shown(), which looks at the echo mode on each call, so they agree on what the field discloses.
 * Focus, cursor and selection requests travel the other way, into the item.
 */
#include "secretfieldaccessible.h"

#include <QAccessible>
#include <QAccessibleObject>
#include <QQuickItem>
#include <QQuickWindow>

namespace tessaway {
namespace {

constexpr QChar kBullet(0x2022);

// TextInput.EchoMode: Normal, NoEcho, Password, PasswordEchoOnEdit.
enum EchoMode { Normal = 0, NoEcho = 1 };

class SecretFieldAccessible : public QAccessibleObject,
                              public QAccessibleTextInterface,
                              public QAccessibleActionInterface
{
public:
    explicit SecretFieldAccessible(QQuickItem *item) : QAccessibleObject(item) { }

    // The cast holds because the constructor takes a QQuickItem and hands that same object to the
    // base.
    QQuickItem *item() const { return static_cast<QQuickItem *>(object()); }

    QWindow *window() const override { return item()->window(); }

    QRect rect() const override
    {
        QQuickWindow *w = item()->window();
        if (!w)
            return {};
        // Mapped as a whole rectangle, so an ancestor's scale changes the size as well as the
        // position. An item at scene (20, 100) in a window whose content starts at (300, 200) on
        // screen reports (320, 300).
        const QRectF scene = item()->mapRectToScene(QRectF(0, 0, item()->width(), item()->height()));
        return QRect(w->mapToGlobal(scene.topLeft().toPoint()), scene.size().toSize());
    }

    // The nearest ancestor with an interface of its own, or the window above the root item.
    QAccessibleInterface *parent() const override
    {
        QQuickWindow *w = item()->window();
        QQuickItem *root = w ? w->contentItem() : nullptr;
        for (QQuickItem *p = item()->parentItem(); p; p = p->parentItem()) {
            // Tested before the query below, so that the content item is answered with the
            // window's interface. Without a window, root is null and matches no ancestor.
            if (p == root)
                return QAccessible::queryAccessibleInterface(w);
            if (QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(p))
                return iface;
        }
        return nullptr;
    }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }

    QAccessible::Role role() const override { return QAccessible::EditableText; }

    QAccessible::State state() const override
    {
        QAccessible::State s;
        QQuickItem *i = item();
        s.focusable = i->activeFocusOnTab() || i->isEnabled();
        s.focused = i->hasActiveFocus();
        // isVisible() already accounts for hidden ancestors, while the opacity is the item's own;
        // the fuzzy test also takes a tiny remainder of a fade as zero.
        s.invisible = !i->window() || !i->isVisible() || qFuzzyIsNull(i->opacity());
        s.disabled = !i->isEnabled();
        s.readOnly = i->property("readOnly").toBool();
        s.editable = !s.readOnly;
        s.selectableText = true;
        s.passwordEdit = echoMode() != Normal;
        return s;
    }

    QString text(QAccessible::Text t) const override
    {
        switch (t) {
        case QAccessible::Name:
            return attached("name");
        case QAccessible::Description:
            return attached("description");
        case QAccessible::Value:
            return shown();
        default:
            return {};
        }
    }

    // Each cast must name its interface before the result becomes void *: with several bases the
    // subobjects lie at different addresses, and a bare `this` would hand the caller the wrong
    // one.
    void *interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface *>(this);
        if (type == QAccessible::ActionInterface)
            return static_cast<QAccessibleActionInterface *>(this);
        return QAccessibleObject::interface_cast(type);
    }

    // --- text: what the field shows, bullets in password mode ----------------------------------
    QString text(int start, int end) const override
    {
        const QString t = shown();
        // -1 stands for the end of the text and has to be replaced before the order check, which
        // would otherwise reject it. With five characters, (1, -1) becomes (1, 5) and yields four;
        // an end past the text is cut by mid().
        if (end == -1)
            end = int(t.size());
        if (start < 0 || end < start)
            return {};
        return t.mid(start, end - start);
    }
    int characterCount() const override { return int(shown().size()); }
    int cursorPosition() const override { return item()->property("cursorPosition").toInt(); }
    void setCursorPosition(int position) override { item()->setProperty("cursorPosition", position); }
    // The field has at most one selection, and an empty one counts as none: start and end both 4
    // give 0.
    int selectionCount() const override { return selectionStart() == selectionEnd() ? 0 : 1; }
    void selection(int index, int *start, int *end) const override
    {
        *start = *end = 0;
        if (index == 0 && selectionCount() == 1) {
            *start = selectionStart();
            *end = selectionEnd();
        }
    }
    void addSelection(int start, int end) override { select(start, end); }
    // Selecting from the cursor to itself leaves an empty range, so selectionCount() then gives 0
    // and the cursor stays in place.
    void removeSelection(int) override { select(cursorPosition(), cursorPosition()); }
    void setSelection(int, int start, int end) override { select(start, end); }
    // Reports an empty run at the offset, with no formatting.
    QString attributes(int offset, int *start, int *end) const override
    {
        *start = *end = offset;
        return {};
    }
    QRect characterRect(int) const override { return {}; }
    int offsetAtPoint(const QPoint &) const override { return -1; }
    void scrollToSubstring(int, int) override { }

    // --- actions: the focus, as screen readers move it -------------------------------------------
    QStringList actionNames() const override { return {setFocusAction()}; }
    void doAction(const QString &name) override
    {
        if (name == setFocusAction())
            item()->forceActiveFocus(Qt::OtherFocusReason);
    }
    QStringList keyBindingsForAction(const QString &) const override { return {}; }

private:
    int echoMode() const { return item()->property("echoMode").toInt(); }

    // The field's text as a reader may have it: bullets in its place unless it echoes normally.
    QString shown() const
    {
        const QString typed = item()->property("text").toString();
        switch (echoMode()) {
        case Normal:
            return typed;
        // No bullets here, since their number would tell the length; characterCount() is 0 as
        // well.
        case NoEcho:
            return {};
        // Password and PasswordEchoOnEdit both end here, so the text stays masked for readers even
        // while the field echoes it during editing. One bullet per QChar keeps cursor and
        // selection offsets valid: "abc12" gives five.
        default:
            return QString(typed.size(), kBullet);
        }
    }

    int selectionStart() const { return item()->property("selectionStart").toInt(); }
    int selectionEnd() const { return item()->property("selectionEnd").toInt(); }
    // Called by name through the meta-object, because item() is known here just as a QQuickItem,
    // which has no select().
    void select(int start, int end) { QMetaObject::invokeMethod(item(), "select", Q_ARG(int, start), Q_ARG(int, end)); }

    // A property of the field's Accessible attached object (its name and description).
    QString attached(const char *property) const
    {
        // Qt Quick makes the attached object a child of the item; its class is private to Qt,
        // hence the match by name. A field without one has an empty name and description.
        for (QObject *child : item()->children()) {
            if (child->inherits("QQuickAccessibleAttached"))
                return child->property(property).toString();
        }
        return {};
    }
};

QAccessibleInterface *secretFieldFactory(const QString &className, QObject *object)
{
    // Asked with the most derived class first: a TwTextField's QML type.
    if (!object || !object->isQuickItemType() || !className.startsWith(QLatin1String("TwTextField_QML")))
        return nullptr;
    // The class name alone does not prove what the QML type is built on. The interface relies on
    // TextInput's properties and its select(), so the base is checked too.
    if (!object->inherits("QQuickTextInput"))
        return nullptr;
    // Qt's accessibility cache takes ownership of the returned interface.
    return new SecretFieldAccessible(static_cast<QQuickItem *>(object));
}

} // namespace

void installSecretFieldAccessible()
{
    // Qt caches an interface once it is made for an object, so a field queried before this call
    // would keep the one it has.
    QAccessible::installFactory(secretFieldFactory);
}

} // namespace tessaway
