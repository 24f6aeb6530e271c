// The home screen with many stored profiles, timed on the real application pieces (VpnService
// with an encrypted store, AppState, the QML module and Main.qml as the start-up sequence
// builds them). See bench/README.md and bench/home.sh.
//
//   home_bench write <store file> <count>   stores <count> profiles (not timed)
//   home_bench run <store file>             one round; prints one line of key=value figures
//   home_bench parts <store file>           times the UI-thread pieces of one notification
//   home_bench chart <store file> <scene>   CPU time and memory of the idle application over a
//                                           minute (bench/chart.sh): scene "home" (the home
//                                           screen), "detail" (a connected profile's detail
//                                           screen with its live chart), "disconnected" (the
//                                           detail screen of a disconnected profile), and for
//                                           looking into the cost "hidden" (as "detail", the
//                                           chart not shown), "still" (as "detail", the
//                                           engine's totals never change)
//
// Times are from one QElapsedTimer (monotonic clock). A "stall" is one top-level event
// delivery on the UI thread (QCoreApplication::notify at nesting depth 0): while it runs,
// nothing else on that thread does, frames included (the render loop must be the basic one,
// QSG_RENDER_LOOP=basic, so that a frame's polish, sync and render are one such event and
// frameSwapped is emitted on the UI thread). A 0 ms timer heartbeat measures the same from the
// outside: the longest gap between two of its ticks.
#include "app/appstate.h"
#include "app/localization.h"
#include "app/navigator.h"
#include "app/platformbackends.h"
#include "app/routes.h"
#include "app/startup.h"
#include "app/theme.h"
#include "desktop/userverification.h"
#include "engine/vpnservice.h"
#include "fakes/testengine.h"
#include "profiles/keyprovider.h"
#include "profiles/profile.h"
#include "profiles/profilestore.h"
#include "profiles/securestore.h"
#include "screens/homecontroller.h"
#include "screens/profiledetailstate.h"
#include "screens/profilelistmodel.h"

#include <QApplication>
#include <QDBusConnection>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QLocale>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QRandomGenerator>
#include <QQuickWindow>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

Q_IMPORT_QML_PLUGIN(TessawayPlugin)

using namespace tessaway;

namespace {

QElapsedTimer g_clock;
double nowMs() { return double(g_clock.nsecsElapsed()) / 1e6; }
// CPU time of the calling thread: on a loaded machine an event's wall time also counts the
// time its thread waited for a core; its CPU time does not.
double threadCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// Times every top-level event delivery on the UI thread.
class TimedApplication : public QApplication
{
public:
    using QApplication::QApplication;

    bool notify(QObject *receiver, QEvent *event) override
    {
        if (QThread::currentThread() != thread())
            return QApplication::notify(receiver, event);
        const bool top = m_depth++ == 0;
        const int type = event->type();
        const double start = top ? nowMs() : 0;
        const double cpuStart = top ? threadCpuMs() : 0;
        const bool result = QApplication::notify(receiver, event);
        if (--m_depth == 0 && top) {
            const double took = nowMs() - start;
            const double cpu = threadCpuMs() - cpuStart;
            if (took > longestEvent) {
                longestEvent = took;
                longestEventType = type;
                longestEventCpu = cpu;
            }
            longestCpu = std::max(longestCpu, cpu);
            if (took > 16.0)
                ++eventsOver16;
            if (frameInEvent) {
                frameEvents.push_back(took);
                frameInEvent = false;
            }
        }
        return result;
    }

    void resetStats()
    {
        longestEvent = 0;
        longestEventType = 0;
        longestEventCpu = 0;
        longestCpu = 0;
        eventsOver16 = 0;
        frameEvents.clear();
    }

    double longestEvent = 0;
    int longestEventType = 0;
    double longestEventCpu = 0; // CPU time of the longest event
    double longestCpu = 0;      // the most CPU time any one event took
    int eventsOver16 = 0;
    bool frameInEvent = false;        // set by frameSwapped
    std::vector<double> frameEvents; // durations of the events that drew a frame

private:
    int m_depth = 0;
};

// A 0 ms timer: the longest gap between its ticks while it runs.
class Heartbeat
{
public:
    Heartbeat()
    {
        m_timer.setInterval(0);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const double t = nowMs();
            if (m_last >= 0)
                longestGap = std::max(longestGap, t - m_last);
            m_last = t;
        });
    }
    void start()
    {
        longestGap = 0;
        m_last = nowMs();
        m_timer.start();
    }
    void stop()
    {
        longestGap = std::max(longestGap, nowMs() - m_last);
        m_timer.stop();
    }
    double longestGap = 0;

private:
    QTimer m_timer;
    double m_last = -1;
};

template<typename T>
T await(QFuture<T> future)
{
    if (!future.isFinished()) {
        QEventLoop loop;
        QFutureWatcher<T> watcher;
        QObject::connect(&watcher, &QFutureWatcher<T>::finished, &loop, &QEventLoop::quit);
        watcher.setFuture(future);
        if (!future.isFinished())
            loop.exec();
    }
    if constexpr (std::is_void_v<T>)
        future.waitForFinished();
    else
        return future.result();
}

void runFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

template<typename Pred>
bool runUntil(Pred done, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    }
    return true;
}

std::unique_ptr<VpnService> makeService(const QString &storePath)
{
    VpnServiceOptions options;
    options.store = std::make_unique<ProfileStore>(
        std::make_unique<SecureStore>(storePath, platformKeyProvider(storePath)));
    options.installChannel = false;
    options.disconnectBoundMs = 2000;
    return std::make_unique<VpnService>(std::move(options));
}

ProfilePtr benchProfile(int n)
{
    return std::make_shared<Profile>(Profile::create(QStringLiteral("Profile %1").arg(n),
                                                     QStringLiteral("https://gw%1.example.com").arg(n)));
}

long minorFaults()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The home screen's list: the list view over a ProfileListModel.
QQuickItem *findListView(QQuickItem *item)
{
    if (item->inherits("QQuickListView") && qobject_cast<ProfileListModel *>(item->property("model").value<QObject *>()))
        return item;
    for (QQuickItem *child : item->childItems())
        if (QQuickItem *found = findListView(child))
            return found;
    return nullptr;
}

int writeMode(const QString &path, int count)
{
    auto service = makeService(path);
    ProfileList list;
    list.reserve(size_t(count));
    for (int i = 1; i <= count; ++i)
        list.push_back(benchProfile(i));
    await(service->writeProfiles(list));
    await(service->writeThemeMode(ThemeMode::light));
    await(service->writePasscode(QString()));
    const ProfileList back = await(service->readProfiles());
    if (int(back.size()) != count) {
        std::fprintf(stderr, "home_bench: stored %d profiles, read back %d\n", count, int(back.size()));
        return 1;
    }
    return 0;
}

// Latency of the store's writes of a profile list of about 100 KB (180 profiles of ~570 bytes
// as JSON): encryption, atomic replacement, fsync, from the call until its future is finished.
// One write at a time (7 times, median and max), then 50 issued back to back (until the last).
int storeWriteMode(const QString &path)
{
    auto service = makeService(path);
    ProfileList list;
    for (int i = 1; i <= 180; ++i)
        list.push_back(benchProfile(i));
    await(service->writeProfiles(list)); // the key made and the file created
    std::vector<double> single;
    for (int i = 0; i < 7; ++i) {
        list.front() = benchProfile(1000 + i);
        const double start = nowMs();
        await(service->writeProfiles(list));
        single.push_back(nowMs() - start);
    }
    const double start = nowMs();
    QFuture<void> last;
    for (int i = 0; i < 50; ++i) {
        list.front() = benchProfile(2000 + i);
        last = service->writeProfiles(list);
    }
    await(last);
    const double burst = nowMs() - start;
    const QFileInfo info(path);
    std::printf("storewrite profiles=180 file_bytes=%lld write_ms=%.2f write_max_ms=%.2f burst50_ms=%.2f\n",
                static_cast<long long>(info.size()), median(single), *std::max_element(single.begin(), single.end()), burst);
    return 0;
}

// The UI-thread work of one notification, piece by piece, on a loaded AppState.
int partsMode(const QString &path)
{
    auto service = makeService(path);
    AppState state(*service);
    await(state.loadFromStore());
    const ProfileList &list = state.profiles();
    const int rounds = 7;
    std::vector<double> encode, snapshot, sync, syncOneChanged, lastErrors;
    ProfileListModel model;
    model.setAppState(&state);
    HomeController controller;
    controller.setModel(&model);
    controller.setAppState(&state);
    for (int r = 0; r < rounds; ++r) {
        double t = nowMs();
        const std::string text = profilesToText(list); // what writeProfiles does on its caller's thread
        const QString wide = QString::fromStdString(text);
        encode.push_back(nowMs() - t);
        // A copy of every profile by value: what the caller's thread would still have to do if
        // the encoding moved to the store's thread.
        t = nowMs();
        std::vector<Profile> copies;
        copies.reserve(list.size());
        for (const ProfilePtr &p : list)
            copies.push_back(*p);
        snapshot.push_back(nowMs() - t);
        t = nowMs();
        model.sync();
        sync.push_back(nowMs() - t);
        list.back()->name = QStringLiteral("Renamed %1").arg(r);
        t = nowMs();
        model.sync();
        syncOneChanged.push_back(nowMs() - t);
        t = nowMs();
        Q_EMIT state.rebuilt(); // the controller's rebuild hook: the last-error queue
        lastErrors.push_back(nowMs() - t);
        if (r == 0)
            std::printf("parts profiles=%d stored_json_bytes=%zu\n", int(list.size()), text.size());
    }
    std::printf("parts encode_list_ms=%.2f copy_list_ms=%.2f model_sync_nochange_ms=%.3f model_sync_one_changed_ms=%.3f "
                "rebuild_hooks_ms=%.3f (medians of %d)\n",
                median(encode), median(snapshot), median(sync), median(syncOneChanged), median(lastErrors), rounds);
    std::fflush(stdout);
    _exit(0);
}

int runMode(TimedApplication &app, const QString &path)
{
    QApplication::setQuitOnLastWindowClosed(false);
    QQuickStyle::setStyle(QStringLiteral("Material"));
    QLocale::setDefault(QLocale(QLocale::English));
    registerPlatformBackends();
    testengine::reset();
    testengine::setDisconnectEndsConnects(true);

    auto service = makeService(path);
    auto *state = new AppState(*service, &app);

    // The store read, as startup.cpp does it: Main.qml compiled meanwhile.
    const double readStart = nowMs();
    QFuture<void> storeRead = state->loadFromStore();
    QQmlApplicationEngine *prepared = prepareEngine(&app);
    await(storeRead);
    const double readDone = nowMs();
    const int profiles = state->profileCount();
    // HOME_BENCH_PAUSE_MS: an idle wait between the read and the view, to tell work that
    // merely runs at the same time as the start-up from the start-up's own.
    if (const int pause = qEnvironmentVariableIntValue("HOME_BENCH_PAUSE_MS"); pause > 0)
        runFor(pause);
    const double viewStart = nowMs();
    const long faultsBefore = minorFaults();

    // The root view, as the application builds it, shown at the window size the desktop gives it.
    const double engineMade = nowMs();
    const RootView view = buildRootView(&app, state, LocaleId::fromQLocale(QLocale(QLocale::English)), prepared);
    const double loaded = nowMs();
    QQmlApplicationEngine *engine = view.engine;
    QQuickWindow *window = view.window;
    if (!window) {
        std::fprintf(stderr, "home_bench: Main.qml gave no window\n");
        return 1;
    }
    double firstFrame = -1;
    int frames = 0;
    // Direct: with the basic render loop frameSwapped is emitted on the UI thread.
    QObject::connect(window, &QQuickWindow::frameSwapped, window, [&] {
        if (QThread::currentThread() != app.thread())
            qFatal("frameSwapped off the UI thread: run with QSG_RENDER_LOOP=basic");
        if (firstFrame < 0)
            firstFrame = nowMs();
        ++frames;
        app.frameInEvent = true;
    }, Qt::DirectConnection);
    window->resize(375, 667);
    window->show();
    const double shown = nowMs();
    if (!runUntil([&] { return firstFrame >= 0; }, 30000)) {
        std::fprintf(stderr, "home_bench: no frame within 30 s\n");
        return 1;
    }
    QQuickItem *list = findListView(window->contentItem());
    if (!list || list->property("count").toInt() != profiles) {
        std::fprintf(stderr, "home_bench: the home screen's list is not there or not full (%d rows)\n",
                     list ? list->property("count").toInt() : -1);
        return 1;
    }
    const long viewFaults = minorFaults() - faultsBefore;
    const double firstFrameEvent = app.frameEvents.empty() ? -1 : app.frameEvents.front();
    const int delegatesAtFirstFrame = int(list->property("contentItem").value<QQuickItem *>()->childItems().size());

    // Settle (images load asynchronously, rebuild hooks run), then scroll top to bottom one
    // page per frame: the next step is posted when the previous step's frame is out.
    runFor(300);
    Heartbeat heartbeat;
    std::vector<double> stepTimes;
    app.resetStats();
    heartbeat.start();
    const double scrollStart = nowMs();
    bool done = false;
    double stepStart = 0;
    int framesBefore = frames;
    std::function<void()> step = [&] {
        if (list->property("atYEnd").toBool()) {
            done = true;
            return;
        }
        stepStart = nowMs();
        framesBefore = frames;
        list->setProperty("contentY", list->property("contentY").toReal() + list->height());
    };
    QMetaObject::Connection stepper = QObject::connect(window, &QQuickWindow::frameSwapped, window, [&] {
        if (stepStart > 0)
            stepTimes.push_back(nowMs() - stepStart);
        stepStart = 0;
        QMetaObject::invokeMethod(window, step, Qt::QueuedConnection);
    }, Qt::DirectConnection);
    QMetaObject::invokeMethod(window, step, Qt::QueuedConnection);
    if (!runUntil([&] { return done; }, 600000)) {
        std::fprintf(stderr, "home_bench: the scroll did not end\n");
        return 1;
    }
    const double scrollMs = nowMs() - scrollStart;
    heartbeat.stop();
    QObject::disconnect(stepper);
    const double scrollStall = app.longestEvent;
    const int scrollStallType = app.longestEventType;
    const double scrollStallCpu = app.longestEventCpu, scrollMaxCpu = app.longestCpu;
    const int scrollOver16 = app.eventsOver16;
    const double scrollGap = heartbeat.longestGap;
    const std::vector<double> scrollFrames = app.frameEvents;
    const int lastRow = profiles - 1;

    // One notification at a time, as the user causes it, each given 600 ms to settle.
    auto measure = [&](const std::function<void()> &action, double &stall, double &gap, int &type, double &cpu) {
        runFor(200);
        app.resetStats();
        heartbeat.start();
        QMetaObject::invokeMethod(window, action, Qt::QueuedConnection);
        runFor(600);
        heartbeat.stop();
        stall = app.longestEvent;
        type = app.longestEventType;
        cpu = app.longestCpu;
        gap = heartbeat.longestGap;
    };
    HomeController *home = nullptr;
    for (QObject *o : engine->rootObjects().constFirst()->findChildren<QObject *>())
        if ((home = qobject_cast<HomeController *>(o)))
            break;
    if (!home) {
        std::fprintf(stderr, "home_bench: no HomeController\n");
        return 1;
    }
    double connectStall, connectGap, addStall, addGap, connectCpu, addCpu;
    int connectType, addType;
    // The last row's switch turned on (it is on screen after the scroll), the privacy lock
    // lifted first (the application starts locked; a locked switch opens the drawer instead).
    state->setLocked(false);
    measure([&] { home->turnSwitch(lastRow, true); }, connectStall, connectGap, connectType, connectCpu);
    const bool connectedShown = state->profiles().back()->connected;
    if (!connectedShown)
        std::fprintf(stderr, "home_bench: the last profile is not marked connected (last error: %s)\n",
                     qPrintable(state->profiles().back()->lastErr.value_or(QStringLiteral("none"))));
    // One new profile, as the new profile dialog adds it.
    measure([&] { state->addProfile(benchProfile(profiles + 1)); }, addStall, addGap, addType, addCpu);
    const int rowsAfterAdd = list->property("count").toInt();
    if (rowsAfterAdd != profiles + 1)
        std::fprintf(stderr, "home_bench: %d rows after adding one to %d\n", rowsAfterAdd, profiles);
    // The UI-thread part of each list write the two notifications made: the whole list encoded
    // as JSON text (ProfileStore::writeProfiles), timed here once more on the same list.
    const double encodeStart = nowMs();
    const QString encoded = QString::fromStdString(profilesToText(state->profiles()));
    const double encodeMs = nowMs() - encodeStart;
    // Where the longest scroll frame was, and the frames after the first two steps (the
    // first ones create the delegates the later ones reuse).
    const size_t worstFrame = scrollFrames.empty()
        ? 0 : size_t(std::max_element(scrollFrames.begin(), scrollFrames.end()) - scrollFrames.begin());
    const std::vector<double> warmFrames(scrollFrames.size() > 2 ? scrollFrames.begin() + 2 : scrollFrames.end(),
                                         scrollFrames.end());

    std::printf("run profiles=%d read_ms=%.1f first_frame_ms=%.1f engine_ms=%.1f qml_load_ms=%.1f show_ms=%.1f "
                "first_frame_event_ms=%.1f view_minor_faults=%ld delegates=%d "
                "scroll_steps=%zu scroll_ms=%.0f scroll_stall_ms=%.1f scroll_stall_event=%d "
                "scroll_stall_cpu_ms=%.1f scroll_event_cpu_max_ms=%.1f scroll_events_over_16ms=%d scroll_heartbeat_gap_ms=%.1f "
                "frame_median_ms=%.2f frame_max_ms=%.1f frame_max_index=%zu warm_frame_max_ms=%.1f step_median_ms=%.2f "
                "connect_stall_ms=%.1f connect_event_cpu_max_ms=%.1f connect_stall_event=%d connect_heartbeat_gap_ms=%.1f "
                "add_stall_ms=%.1f add_event_cpu_max_ms=%.1f add_stall_event=%d add_heartbeat_gap_ms=%.1f encode_list_ms=%.1f checks=%s\n",
                profiles, readDone - readStart, firstFrame - viewStart, engineMade - viewStart,
                loaded - engineMade, shown - loaded, firstFrameEvent, viewFaults, delegatesAtFirstFrame, stepTimes.size(), scrollMs, scrollStall, scrollStallType,
                scrollStallCpu, scrollMaxCpu, scrollOver16, scrollGap, median(scrollFrames),
                scrollFrames.empty() ? 0 : *std::max_element(scrollFrames.begin(), scrollFrames.end()),
                worstFrame, warmFrames.empty() ? 0 : *std::max_element(warmFrames.begin(), warmFrames.end()),
                median(stepTimes), connectStall, connectCpu, connectType, connectGap, addStall, addCpu, addType, addGap, encodeMs,
                connectedShown && rowsAfterAdd == profiles + 1 ? "ok" : "FAILED");
    std::fflush(stdout);
    // The engine's blocked connect is released; the process ends without tearing down.
    testengine::finishAll(QByteArray(""));
    _exit(connectedShown && rowsAfterAdd == profiles + 1 ? 0 : 1);
}


// The process's CPU time (user + system, all threads), in ms.
double processCpuMs()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// A line of /proc/self/status ("VmRSS", "VmHWM"), in kB.
long procStatusKb(const char *key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0)
            return std::atol(line.c_str() + prefix.size());
    return -1;
}

template<typename T>
T *findChildOfType(QObject *root)
{
    for (QObject *o : root->findChildren<QObject *>())
        if (auto *found = qobject_cast<T *>(o))
            return found;
    return nullptr;
}

// The application left alone for a minute on one screen: its CPU time and memory. The view is
// built as startup.cpp builds it; see bench/README.md.
int chartMode(const QString &path, const QString &scene)
{
    const bool home = scene == QLatin1String("home");
    const bool disconnected = scene == QLatin1String("disconnected");
    const bool hidden = scene == QLatin1String("hidden");
    const bool still = scene == QLatin1String("still");
    if (!home && !disconnected && !hidden && !still && scene != QLatin1String("detail")) {
        std::fprintf(stderr, "home_bench: unknown chart scene\n");
        return 2;
    }
    const int warmupS = qEnvironmentVariableIsSet("CHART_BENCH_WARMUP_S") ? qEnvironmentVariableIntValue("CHART_BENCH_WARMUP_S") : 10;
    const int seconds = qEnvironmentVariableIsSet("CHART_BENCH_SECONDS") ? qEnvironmentVariableIntValue("CHART_BENCH_SECONDS") : 60;

    QApplication::setQuitOnLastWindowClosed(false);
    QQuickStyle::setStyle(QStringLiteral("Material"));
    QLocale::setDefault(QLocale(QLocale::English));
    registerPlatformBackends();
    testengine::reset();
    testengine::setDisconnectEndsConnects(true);

    auto service = makeService(path);
    auto *state = new AppState(*service, qApp);
    await(state->loadFromStore());
    if (state->profileCount() < 2) {
        std::fprintf(stderr, "home_bench: the chart scenes need at least 2 stored profiles\n");
        return 1;
    }
    auto *navigator = new Navigator(QString::fromLatin1(Routes::homeRoute), qApp);
    navigator->addObserver(&state->routeObserver());
    auto *appearance = new DesktopAppearance(QDBusConnection::sessionBus(), qApp);
    auto *theme = new ThemeController(*state, *appearance, qApp);
    AppLocalizations *localization = AppLocalizations::load(LocaleId::fromQLocale(QLocale(QLocale::English)), qApp);
    auto *engine = new QQmlApplicationEngine(qApp);
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine->addImportPath(QStringLiteral(TESSAWAY_QML_DIR));
    for (QObject *object : {static_cast<QObject *>(state), static_cast<QObject *>(navigator),
                            static_cast<QObject *>(theme), static_cast<QObject *>(localization)})
        QQmlEngine::setObjectOwnership(object, QQmlEngine::CppOwnership);
    engine->setInitialProperties({
        {QStringLiteral("appState"), QVariant::fromValue(state)},
        {QStringLiteral("navigator"), QVariant::fromValue(navigator)},
        {QStringLiteral("theme"), QVariant::fromValue(theme)},
        {QStringLiteral("localization"), QVariant::fromValue(localization)},
        {QStringLiteral("userVerification"), QVariant::fromValue(userVerification())},
    });
    engine->load(QUrl(QStringLiteral("qrc:/qt/qml/Tessaway/app/Main.qml")));
    QQuickWindow *window = engine->rootObjects().isEmpty()
        ? nullptr
        : qobject_cast<QQuickWindow *>(engine->rootObjects().constFirst());
    if (!window) {
        std::fprintf(stderr, "home_bench: Main.qml gave no window\n");
        return 1;
    }
    // Counted on whichever thread draws (the threaded render loop draws on its own).
    std::atomic<int> frames{0};
    QObject::connect(window, &QQuickWindow::frameSwapped, window, [&] { ++frames; }, Qt::DirectConnection);
    window->resize(375, 667);
    window->show();
    if (!runUntil([&] { return frames > 0; }, 30000)) {
        std::fprintf(stderr, "home_bench: no frame within 30 s\n");
        return 1;
    }
    runFor(500);

    // The engine's totals grow every second by varying amounts (up to 2 MB received, 256 kB
    // sent), so that every sample differs and the chart's outline and value range move.
    qint64 sentTotal = 0, receivedTotal = 0;
    QByteArray statusText;
    QTimer traffic;
    traffic.setInterval(1000);
    QObject::connect(&traffic, &QTimer::timeout, [&] {
        QRandomGenerator *random = QRandomGenerator::global();
        sentTotal += random->bounded(256 * 1024);
        receivedTotal += random->bounded(2 * 1024 * 1024);
        statusText = QByteArrayLiteral("{\"Stat\":{\"bytesSent\":") + QByteArray::number(sentTotal)
            + QByteArrayLiteral(",\"bytesReceived\":") + QByteArray::number(receivedTotal) + QByteArrayLiteral("}}");
        testengine::setStatus(statusText.constData());
    });

    ProfileDetailState *detail = nullptr;
    if (!home) {
        state->setLocked(false);
        const ProfilePtr shown = state->profiles().front();
        if (!disconnected) {
            // The engine's vpnConnect blocks until released: the profile stays marked connected
            // with its connection running, as after a connect whose tunnel is up.
            state->connectProfile(shown);
            if (!still)
                traffic.start();
        }
        // As the application does once the engine reports the tunnel up.
        navigator->pushNamed(QString::fromLatin1(Routes::profileDetailRoute), shown->id);
        if (!runUntil([&] { return (detail = findChildOfType<ProfileDetailState>(window)) != nullptr; }, 10000)) {
            std::fprintf(stderr, "home_bench: no detail screen\n");
            return 1;
        }
        if (detail->polling() == disconnected) {
            std::fprintf(stderr, "home_bench: the detail screen %s polling\n", disconnected ? "is" : "is not");
            return 1;
        }
        if (hidden) {
            // The chart block is made and fed, but not drawn.
            runFor(500);
            bool hid = false;
            // By the visual tree: the pages' items are not QObject children of the window's.
            std::function<void(QQuickItem *)> hide = [&](QQuickItem *item) {
                if (QByteArray(item->metaObject()->className()).contains("DeclarativeChart")) {
                    item->setVisible(false);
                    hid = true;
                }
                for (QQuickItem *child : item->childItems())
                    hide(child);
            };
            hide(window->contentItem());
            if (!hid) {
                std::fprintf(stderr, "home_bench: no chart to hide\n");
                return 1;
            }
        }
    }

    runFor(warmupS * 1000);
    const int samplesBefore = detail ? detail->sampleCount() : 0;
    const int framesBefore = frames;
    const long rssBefore = procStatusKb("VmRSS");
    const double wallStart = nowMs();
    const double cpuStart = processCpuMs();
    const double uiCpuStart = threadCpuMs();
    runFor(seconds * 1000);
    const double uiCpu = threadCpuMs() - uiCpuStart;
    const double cpu = processCpuMs() - cpuStart;
    const double wall = nowMs() - wallStart;
    const long rssAfter = procStatusKb("VmRSS");
    const int samples = detail ? detail->sampleCount() - samplesBefore : 0;
    std::printf("chart scene=%s render_loop=%s warmup_s=%d wall_s=%.2f cpu_ms=%.1f cpu_pct=%.3f ui_cpu_ms=%.1f "
                "frames=%d samples_added=%d history=%d rss_start_kb=%ld rss_end_kb=%ld hwm_kb=%ld\n",
                qPrintable(scene), qgetenv("QSG_RENDER_LOOP").constData(), warmupS, wall / 1e3, cpu,
                100.0 * cpu / wall, uiCpu, frames - framesBefore, samples, detail ? detail->sampleCount() : 0,
                rssBefore, rssAfter, procStatusKb("VmHWM"));
    std::fflush(stdout);
    if (detail && !hidden && !still && qEnvironmentVariableIntValue("CHART_BENCH_LEAVE")) {
        // The detail screen left (as its back button does), then 10 s for what it held to go.
        detail = nullptr;
        navigator->pop();
        runFor(10000);
        std::printf("chart_left scene=%s rss_left_kb=%ld hwm_kb=%ld\n", qPrintable(scene), procStatusKb("VmRSS"),
                    procStatusKb("VmHWM"));
        std::fflush(stdout);
    }
    // A picture of the scene as measured, to look at.
    if (const QString shot = qEnvironmentVariable("CHART_BENCH_SCREENSHOT"); !shot.isEmpty())
        window->grabWindow().save(shot);
    testengine::finishAll(QByteArray(""));
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    g_clock.start();
    if (argc < 3) {
        std::fprintf(stderr, "usage: home_bench write <store file> <count> | storewrite <store file> | run <store file> | parts <store file> | chart <store file> <scene>\n");
        return 2;
    }
    TimedApplication app(argc, argv);
    const QString mode = QString::fromLocal8Bit(argv[1]);
    const QString path = QString::fromLocal8Bit(argv[2]);
    try {
        if (mode == QLatin1String("write") && argc >= 4)
            return writeMode(path, std::atoi(argv[3]));
        if (mode == QLatin1String("storewrite"))
            return storeWriteMode(path);
        if (mode == QLatin1String("parts"))
            return partsMode(path);
        if (mode == QLatin1String("chart") && argc >= 4) {
            // Ends without tearing down, as "run" does.
            const int status = chartMode(path, QString::fromLocal8Bit(argv[3]));
            std::fflush(stdout);
            std::fflush(stderr);
            _exit(status);
        }
        if (mode == QLatin1String("run")) {
            // Ends without tearing down: the pieces built for the round are left as they are.
            const int status = runMode(app, path);
            std::fflush(stdout);
            std::fflush(stderr);
            _exit(status);
        }
    } catch (const std::exception &error) {
        std::fprintf(stderr, "home_bench: %s\n", error.what());
        return 1;
    }
    std::fprintf(stderr, "home_bench: unknown mode\n");
    return 2;
}
