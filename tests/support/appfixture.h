#pragma once

// A real application core for tests of the screens' C++ side: a VpnService on the test engine
// (found by the loader as the real engine is) with the real encrypted store in a temporary
// folder of the private test session, an AppState loaded from it, and a navigator the
// AppState's route observer watches.

#include "app/appstate.h"
#include "app/navigator.h"
#include "engine/vpnservice.h"
#include "fakes/testengine.h"
#include "profiles/keyprovider.h"
#include "profiles/profilestore.h"
#include "profiles/securestore.h"
#include "support/await.h"

#include <QDBusConnection>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <stdexcept>

namespace testsupport {

class AppFixture
{
public:
    // Call from initTestCase: the session bus must be there for the store's key.
    void setUpOnce()
    {
        if (!m_dir.isValid() || !QDBusConnection::sessionBus().isConnected())
            throw std::runtime_error("no temporary folder or no session bus");
        m_storePath = m_dir.filePath(QStringLiteral("settings.store"));
    }

    // Call from init: an empty store, a fresh service, and an AppState loaded from it.
    void setUp(int disconnectBoundMs = 300)
    {
        testengine::reset();
        testengine::setDisconnectEndsConnects(true);
        QFile::remove(m_storePath);
        tessaway::VpnServiceOptions options;
        options.store = std::make_unique<tessaway::ProfileStore>(std::make_unique<tessaway::SecureStore>(
            m_storePath, tessaway::platformKeyProvider(m_storePath)));
        options.installChannel = false;
        options.disconnectBoundMs = disconnectBoundMs;
        service = std::make_unique<tessaway::VpnService>(std::move(options));
        restart();
    }

    // A new AppState on the same service and store (an application start), and a new
    // navigator on "/".
    void restart()
    {
        navigator.reset();
        state.reset();
        state = std::make_unique<tessaway::AppState>(*service);
        await(state->loadFromStore());
        navigator = std::make_unique<tessaway::Navigator>(QStringLiteral("/"));
        navigator->addObserver(&state->routeObserver());
    }

    // Call from cleanup (after dropping what uses the AppState): no engine connection of this
    // test is left for the next one, even one whose worker is still on its way in.
    void tearDown()
    {
        navigator.reset();
        state.reset();
        if (service && !QTest::qWaitFor([&] {
                testengine::finishAll("");
                return !service->hasLiveConnection();
            }, 5000))
            throw std::runtime_error("an engine connection did not end");
        service.reset();
    }

    std::unique_ptr<tessaway::VpnService> service;
    std::unique_ptr<tessaway::AppState> state;
    std::unique_ptr<tessaway::Navigator> navigator;

private:
    QTemporaryDir m_dir;
    QString m_storePath;
};

} // namespace testsupport
