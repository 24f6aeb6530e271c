/*
 * Puts a fresh AppState and Navigator, for each test, on the one VpnService that lives as long as
 * the process. Since the service, its store and the test engine outlast a test, reset first ends
 * what still runs, then empties the store, and restart loads a new AppState from it. Fixtures
 * change the AppState and wait until the store has caught up. The checks read either the live
 * profile list, the store or the engine's call log, which m_callsSeen cuts to the calls of
 * interest.
 */
#include "harness.h"

#include "app/appstate.h"
#include "app/navigator.h"
#include "app/routes.h"
#include "app/startup.h"
#include "engine/vpnservice.h"
#include "fakes/testengine.h"
#include "support/mappedfiles.h"
#include "profiles/profile.h"
#include "support/await.h"

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QFile>
#include <QJsonDocument>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTest>

using namespace tessaway;
using testsupport::await;

namespace {

// Goes through JSON text, so QML gets plain lists and maps. The top level has to be an array or an
// object: QJsonDocument takes nothing else.
QVariant jsonToVariant(const Json &json)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(json.dump())).toVariant();
}

} // namespace

QmlTestHarness::QmlTestHarness(QObject *parent)
    : QObject(parent)
{
    VpnServiceOptions options;
    options.installChannel = false;
    options.disconnectBoundMs = 2000;
    m_service = &VpnService::instance(std::move(options));
    reset();
}

QmlTestHarness::~QmlTestHarness()
{
    settleEngine();
}

void QmlTestHarness::settleEngine()
{
    if (!m_service)
        return;
    testengine::setDisconnectEndsConnects(true);
    // A worker may still be on its way into vpnConnect: end it once it is there.
    if (!QTest::qWaitFor([&] {
            // Repeated on each poll, because one call would miss a worker that gets there later.
            // qWaitFor runs the event loop between polls.
            testengine::finishAll(QByteArray(""));
            return !m_service->hasLiveConnection();
        }, 5000))
        qFatal("an engine connection of the previous test did not end");
}

void QmlTestHarness::reset()
{
    settleEngine();
    // Left to the owner's destructor, the children would go in the order they were added.
    if (m_windowOwner) // the window before what its bindings read
        qDeleteAll(m_windowOwner->findChildren<QQmlApplicationEngine *>(Qt::FindDirectChildrenOnly));
    m_windowOwner.reset();
    m_navigator.reset();
    if (m_state)
        m_state.release()->deleteLater(); // QML bindings may still read it during this event
    // Each write is awaited before restart, whose AppState would otherwise load the previous
    // test's data.
    await(m_service->writeProfiles({}));
    await(m_service->writePasscode(QString()));
    await(m_service->writePasscodeAttempts({}));
    await(m_service->writeThemeMode(ThemeMode::system));
    testengine::reset();
    testengine::setDisconnectEndsConnects(true);
    m_callsSeen = 0;
    restart();
}

QObject *QmlTestHarness::openWindow()
{
    m_windowOwner = std::make_unique<QObject>();
    const RootView view = buildRootView(m_windowOwner.get(), m_state.get(),
                                        AppLocalizations::supportedLocales().constFirst());
    return view.window;
}

void QmlTestHarness::restart()
{
    // Deferred deletion also keeps the old AppState, and with it the route observer, alive while
    // the navigator that points to it is destroyed.
    if (m_state)
        m_state.release()->deleteLater();
    m_navigator.reset();
    m_state = std::make_unique<AppState>(*m_service);
    await(m_state->loadFromStore());
    m_navigator = std::make_unique<Navigator>(QString::fromLatin1(Routes::homeRoute));
    m_navigator->addObserver(&m_state->routeObserver());
    // Both properties share this signal. It comes last, so bindings reread them when the state is
    // loaded and the navigator exists.
    Q_EMIT appStateChanged();
}

QString QmlTestHarness::addProfile(const QVariantMap &spec)
{
    auto p = std::make_shared<Profile>(Profile::create(spec.value(QStringLiteral("name")).toString(),
                                                       spec.value(QStringLiteral("host")).toString()));
    if (spec.contains(QStringLiteral("type"))) {
        const auto type = profileTypeFromName(spec.value(QStringLiteral("type")).toString());
        if (!type)
            qFatal("unknown profile type in a test fixture");
        p->type = *type;
    }
    // Has to come before the remotes are dropped, as front() needs an entry: with otp true and
    // remotes "empty", the flag is set and then the list is cleared.
    if (spec.value(QStringLiteral("otp")).toBool())
        p->remotes->front().otp = true;
    const QString remotes = spec.value(QStringLiteral("remotes")).toString();
    if (remotes == QLatin1String("absent"))
        p->remotes.reset();
    else if (remotes == QLatin1String("empty"))
        p->remotes->clear();
    if (spec.value(QStringLiteral("local")).toString() == QLatin1String("absent"))
        p->local.reset();
    // Tested with contains, so that an empty text given on purpose is still set.
    if (spec.contains(QStringLiteral("lastErr")))
        p->lastErr = spec.value(QStringLiteral("lastErr")).toString();
    await(m_state->addProfile(p));
    await(m_service->readProfiles()); // ordered after the write addProfile started
    return p->id;
}

// The writes are not awaited one by one; the read at the end is ordered after them. A count of 2
// gives "Profile 1" on gw1.example.com and "Profile 2" on gw2.example.com.
void QmlTestHarness::addProfiles(int count)
{
    for (int i = 0; i < count; ++i) {
        auto p = std::make_shared<Profile>(
            Profile::create(QStringLiteral("Profile %1").arg(i + 1), QStringLiteral("gw%1.example.com").arg(i + 1)));
        m_state->addProfile(p);
    }
    await(m_service->readProfiles());
}

void QmlTestHarness::setLastError(const QString &id, const QVariant &text)
{
    ProfilePtr p = m_state->profileById(id);
    // Both null and undefined from JavaScript clear the error, while "" sets an empty one. The id
    // must be that of a listed profile.
    p->lastErr = text.isNull() ? OptText() : OptText(text.toString());
    await(m_state->saveProfiles());
}

QVariant QmlTestHarness::profileJson(const QString &id) const
{
    for (const ProfilePtr &p : m_state->profiles())
        if (p->id == id)
            return jsonToVariant(p->toJson());
    return {};
}

QVariantList QmlTestHarness::storedProfiles()
{
    return jsonToVariant(profilesToJson(await(m_service->readProfiles()))).toList();
}

QUrl QmlTestHarness::writeTempFile(const QString &name, const QByteArray &content)
{
    // A file of the same name is overwritten. The folder lasts as long as the harness, so files
    // survive a reset.
    QFile file(m_files.filePath(name));
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        qFatal("a test file could not be written");
    return QUrl::fromLocalFile(file.fileName());
}

QUrl QmlTestHarness::writeTempFileFromBase64(const QString &name, const QString &base64)
{
    return writeTempFile(name, QByteArray::fromBase64(base64.toLatin1()));
}

QUrl QmlTestHarness::makeTempFolder(const QString &name)
{
    if (!QDir(m_files.path()).mkpath(name))
        qFatal("a test folder could not be made");
    return QUrl::fromLocalFile(m_files.filePath(name));
}

void QmlTestHarness::connectProfile(const QString &id)
{
    // Returns without waiting for the tunnel; a test polls tunnelUp for that.
    m_state->connectProfile(m_state->profileById(id));
}

bool QmlTestHarness::tunnelUp(const QString &id) const
{
    for (const ProfilePtr &p : m_state->profiles())
        if (p->id == id)
            return m_state->tunnelUp(*p);
    return false;
}

void QmlTestHarness::setPasscode(const QString &code)
{
    await(m_state->setPasscode(code));
}

QString QmlTestHarness::storedPasscode()
{
    return await(m_service->readPasscode()).value_or(QString());
}

QString QmlTestHarness::storedThemeMode()
{
    return themeModeName(await(m_service->readThemeMode()));
}

void QmlTestHarness::storeThemeModeDirectly(const QString &name)
{
    const auto mode = themeModeFromName(name);
    if (!mode)
        qFatal("unknown theme mode in a test fixture");
    await(m_service->writeThemeMode(*mode));
}

QString QmlTestHarness::clipboardText()
{
    return QGuiApplication::clipboard()->text();
}

QStringList QmlTestHarness::engineCalls() const
{
    QStringList calls;
    const QStringList all = testengine::calls();
    for (const QString &call : all.mid(m_callsSeen)) {
        if (call == QLatin1String("initLogger"))
            continue;
        // Compares with the last call kept, not the last one logged: vpnConnect, vpnDisconnect,
        // initLogger, vpnDisconnect gives vpnConnect, vpnDisconnect.
        if (call == QLatin1String("vpnDisconnect") && !calls.isEmpty() && calls.last() == call)
            continue;
        calls << call;
    }
    return calls;
}

void QmlTestHarness::clearEngineCalls()
{
    // Moves the starting point and leaves the log itself alone: after 5 logged calls, engineCalls
    // begins with the sixth.
    m_callsSeen = int(testengine::calls().size());
}

void QmlTestHarness::finishConnections(const QString &message)
{
    testengine::finishAll(message.toUtf8());
}

void QmlTestHarness::setEngineStatus(const QString &text)
{
    // Static because the engine is handed a bare pointer: the bytes must stay valid after this
    // returns, until the next call replaces them.
    static QByteArray held;
    held = text.toUtf8();
    testengine::setStatus(held.constData());
}

void QmlTestHarness::report(const QVariantMap &report)
{
    m_service->handleChannelCall(QStringLiteral("statusChanged"), QVariant(report));
}

bool QmlTestHarness::mapped(const QString &part)
{
    // If the maps cannot be read, the list holds a placeholder and this answers true, so a test
    // expecting false fails instead of passing unnoticed.
    return !tessaway::test::mappedFiles(part).isEmpty();
}
