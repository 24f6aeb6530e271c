/*
 * Exercises the page stack: how a route name chooses a screen, how pushes and pops change the list
 * model, and who hears about a pop. A push returns a key, which later serves to close that route
 * or to subscribe to it through a RouteObserver attached to the navigator. Subscriptions belong to
 * one route and end with its pop. Several tests destroy a navigator, a subscriber or a route at an
 * awkward moment to check that nothing stale is kept or called.
 */
#include "app/navigator.h"
#include "app/routes.h"

#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace tessaway;

class TestNavigator : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void routeTable_data()
    {
        // The name is a QVariant so that "no name" (invalid) and an empty string are separate
        // rows; both lead to Home.
        QTest::addColumn<QVariant>("name");
        QTest::addColumn<int>("screen");

        QTest::newRow("/") << QVariant(QStringLiteral("/")) << int(Routes::Home);
        QTest::newRow("/settings") << QVariant(QStringLiteral("/settings")) << int(Routes::Settings);
        QTest::newRow("/profile_detail") << QVariant(QStringLiteral("/profile_detail")) << int(Routes::ProfileDetail);
        // Names match as whole strings: from here down, a slash, a space, another letter case or a
        // mere prefix sends the route to Home rather than to the nearest screen.
        QTest::newRow("trailing slash") << QVariant(QStringLiteral("/settings/")) << int(Routes::Home);
        QTest::newRow("detail trailing slash") << QVariant(QStringLiteral("/profile_detail/")) << int(Routes::Home);
        QTest::newRow("letter case") << QVariant(QStringLiteral("/Settings")) << int(Routes::Home);
        QTest::newRow("detail letter case") << QVariant(QStringLiteral("/PROFILE_DETAIL")) << int(Routes::Home);
        QTest::newRow("prefix only") << QVariant(QStringLiteral("/profile")) << int(Routes::Home);
        QTest::newRow("leading space") << QVariant(QStringLiteral(" /settings")) << int(Routes::Home);
        QTest::newRow("empty") << QVariant(QString()) << int(Routes::Home);
        QTest::newRow("none") << QVariant() << int(Routes::Home);
    }

    void routeTable()
    {
        QFETCH(QVariant, name);
        QFETCH(int, screen);
        QCOMPARE(int(Routes::screenForName(name)), screen);
        // The stack's model says the same for a pushed page.
        Navigator navigator;
        // An invalid variant cannot go through pushNamed, which takes a string; push with nullopt
        // makes the nameless route.
        if (name.isValid())
            navigator.pushNamed(name.toString(), QStringLiteral("id-1"));
        else
            navigator.push(std::nullopt, QStringLiteral("id-1"));
        // Row 0 is the bottom of the stack, so the newest route sits at depth() - 1, here row 1
        // above the initial Home.
        const QModelIndex top = navigator.index(navigator.depth() - 1);
        QCOMPARE(navigator.data(top, Navigator::ScreenRole).toInt(), screen);
        // The argument is carried unchanged, never checked.
        QCOMPARE(navigator.data(top, Navigator::ArgumentRole).toString(), QStringLiteral("id-1"));
    }

    void startsWithHomeAndKeepsBottom()
    {
        Navigator navigator;
        QCOMPARE(navigator.depth(), 1);
        QCOMPARE(navigator.topName(), QStringLiteral("/"));
        // The last route refuses to go and pop() reports it, so the depth stays at least 1 and
        // there is a top to show.
        QVERIFY(!navigator.pop());
        QCOMPARE(navigator.depth(), 1);
    }

    void observerSeesPagesAndDialogs()
    {
        RouteObserver observer;
        QVERIFY(!observer.navigator());
        auto navigator = std::make_unique<Navigator>();
        navigator->addObserver(&observer);
        // Attaching is what links the two: the observer had no navigator before addObserver().
        QCOMPARE(observer.navigator(), navigator.get());

        QSignalSpy pushes(&observer, &RouteObserver::didPush);
        QSignalSpy pops(&observer, &RouteObserver::didPop);
        const quint64 dialog = navigator->pushDialog();
        QCOMPARE(navigator->top().kind, RouteKind::dialog);
        // A dialog has no name at all, which differs from an empty one.
        QVERIFY(!navigator->top().name);
        QCOMPARE(pushes.size(), 1);
        // The key returned by the push names the route to close, so the caller closes its own
        // dialog and not whatever happens to be on top.
        QVERIFY(navigator->popRoute(dialog));
        QCOMPARE(pops.size(), 1);
        // Closing a dialog that is no longer on top pops nothing.
        const quint64 second = navigator->pushDialog();
        navigator->pushNamed(QStringLiteral("/profile_detail"));
        // The page pushed above now covers the dialog. Popping by position would have removed that
        // page instead.
        QVERIFY(!navigator->popRoute(second));
        // Home, the dialog and the page: the refused call left all three in place.
        QCOMPARE(navigator->depth(), 3);

        // The navigator dies before its observer here. The observer must drop its pointer, or
        // navigator() would return a dangling one.
        navigator.reset();
        QVERIFY(!observer.navigator());
    }

    void popTellsSubscribers_data()
    {
        QTest::addColumn<int>("belowKind");
        QTest::addColumn<int>("poppedKind");
        // Subscribers are told when both the popped route and the one uncovered are a page or a
        // dialog; an overlay on either side keeps the pop silent.
        QTest::addColumn<bool>("told");

        QTest::newRow("page over page") << int(RouteKind::page) << int(RouteKind::page) << true;
        QTest::newRow("dialog over page") << int(RouteKind::page) << int(RouteKind::dialog) << true;
        QTest::newRow("page over dialog") << int(RouteKind::dialog) << int(RouteKind::page) << true;
        QTest::newRow("overlay over page") << int(RouteKind::page) << int(RouteKind::overlay) << false;
        QTest::newRow("page over overlay") << int(RouteKind::overlay) << int(RouteKind::page) << false;
    }

    void popTellsSubscribers()
    {
        QFETCH(int, belowKind);
        QFETCH(int, poppedKind);
        QFETCH(bool, told);

        Navigator navigator;
        RouteObserver observer;
        navigator.addObserver(&observer);
        // The names are not in the route table and need not be: only the kinds matter here. Home
        // stays beneath both routes.
        const quint64 below = navigator.push(QStringLiteral("/below"), {}, RouteKind(belowKind));
        const quint64 popped = navigator.push(QStringLiteral("/popped"), {}, RouteKind(poppedKind));

        QObject first, second, other;
        QStringList calls;
        // Two subscribers on the popped route show that both are called, in the order they
        // subscribed. The third, on the route below, must stay quiet because its own route is not
        // popped.
        observer.subscribe(&first, popped, [&] { calls << QStringLiteral("first"); });
        observer.subscribe(&second, popped, [&] { calls << QStringLiteral("second"); });
        observer.subscribe(&other, below, [&] { calls << QStringLiteral("below"); });
        QSignalSpy poppedSignal(&observer, &RouteObserver::routePopped);

        QVERIFY(navigator.pop());
        QCOMPARE(calls, (told ? QStringList{"first", "second"} : QStringList{}));
        // The general signal follows the same rule as the callbacks, so it is silent for overlays
        // as well.
        QCOMPARE(poppedSignal.size(), told ? 1 : 0);
        // The popped route's subscriptions are gone; the route below keeps its own.
        QCOMPARE(observer.subscriptionCount(popped), 0);
        // The subscriptions of the popped route go even when nobody was told; otherwise the
        // overlay rows would leave callbacks behind for a key that is gone.
        QCOMPARE(observer.subscriptionCount(below), 1);
    }

    void destroyedSubscriberIsNotCalled()
    {
        Navigator navigator;
        RouteObserver observer;
        navigator.addObserver(&observer);
        const quint64 key = navigator.pushNamed(QStringLiteral("/profile_detail"), QStringLiteral("a"));

        int kept = 0, dropped = 0, unsubscribed = 0;
        QObject keeper;
        auto screen = std::make_unique<QObject>();
        QObject leaver;
        observer.subscribe(&keeper, key, [&] { ++kept; });
        // The QObject passed to subscribe() also limits the callback's life: destroying it ends
        // the subscription without a call to unsubscribe().
        observer.subscribe(screen.get(), key, [&] { ++dropped; });
        observer.subscribe(&leaver, key, [&] { ++unsubscribed; });
        screen.reset();
        observer.unsubscribe(&leaver);
        // Three subscribed, one was destroyed and one unsubscribed. The count is taken before the
        // pop, so dead entries are not merely skipped at call time.
        QCOMPARE(observer.subscriptionCount(key), 1);

        QVERIFY(navigator.pop());
        QCOMPARE(kept, 1);
        QCOMPARE(dropped, 0);
        QCOMPARE(unsubscribed, 0);
    }

    // A subscriber's callback that destroys a later subscriber of the same route (a screen
    // closing its child) must not call into the destroyed one.
    void callbackDestroyingLaterSubscriber()
    {
        Navigator navigator;
        RouteObserver observer;
        navigator.addObserver(&observer);
        const quint64 key = navigator.pushNamed(QStringLiteral("/profile_detail"));
        QObject first;
        auto second = std::make_unique<QObject>();
        int secondCalls = 0;
        // The order of subscription matters: this callback runs first and destroys the next
        // subscriber while the notification is still under way. The check for a live subscriber
        // therefore has to happen just before each call, not once for the whole list.
        observer.subscribe(&first, key, [&] { second.reset(); });
        observer.subscribe(second.get(), key, [&] { ++secondCalls; });
        QVERIFY(navigator.pop());
        QCOMPARE(secondCalls, 0);
    }

    void modelFollowsStack()
    {
        Navigator navigator;
        QSignalSpy inserted(&navigator, &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(&navigator, &QAbstractItemModel::rowsRemoved);
        navigator.restorablePushNamed(QStringLiteral("/profile_detail"), QStringLiteral("id-7"));
        QCOMPARE(navigator.rowCount(), 2);
        // A push announces exactly one insertion, so a view adds one page and keeps those beneath
        // it.
        QCOMPARE(inserted.size(), 1);
        const QVariantMap top = navigator.routeMap(1);
        QCOMPARE(top.value("name").toString(), QStringLiteral("/profile_detail"));
        QCOMPARE(top.value("argument").toString(), QStringLiteral("id-7"));
        QCOMPARE(top.value("screen").toInt(), int(Routes::ProfileDetail));
        // The map gives the kind as the enum value of Navigator, so it is compared with
        // Navigator::Page and not with RouteKind.
        QCOMPARE(top.value("kind").toInt(), int(Navigator::Page));
        // Keys differ between routes on the stack; popRoute() and subscriptions rely on that to
        // address a single route.
        QVERIFY(navigator.routeAt(0).key != navigator.routeAt(1).key);
        navigator.pop();
        QCOMPARE(removed.size(), 1);
        QCOMPARE(navigator.rowCount(), 1);
    }
};

QTEST_GUILESS_MAIN(TestNavigator)
#include "tst_navigator.moc"
