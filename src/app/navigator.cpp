/*
 * Keeps the route stack as a list model and reports its changes to observers, which pass pops on
 * to per-route subscribers. A push or pop first changes the vector between the model's begin and
 * end calls, then emits depthChanged, then notifies the observers that still exist, in that order.
 * Navigator and observer hold each other through QPointers and unlink in their destructors, so
 * either may go first. Subscriptions are filed under route keys, and the destroy watches tell
 * whether a subscriber's callback may still run.
 */
#include "app/navigator.h"

#include <QDebug>

#include <algorithm>
#include <atomic>

namespace tessaway {

namespace {

quint64 nextRouteKey()
{
    // Incremented before use, so the first key is 1 and 0, the default in Route, is never handed
    // out. All navigators share the counter.
    static std::atomic<quint64> counter{0};
    return ++counter;
}

bool isModal(RouteKind kind)
{
    return kind == RouteKind::page || kind == RouteKind::dialog;
}

} // namespace

// --- Navigator --------------------------------------------------------------------------

Navigator::Navigator(const QString &initialRoute, QObject *parent)
    : QAbstractListModel(parent)
{
    // No insert signals are needed, as no view can be connected yet. From here on the stack is
    // never empty, which the calls to back() rely on.
    m_routes.push_back(Route{initialRoute, QVariant(), RouteKind::page, nextRouteKey()});
}

Navigator::~Navigator()
{
    // QPointer would become null by itself, but silently; detach() also emits navigatorChanged.
    for (const auto &observer : m_observers)
        if (observer)
            observer->detach(this);
}

quint64 Navigator::push(std::optional<QString> name, QVariant argument, RouteKind kind)
{
    // A copy, because push_back may reallocate the vector and leave a reference dangling.
    const Route previous = m_routes.back();
    const int row = int(m_routes.size());
    beginInsertRows({}, row, row);
    m_routes.push_back(Route{std::move(name), std::move(argument), kind, nextRouteKey()});
    endInsertRows();
    const Route pushed = m_routes.back();
    Q_EMIT depthChanged();
    // Iterates over a copy, since an observer may add or remove observers while being told. One
    // destroyed meanwhile reads as null and is skipped.
    const auto observers = m_observers;
    for (const auto &observer : observers)
        if (observer)
            observer->notifyPush(pushed, previous);
    // Taken from the copy: a listener may already have pushed or popped, so back() could be
    // another route by now.
    return pushed.key;
}

quint64 Navigator::pushNamed(const QString &name, const QVariant &argument)
{
    return push(name, argument, RouteKind::page);
}

quint64 Navigator::restorablePushNamed(const QString &name, const QVariant &argument)
{
    // Desktop Qt never hands restoration data back, so there is nothing to record.
    return pushNamed(name, argument);
}

quint64 Navigator::pushDialog(const QVariant &argument)
{
    return push(std::nullopt, argument, RouteKind::dialog);
}

bool Navigator::pop()
{
    if (m_routes.size() <= 1)
        return false;
    const int row = int(m_routes.size()) - 1;
    beginRemoveRows({}, row, row);
    // Both routes are copied for the observers: this one leaves the vector, and the one below
    // could move if a depthChanged listener pushes.
    const Route popped = m_routes.back();
    m_routes.pop_back();
    endRemoveRows();
    const Route below = m_routes.back();
    Q_EMIT depthChanged();
    const auto observers = m_observers;
    for (const auto &observer : observers)
        if (observer)
            observer->notifyPop(popped, below);
    return true;
}

bool Navigator::popRoute(quint64 key)
{
    if (m_routes.back().key != key)
        return false;
    return pop();
}

QVariantMap Navigator::routeMap(int index) const
{
    if (index < 0 || index >= depth())
        return {};
    const Route &r = m_routes[std::size_t(index)];
    // An unnamed route and one named "" both give name "", and only hasName tells them apart. A
    // dialog without a name gets screen Home from screenFor(), so screen means something for pages
    // only.
    return {
        {QStringLiteral("name"), r.name.value_or(QString())},
        {QStringLiteral("hasName"), r.name.has_value()},
        {QStringLiteral("argument"), r.argument},
        {QStringLiteral("kind"), int(r.kind)},
        {QStringLiteral("key"), r.key},
        {QStringLiteral("screen"), int(Routes::screenFor(r.name))},
    };
}

void Navigator::addObserver(RouteObserver *observer)
{
    // A second entry for the same observer would have it told twice of each change.
    if (!observer || std::find(m_observers.begin(), m_observers.end(), observer) != m_observers.end())
        return;
    m_observers.emplace_back(observer);
    observer->attach(this);
}

void Navigator::removeObserver(RouteObserver *observer)
{
    const auto it = std::find(m_observers.begin(), m_observers.end(), observer);
    if (it == m_observers.end())
        return;
    // Erased before detach() emits navigatorChanged, as a listener that changes the observer list
    // would invalidate the iterator.
    m_observers.erase(it);
    observer->detach(this);
}

int Navigator::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : depth();
}

// A route's fields stay as they were pushed, so rows only come and go and dataChanged is never
// emitted.
QVariant Navigator::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= depth())
        return {};
    const Route &r = m_routes[std::size_t(index.row())];
    switch (role) {
    case NameRole:
        return r.name.value_or(QString());
    case HasNameRole:
        return r.name.has_value();
    case ArgumentRole:
        return r.argument;
    case KindRole:
        return int(r.kind);
    case KeyRole:
        return r.key;
    case ScreenRole:
        return int(Routes::screenFor(r.name));
    default:
        return {};
    }
}

// The key is called "routeKey" in delegates but "key" in routeMap().
QHash<int, QByteArray> Navigator::roleNames() const
{
    return {
        {NameRole, "name"},       {HasNameRole, "hasName"}, {ArgumentRole, "argument"},
        {KindRole, "kind"},       {KeyRole, "routeKey"},    {ScreenRole, "screen"},
    };
}

// --- RouteObserver ----------------------------------------------------------------------

RouteObserver::RouteObserver(QObject *parent)
    : QObject(parent)
{
    qRegisterMetaType<tessaway::Route>();
}

RouteObserver::~RouteObserver()
{
    // The watch lambdas use the maps, which are destroyed before the QObject base would cut these
    // connections.
    for (const auto &[subscriber, connection] : m_destroyWatch)
        QObject::disconnect(connection);
    if (m_navigator)
        m_navigator->removeObserver(this);
}

void RouteObserver::attach(Navigator *navigator)
{
    if (m_navigator == navigator)
        return;
    m_navigator = navigator;
    Q_EMIT navigatorChanged();
}

void RouteObserver::detach(Navigator *navigator)
{
    // An observer that has since been attached to another navigator keeps it when the earlier one
    // lets go.
    if (m_navigator != navigator)
        return;
    m_navigator = nullptr;
    Q_EMIT navigatorChanged();
}

void RouteObserver::subscribe(QObject *subscriber, quint64 routeKey, std::function<void()> onPopped)
{
    Q_ASSERT(subscriber);
    m_subscriptions[routeKey].push_back(Subscription{subscriber, std::move(onPopped)});
    // One watch serves all routes of a subscriber. Connecting again would overwrite the stored
    // connection, and the first could no longer be cut.
    if (!m_destroyWatch.contains(subscriber)) {
        m_destroyWatch[subscriber] = connect(subscriber, &QObject::destroyed, this,
                                             [this, subscriber] { dropSubscriber(subscriber); });
    }
}

void RouteObserver::unsubscribe(QObject *subscriber)
{
    dropSubscriber(subscriber);
}

void RouteObserver::unsubscribe(QObject *subscriber, quint64 routeKey)
{
    const auto it = m_subscriptions.find(routeKey);
    if (it == m_subscriptions.end())
        return;
    // Takes out repeated subscriptions to the route as well. The destroy watch stays and is reused
    // by a later subscribe().
    std::erase_if(it->second, [subscriber](const Subscription &s) { return s.subscriber == subscriber; });
    if (it->second.empty())
        m_subscriptions.erase(it);
}

int RouteObserver::subscriptionCount(quint64 routeKey) const
{
    const auto it = m_subscriptions.find(routeKey);
    return it == m_subscriptions.end() ? 0 : int(it->second.size());
}

// Also runs from the subscriber's destroyed signal, so the pointer is only compared and never
// dereferenced.
void RouteObserver::dropSubscriber(QObject *subscriber)
{
    for (auto it = m_subscriptions.begin(); it != m_subscriptions.end();) {
        std::erase_if(it->second, [subscriber](const Subscription &s) { return s.subscriber == subscriber; });
        it = it->second.empty() ? m_subscriptions.erase(it) : std::next(it);
    }
    if (const auto watch = m_destroyWatch.find(subscriber); watch != m_destroyWatch.end()) {
        QObject::disconnect(watch->second);
        m_destroyWatch.erase(watch);
    }
}

void RouteObserver::releaseWatchIfUnused(QObject *subscriber)
{
    // A subscriber of routes 3 and 5 keeps its watch when 3 is popped, because the entry under 5
    // still needs it.
    for (const auto &[key, list] : m_subscriptions)
        for (const Subscription &s : list)
            if (s.subscriber == subscriber)
                return;
    if (const auto watch = m_destroyWatch.find(subscriber); watch != m_destroyWatch.end()) {
        QObject::disconnect(watch->second);
        m_destroyWatch.erase(watch);
    }
}

void RouteObserver::notifyPush(const Route &route, const std::optional<Route> &previous)
{
    Q_EMIT didPush(route, previous);
}

void RouteObserver::notifyPop(const Route &route, const std::optional<Route> &previous)
{
    Q_EMIT didPop(route, previous);
    // With an overlay on either side of the pop, the subscriptions are dropped without running
    // their callbacks, and routePopped is not emitted. The key will not come back, so keeping them
    // would serve nothing.
    if (!isModal(route.kind) || !previous || !isModal(previous->kind)) {
        const auto it = m_subscriptions.find(route.key);
        if (it != m_subscriptions.end()) {
            const std::vector<Subscription> dropped = std::move(it->second);
            m_subscriptions.erase(it);
            for (const Subscription &s : dropped)
                releaseWatchIfUnused(s.subscriber);
        }
        return;
    }
    // The route is gone for good (keys are never reused): take its subscriptions out first so
    // a callback that subscribes or unsubscribes cannot disturb the walk.
    const auto it = m_subscriptions.find(route.key);
    if (it != m_subscriptions.end()) {
        const std::vector<Subscription> subscribers = std::move(it->second);
        m_subscriptions.erase(it);
        for (const Subscription &s : subscribers) {
            // A subscriber destroyed by an earlier callback has been dropped from the map but
            // not from this copy.
            if (!m_destroyWatch.contains(s.subscriber))
                continue;
            s.onPopped();
        }
        // Waits until the whole walk is over, because the watch is the sign that a subscriber
        // still exists. Released after each callback, it would make the loop skip a subscriber's
        // second subscription to this route.
        for (const Subscription &s : subscribers)
            releaseWatchIfUnused(s.subscriber);
    }
    Q_EMIT routePopped(route.key);
}

} // namespace tessaway
