#pragma once

#include "app/browserlogin.h"
#include "app/navigator.h"
#include "app/passcodeattempts.h"
#include "app/profileholder.h"
#include "profiles/profile.h"
#include "profiles/profilestore.h"

#include <QFuture>
#include <QObject>
#include <QPromise>
#include <QSet>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tessaway {

class VpnService;

// The one application-wide state: the profile list, the profile connected last, the theme mode,
// the privacy-lock passcode and flag, and the route observer through which code outside the
// view tree reaches the root navigator. Every change the user makes goes through an operation
// here; the operations reach the engine and the store through the VpnService.
//
// Notification. changed() is the AppState's notification: emitted synchronously, once, at the
// step each operation names; with direct connections every listener runs once, in registration
// order, on the UI thread. QML properties below use it as their NOTIFY signal, so every binding
// on the AppState is re-evaluated on each notification ("every notification rebuilds every
// screen").
//
// Rebuild hooks. Behaviour that a screen runs "on each build" (queueing a row's last-error
// message, the settings view's lock check, starting/stopping the detail screen's poll timer,
// closing swipe panes) must NOT hang on changed() directly: a build happens after the
// operation that notified has finished its synchronous steps, as a frame would. Screens attach
// such behaviour with onRebuild() (the one place this rule lives): the hook runs once on the
// UI event loop after one or more notifications (several notifications within one event give
// one rebuild), plus once right after it is attached (the screen's own first build). The hook
// is dropped when its context object is destroyed. QML can use the rebuilt() signal likewise.
//
// Unset fields: themeMode, profiles and passcode are unset from construction until
// loadFromStore completes; reading one of them before that throws Error (a programming error).
//
// Waiting steps run as QFuture continuations on the UI thread (this object's thread); between
// them other events (status reports among them) may run. Failures travel in the returned
// futures as Error exceptions; a store write that fails, waited for or not, also shows in
// saveProblem until a later write stores its change.
class AppState : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The AppState is made by the start-up sequence.")
    Q_PROPERTY(bool loaded READ isLoaded NOTIFY changed FINAL)
    // "system", "light" or "dark"; "" before loading.
    Q_PROPERTY(QString themeMode READ themeModeName NOTIFY changed FINAL)
    // lockedChanged is a property signal for bindings only: setLocked never notifies.
    Q_PROPERTY(bool locked READ locked NOTIFY lockedChanged FINAL)
    Q_PROPERTY(int profileCount READ profileCount NOTIFY changed FINAL)
    Q_PROPERTY(tessaway::ProfileHolder *currentProfile READ currentProfileHolder CONSTANT FINAL)
    Q_PROPERTY(tessaway::RouteObserver *routeObserver READ routeObserverPtr CONSTANT FINAL)
    // The login that continues in the user's browser (the engine's "openLoginPage").
    Q_PROPERTY(tessaway::BrowserLogin *browserLogin READ browserLoginPtr CONSTANT FINAL)
    // "Could not save settings: <the system's reason>" while a failed write's change is held
    // unsaved (every later write stores it with the rest); "" when everything is saved.
    Q_PROPERTY(QString saveProblem READ saveProblem NOTIFY changed FINAL)

public:
    // Construction order: currentProfile (none), routeObserver (no subscriptions), the service,
    // the notifier, then vpnService.setStatusHandler(handleStatusChanged), effective at once.
    explicit AppState(VpnService &vpnService, QObject *parent = nullptr);
    ~AppState() override;

    VpnService &vpnService() const { return m_vpnService; }
    ProfileHolder &currentProfile() { return *m_currentProfile; }
    const ProfileHolder &currentProfile() const { return *m_currentProfile; }
    RouteObserver &routeObserver() { return *m_routeObserver; }

    // Throw Error before loadFromStore has set them.
    ThemeMode themeMode() const;
    const ProfileList &profiles() const;
    const QString &passcode() const;
    bool locked() const { return m_locked; }
    bool isLoaded() const { return m_themeMode && m_profiles && m_passcode; }

    // Theme mode, then profile list, then passcode ("" when none) and the count of wrong
    // passcode entries with its wait, each after the previous read completed; then notify. Every loaded profile is marked disconnected in memory: no
    // tunnel outlives the process, whatever the stored flag says.
    QFuture<void> loadFromStore();
    // The same for a start that shows the first rows at once: `shown` completes (and the state
    // is loaded) with the first `rows` profiles in the list, `whole` once the rest has been read
    // and appended after them (notify). Until then every call that changes or writes the list
    // (connect, disconnect, add, remove, update, save) is held, and runs in its turn once the
    // whole list is in, so nothing is written without the rest and nothing is lost or reordered.
    struct Loading
    {
        QFuture<void> shown;
        QFuture<void> whole;
    };
    Loading loadFromStoreInTwo(std::size_t rows);
    // Whether the rest of the list is still being read (see loadFromStoreInTwo).
    bool restOfListPending() const { return m_restPending; }

    // A "statusChanged" report. Throws Error before changing anything when "connected" is
    // absent or not a boolean, or, for false with a current profile, when "msg" is present and
    // not a text. true: mark the current profile connected and, unless the navigator's top
    // route (a dialog counts) is "/profile_detail", push "/profile_detail" with the current
    // profile's id (no argument when none); no notification. false: with a current profile,
    // mark it disconnected with "msg" as lastErr (none when absent), notify, then clear
    // currentProfile.
    // While locked the push is held: nothing shows a profile's settings before the user has
    // unlocked. The unlock that follows pushes it (on the event loop, once the lock's dialog
    // has gone) if that profile's tunnel is still up.
    void handleStatusChanged(const QVariantMap &report);
    // The engine took a code of the running connection's HOTP token: its stored secret gets
    // the next counter ("counter") and the list is written at once, so no code is used twice,
    // also when the login then fails. The channel is open to every program of the user, and a
    // counter once stored cannot go back, so one is taken only while that profile's login runs
    // (its engine connection is started and its tunnel not up yet), only forward, and at most
    // tokenStepsPerLogin beyond the counter the login started from. Anything else throws
    // Error (the caller's error reply) and changes nothing.
    void handleTokenUsed(const QVariantMap &report);
    // Each code libopenconnect computes moves the counter by one, and a login answers one
    // one-time-password form (a second is the gateway's refusal); the margin covers a report
    // lost on the way (the engine waits 2 s for each), and stays well inside the look-ahead
    // window an HOTP gateway keeps for codes it never saw, so a counter moved that far still
    // logs in.
    static constexpr quint64 tokenStepsPerLogin = 3;

    // Connection changes. A profile's `connected` flag is the position of its switch: what
    // the user asked for last. It changes at once, when the user asks, and at most one profile
    // is marked connected at any time. The engine follows one change at a time, in order:
    // the running connection is ended (and its worker has returned) before the next one is
    // started, so there is never more than one engine connection, and every closing message
    // of the running connection reaches handleStatusChanged. Asks that pile up while a change
    // runs are carried out as one: the engine goes straight to the latest wish.
    // connectionPending() tells which switches are not there yet; tunnelUp() which one the
    // engine has confirmed ("connected" true).
    //
    // Nothing when p is marked connected. A profile of a type the engine cannot connect stays
    // disconnected and gets a last error saying so. Otherwise the profile marked connected
    // before (if any) is marked disconnected with its last error cleared, p's last error is
    // cleared, p is marked connected; notify. Then the engine follows: the running connection
    // is ended (list written, notify), p's connection is started and p becomes current
    // (notify). Completes once the engine has caught up with every ask made so far; fails
    // when the running connection could not be ended (the switches then show what runs) or
    // p's could not be started (p is marked disconnected with the reason).
    QFuture<void> connectProfile(ProfilePtr p);
    // p marked disconnected with its last error cleared; notify. When p's connection runs,
    // it is ended (then the list is written and listeners are notified); otherwise the list
    // is written now. Completes like connectProfile; when ending fails, p shows connected
    // again.
    QFuture<void> disconnectProfile(ProfilePtr p);
    // Whether p's switch shows a state the engine has not reached yet: marked connected with
    // no connection of its own running, or marked disconnected while its connection still
    // runs.
    bool connectionPending(const Profile &p) const;
    // Whether p's connection runs and the engine has reported its tunnel up.
    bool tunnelUp(const Profile &p) const;
    // The engine's finer state of p's running tunnel as its last "statusChanged" report gave
    // it ("connected", "reconnecting"); "" when the tunnel is not up or no report named one.
    QString engineState(const Profile &p) const;
    // Whether p's connection is being made again on the application's own account: it ended
    // for the network or an expired session (the engine's closing messages say which), p
    // needs nobody at the keyboard (no one-time password to type, or a token that computes it;
    // a password or a certificate is stored), and it had not been tried again since its tunnel was last up. Its switch stays
    // on and no last error is shown meanwhile; a second such end, a failure to log in or the
    // user's own switch ends it as usual.
    bool retrying(const Profile &p) const;
    // Whether a connection's closing message allows retrying on the application's account.
    static bool endedForNetworkOrSession(const QString &closingMessage);
    // Appends p unless an equal profile is listed; writes (not waited for) and notifies.
    QFuture<void> addProfile(ProfilePtr p);
    // Removes the first profile equal to p (if any); writes (not waited for) and notifies.
    // When the removed profile was marked connected, its connection is ended (not waited
    // for): a tunnel must not outlive the row that controls it. currentProfile is not touched.
    QFuture<void> removeProfile(const ProfilePtr &p);
    // The listed profile with e's id takes e's settings (copySettingsFrom); notify; no write.
    // Fails with Error when no listed profile has that id.
    QFuture<void> updateProfile(const ProfilePtr &e);
    // The first listed profile with this id. Throws Error when there is none.
    ProfilePtr profileById(const QString &id) const;
    // writeProfiles and wait; then notify.
    QFuture<void> saveProfiles();
    // "{}" when p is not marked connected (no engine call); else the engine's status report.
    QFuture<QString> profileStatus(const ProfilePtr &p);
    // Nothing when mode is the current one. Otherwise set it, notify, then writeThemeMode
    // and wait (a failed write fails the operation after the new mode is in effect).
    QFuture<void> setThemeMode(ThemeMode mode);
    // writePasscode and wait; then set passcode and notify, also when the write failed (the
    // store keeps the passcode for its next write; the failure is passed on).
    QFuture<void> setPasscode(const QString &passcode);
    // No notification, no store write. Unlocking releases a held "/profile_detail" push (see
    // handleStatusChanged).
    void setLocked(bool locked);

    // A complete passcode entry of the lock screen. Refused, uncompared and uncounted, while the
    // wait after too many wrong entries runs; otherwise compared in constant time with the
    // stored passcode. A wrong entry is counted and the count with its wait's end is written
    // (not waited for); a correct one clears a count (written likewise). Does not unlock.
    PasscodeVerdict checkPasscode(const QString &entry);
    PasscodeAttempts &passcodeAttempts() { return *m_passcodeAttempts; }
    BrowserLogin &browserLogin() { return *m_browserLogin; }
    BrowserLogin *browserLoginPtr() const { return m_browserLogin; }
    // The user's Cancel of a login in the browser: the running connection ends and its profile
    // shows browserLoginCancelled as its last error.
    void cancelBrowserLogin();
    static constexpr const char *browserLoginCancelled = "The login in the browser was cancelled.";

    // See saveProblem above. unsavedNote: the row's line for p while its latest change (an
    // add or an edit) is held unsaved ("Not saved: <reason>"); "" otherwise.
    QString saveProblem() const;
    QString unsavedNote(const Profile &p) const;

    // See "Rebuild hooks" above. Returns the connection (already made).
    QMetaObject::Connection onRebuild(QObject *context, std::function<void()> hook);

    // QML-facing forms.
    QString themeModeName() const;
    int profileCount() const { return m_profiles ? int(m_profiles->size()) : 0; }
    ProfileHolder *currentProfileHolder() { return m_currentProfile; }
    RouteObserver *routeObserverPtr() { return m_routeObserver; }
    Q_INVOKABLE void setThemeModeName(const QString &name);
    Q_INVOKABLE void setLockedFromUi(bool locked) { setLocked(locked); }

Q_SIGNALS:
    // The AppState's notification (see the class comment).
    void changed();
    // Emitted on the event loop after one or more changed() notifications (see onRebuild).
    void rebuilt();
    void lockedChanged();
    // connectionPending() or tunnelUp() may have changed for some profile. Not the AppState's
    // notification: a "connected" true report notifies nobody else.
    void connectionStateChanged();

private:
    void notify();
    ProfileList &mutableProfiles();
    void writeProfilesWithoutWaiting();
    QFuture<void> writeList();
    // Runs `start` now, or, while the rest of the list is being read, once it is in.
    template<typename T, typename Fn>
    QFuture<T> whenWholeList(Fn start);
    // What the store gave at start: every profile is marked disconnected (no tunnel outlives
    // the process), then notify.
    void takeLoaded(ThemeMode theme, ProfileList list, const std::optional<QString> &passcode,
                    const std::optional<PasscodeAttemptRecord> &attempts);
    void takeRestOfList(ProfileList rest);
    // The user turned p's switch off: p is marked disconnected, no longer wanted.
    void turnOff(const ProfilePtr &p);

    // The engine side of connection changes (see connectProfile).
    QFuture<void> afterReconcile();
    void scheduleReconcile();
    void reconcile();
    void onConnectionEnded();
    void onEndFailed(const QString &reason);
    void settleWaiters(const std::exception_ptr &failure);
    void releaseHeldDetail();
    void writePasscodeAttempts(const PasscodeAttemptRecord &record);

    // Field order as the product defines it.
    VpnService &m_vpnService;
    ProfileHolder *m_currentProfile;
    RouteObserver *m_routeObserver;
    std::optional<ThemeMode> m_themeMode;
    std::optional<ProfileList> m_profiles;
    std::optional<QString> m_passcode;
    bool m_restPending = false;      // loadFromStoreInTwo: the rest of the list is being read
    bool m_listWriteHeld = false;    // ... and a write of the list was asked for meanwhile
    std::vector<std::function<void()>> m_heldCalls; // ... and these calls wait for it
    bool m_locked = true;
    bool m_rebuildPending = false;
    PasscodeAttempts *m_passcodeAttempts;
    BrowserLogin *m_browserLogin;
    bool m_detailHeld = false;  // a "connected" true report came while locked
    QSet<QString> m_unsavedIds; // profiles added or edited since their last write that landed

    ProfilePtr m_wanted;        // the profile marked connected, or none
    ProfilePtr m_live;          // the profile whose engine connection runs, or none
    bool m_tunnelUp = false;    // the engine reported m_live's tunnel up
    QString m_liveEngineState;  // the "state" of the last report on m_live's tunnel
    ProfilePtr m_retrying;      // being connected again on the application's account
    bool m_liveReportedOver = false; // a report said m_live's connection is over
    std::optional<quint64> m_loginCounter; // the HOTP counter m_live's login started from
    bool m_ending = false;      // the running connection is being ended
    bool m_userEnded = false;   // ... because the user asked (its last error is cleared)
    bool m_reconcileQueued = false;
    std::vector<std::shared_ptr<QPromise<void>>> m_waiters;
};

} // namespace tessaway
