// Changes made while the store's folder cannot take a write (a full disk, a read-only folder):
// the user is told at once, in the window's message (AppState::saveProblem) and on the row of the
// profile concerned, the change stays in effect, and the next write of anything stores it with
// the rest. The real store and keyring, with its file-system calls made through a seam that
// fails them as a full disk or a read-only folder does.
#include "app/appstate.h"
#include "app/navigator.h"
#include "engine/vpnservice.h"
#include "fakes/testengine.h"
#include "homecontroller.h"
#include "newprofiledraft.h"
#include "profiledetailstate.h"
#include "profilelistmodel.h"
#include "profiles/keyprovider.h"
#include "profiles/profilestore.h"
#include "profiles/securestore.h"
#include "profiles/securestore_files.h"
#include "support/await.h"

#include <QDBusConnection>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

using namespace tessaway;
using testsupport::await;

namespace {

// The system's calls, except while `failure` is set: ENOSPC (a full disk) fails every write of
// the temporary file, EROFS (a read-only folder) its creation.
class FailingDisk final : public StoreFiles
{
public:
    std::atomic<int> failure = 0;

    int makeTempFile(QByteArray &pathTemplate) override
    {
        if (failure == EROFS) {
            errno = EROFS;
            return -1;
        }
        return StoreFiles::makeTempFile(pathTemplate);
    }
    ssize_t write(int fd, const char *data, std::size_t size) override
    {
        if (failure == ENOSPC) {
            errno = ENOSPC;
            return -1;
        }
        return StoreFiles::write(fd, data, size);
    }
};

const QString kept = QStringLiteral("Kept");

} // namespace

class TestSaveFailure : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_path;
    FailingDisk *m_disk = nullptr; // owned by the store
    std::unique_ptr<VpnService> m_service;
    std::unique_ptr<AppState> m_state;
    std::unique_ptr<Navigator> m_navigator;
    std::unique_ptr<ProfileListModel> m_model;
    std::unique_ptr<HomeController> m_controller;

    // An application start on the store file: service, state loaded and unlocked, the home
    // screen's model and controller.
    void start()
    {
        stop();
        auto disk = std::make_unique<FailingDisk>();
        m_disk = disk.get();
        VpnServiceOptions options;
        options.store = std::make_unique<ProfileStore>(
            std::make_unique<SecureStore>(m_path, platformKeyProvider(m_path), std::move(disk)));
        options.installChannel = false;
        m_service = std::make_unique<VpnService>(std::move(options));
        m_state = std::make_unique<AppState>(*m_service);
        await(m_state->loadFromStore());
        m_state->setLocked(false);
        m_navigator = std::make_unique<Navigator>(QStringLiteral("/"));
        m_navigator->addObserver(&m_state->routeObserver());
        m_model = std::make_unique<ProfileListModel>();
        m_model->setAppState(m_state.get());
        m_controller = std::make_unique<HomeController>();
        m_controller->setModel(m_model.get());
        m_controller->setAppState(m_state.get());
    }

    void stop()
    {
        m_controller.reset();
        m_model.reset();
        m_navigator.reset();
        m_state.reset();
        m_service.reset();
        m_disk = nullptr;
    }

    QStringList rowNames() const
    {
        QStringList names;
        for (int i = 0; i < m_model->rowCount(); ++i)
            names << m_model->data(m_model->index(i), ProfileListModel::NameRole).toString();
        return names;
    }

    QString lineOf(const QString &name) const
    {
        for (int i = 0; i < m_model->rowCount(); ++i) {
            if (m_model->data(m_model->index(i), ProfileListModel::NameRole).toString() == name)
                return m_model->data(m_model->index(i), ProfileListModel::StatusLineRole).toString();
        }
        return QStringLiteral("<no row %1>").arg(name);
    }

    QByteArray fileBytes() const
    {
        QFile file(m_path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY(QDBusConnection::sessionBus().isConnected());
        m_path = m_dir.filePath(QStringLiteral("settings.store"));
    }

    void init()
    {
        testengine::reset();
        QFile::remove(m_path);
        start();
        await(m_state->addProfile(std::make_shared<Profile>(Profile::create(kept, QStringLiteral("vpn.example.com")))));
        await(m_state->saveProfiles());
        await(m_state->setThemeMode(ThemeMode::light));
        QCOMPARE(m_state->saveProblem(), QString());
    }

    void cleanup() { stop(); }

    // Each change is made as its screen makes it while writes fail; then the disk takes them again
    // and another setting is changed, and a new start finds both.
    void aFailedWriteIsToldKeptAndStoredByTheNextOne_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("row"); // the row whose line tells; "" when none
        QTest::addColumn<int>("cause");
        QTest::newRow("add") << "add" << "new.example.com" << ENOSPC;
        QTest::newRow("edit") << "edit" << "Renamed" << ENOSPC;
        QTest::newRow("delete") << "delete" << "" << ENOSPC;
        QTest::newRow("passcode") << "passcode" << "" << ENOSPC;
        QTest::newRow("theme") << "theme" << "" << ENOSPC;
        QTest::newRow("add, read-only folder") << "add" << "new.example.com" << EROFS;
    }
    void aFailedWriteIsToldKeptAndStoredByTheNextOne()
    {
        QFETCH(QString, change);
        QFETCH(QString, row);
        QFETCH(int, cause);
        const QString reason = QString::fromLocal8Bit(std::strerror(cause)); // "No space left on device"
        const QString message = QStringLiteral("Could not save settings: ") + reason;
        const QString note = QStringLiteral("Not saved: ") + reason;

        // What the change shows, now and after the restart.
        const auto shown = [&] {
            if (change == QLatin1String("add"))
                return rowNames() == QStringList{kept, QStringLiteral("new.example.com")};
            if (change == QLatin1String("edit"))
                return rowNames() == QStringList{QStringLiteral("Renamed")};
            if (change == QLatin1String("delete"))
                return rowNames().isEmpty();
            if (change == QLatin1String("passcode"))
                return m_state->passcode() == QLatin1String("2468");
            return m_state->themeMode() == ThemeMode::dark;
        };

        const QByteArray before = fileBytes();
        m_disk->failure = cause;
        NewProfileDraft draft;
        std::unique_ptr<ProfileDetailState> detail;
        if (change == QLatin1String("add")) {
            draft.setAppState(m_state.get());
            draft.setUrl(QStringLiteral("https://new.example.com"));
            draft.submit();
        } else if (change == QLatin1String("edit")) {
            const QString id = m_state->profiles().front()->id;
            detail = std::make_unique<ProfileDetailState>();
            detail->setProfileId(id);
            detail->setRouteKey(m_navigator->restorablePushNamed(QStringLiteral("/profile_detail"), id));
            detail->setAppState(m_state.get());
            QCoreApplication::processEvents();
            detail->finishEdit(QStringLiteral("name"), QStringLiteral("Renamed"));
        } else if (change == QLatin1String("delete")) {
            m_controller->removeRow(0);
        } else if (change == QLatin1String("passcode")) {
            (void)m_state->setPasscode(QStringLiteral("2468"));
        } else {
            m_state->setThemeModeName(QStringLiteral("dark"));
        }

        QTRY_COMPARE(m_state->saveProblem(), message);
        QVERIFY2(shown(), qPrintable(rowNames().join(QLatin1Char(','))));
        if (!row.isEmpty())
            QTRY_COMPARE(lineOf(row), note);
        for (int i = 0; i < m_model->rowCount(); ++i) { // only the row concerned
            const QString name = m_model->data(m_model->index(i), ProfileListModel::NameRole).toString();
            if (name != row)
                QVERIFY2(!lineOf(name).contains(note), qPrintable(name));
        }
        QCOMPARE(fileBytes(), before);

        // Room again: the next write, of another setting, stores the change too.
        m_disk->failure = 0;
        if (change == QLatin1String("passcode") || change == QLatin1String("theme"))
            await(m_state->saveProfiles());
        else
            await(m_state->setThemeMode(ThemeMode::dark));
        QCOMPARE(m_state->saveProblem(), QString());
        if (!row.isEmpty())
            QTRY_VERIFY(!lineOf(row).contains(note));
        QVERIFY(fileBytes() != before);

        detail.reset();
        start();
        QVERIFY2(shown(), qPrintable(rowNames().join(QLatin1Char(','))));
        QCOMPARE(m_state->saveProblem(), QString());
    }
};

QTEST_MAIN(TestSaveFailure)
#include "tst_savefailure.moc"
