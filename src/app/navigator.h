#pragma once

#include "app/routes.h"

#include <QAbstractListModel>
#include <QPointer>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace tessaway {

class RouteObserver;

// What kind of route sits on the stack. Pages and dialogs are the modal routes that screens
// subscribe to; `overlay` is a route without a modal barrier (a pop-up menu or similar) that
// observers see but route subscribers are never told about.
enum class RouteKind { page, dialog, overlay };

// One entry of the route stack.
struct Route
{
    std::optional<QString> name; // none for unnamed routes (dialogs usually are)
    QVariant argument;           // invalid: none
    RouteKind kind = RouteKind::page;
    quint64 key = 0;             // unique in the process, never reused
};

// The root navigator: the route stack of the application's one window, kept in C++ so that
// "the topmost route" and "the route below" are plain facts, testable without a window. QML
// renders it as a list model (one row per route, bottom first) and asks it to push and pop.
//
// It starts with one page route, "/" (the home screen). The bottom route is never popped.
// Pushing or popping tells the attached observers synchronously, after the stack has changed.
//
// Restoration: desktop Qt never hands restoration data back at start, so a "restorable push"
// is a plain push; restorablePushNamed() exists so that callers say what they mean.
class Navigator : public QAbstractListModel
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The root navigator is made by the start-up sequence.")
    Q_PROPERTY(int depth READ depth NOTIFY depthChanged FINAL)
    Q_PROPERTY(QString topName READ topName NOTIFY depthChanged FINAL)
    Q_PROPERTY(quint64 topKey READ topKey NOTIFY depthChanged FINAL)

public:
    enum Role {
        NameRole = Qt::UserRole + 1, // QString; "" when the route has no name
        HasNameRole,                 // bool
        ArgumentRole,                // QVariant; undefined when none
        KindRole,                    // Navigator::Kind
        KeyRole,                     // quint64
        ScreenRole,                  // Routes::Screen, for page routes: what the generator shows
    };
    enum Kind { Page = int(RouteKind::page), Dialog = int(RouteKind::dialog), Overlay = int(RouteKind::overlay) };
    Q_ENUM(Kind)

    // Starts with the initial route `initialRoute` (a page).
    explicit Navigator(const QString &initialRoute = QString::fromLatin1(Routes::homeRoute),
                       QObject *parent = nullptr);
    ~Navigator() override;

    int depth() const { return int(m_routes.size()); }
    const Route &top() const { return m_routes.back(); }
    const Route &routeAt(int index) const { return m_routes.at(std::size_t(index)); }
    const std::vector<Route> &routes() const { return m_routes; }
    QString topName() const { return top().name.value_or(QString()); }
    quint64 topKey() const { return top().key; }

    // Pushes a route and returns its key.
    quint64 push(std::optional<QString> name, QVariant argument = {}, RouteKind kind = RouteKind::page);
    // A named page route as the route generator makes it.
    Q_INVOKABLE quint64 pushNamed(const QString &name, const QVariant &argument = {});
    // A plain push: see the class comment.
    Q_INVOKABLE quint64 restorablePushNamed(const QString &name, const QVariant &argument = {});
    // An unnamed dialog route; the dialog's QML closes it with pop() or remove(key).
    Q_INVOKABLE quint64 pushDialog(const QVariant &argument = {});

    // Pops the topmost route. False (nothing happens) when only the bottom route is left.
    Q_INVOKABLE bool pop();
    // Pops the route with `key` if it is the topmost one (a dialog closing itself after other
    // routes went on top must not pop them). False when it is not on top or is the bottom.
    Q_INVOKABLE bool popRoute(quint64 key);

    // A route as a map {name, hasName, argument, kind, key, screen} for QML.
    Q_INVOKABLE QVariantMap routeMap(int index) const;

    // Observers: attached in order, told in order. attach() sets the observer's navigator.
    void addObserver(RouteObserver *observer);
    void removeObserver(RouteObserver *observer);

    // QAbstractListModel
    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

Q_SIGNALS:
    void depthChanged();

private:
    std::vector<Route> m_routes;
    std::vector<QPointer<RouteObserver>> m_observers;
};

// Watches the root navigator: sees every push and pop (pages, dialogs and overlays alike),
// says which navigator it is attached to (none before attach), and keeps per-route
// subscriptions of screens.
//
// When a route is popped and both it and the route now below it are pages or dialogs, every
// subscriber of the popped route is told, in subscription order. Subscriptions end when the
// subscriber object is destroyed, when it unsubscribes, or after its route has been popped.
class RouteObserver : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The route observer belongs to the AppState.")
    Q_PROPERTY(tessaway::Navigator *navigator READ navigator NOTIFY navigatorChanged FINAL)

public:
    explicit RouteObserver(QObject *parent = nullptr);
    ~RouteObserver() override;

    // The navigator this observer is attached to; null before attach.
    Navigator *navigator() const { return m_navigator; }

    // `onPopped` runs when route `routeKey` is popped (see the class comment). The same
    // subscriber may subscribe to several routes.
    void subscribe(QObject *subscriber, quint64 routeKey, std::function<void()> onPopped);
    // Ends every subscription of `subscriber`.
    void unsubscribe(QObject *subscriber);
    // Ends the subscriptions of `subscriber` for one route.
    void unsubscribe(QObject *subscriber, quint64 routeKey);
    // How many subscriptions route `routeKey` has (for tests and diagnostics).
    int subscriptionCount(quint64 routeKey) const;

Q_SIGNALS:
    void navigatorChanged();
    // Every push and pop, after the stack changed. `previous` is the route below (the one that
    // was on top before a push / is on top after a pop); none when there is none.
    void didPush(const tessaway::Route &route, const std::optional<tessaway::Route> &previous);
    void didPop(const tessaway::Route &route, const std::optional<tessaway::Route> &previous);
    // A popped page or dialog whose subscribers were told (emitted after them), for QML.
    void routePopped(quint64 routeKey);

private:
    friend class Navigator;
    void attach(Navigator *navigator);
    void detach(Navigator *navigator);
    void notifyPush(const Route &route, const std::optional<Route> &previous);
    void notifyPop(const Route &route, const std::optional<Route> &previous);
    void dropSubscriber(QObject *subscriber);
    void releaseWatchIfUnused(QObject *subscriber);

    struct Subscription
    {
        QObject *subscriber;
        std::function<void()> onPopped;
    };

    QPointer<Navigator> m_navigator;
    std::map<quint64, std::vector<Subscription>> m_subscriptions;
    std::map<QObject *, QMetaObject::Connection> m_destroyWatch;
};

} // namespace tessaway

Q_DECLARE_METATYPE(tessaway::Route)
