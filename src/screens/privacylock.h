#pragma once

#include "app/appstate.h"
#include "screens/passcodepad.h"

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

namespace tessaway {


// The settings view's privacy lock: when to open the LockDialog, its route on the root
// navigator, what its passcode pad and the user verification do to the AppState.
//
// The LockDialog is an unnamed dialog route on the navigator of appState.routeObserver, drawn
// by a popup of the view. At most one is open per PrivacyLock. The route is the truth: the
// dialog is open from the push to the pop of its route, whoever pops it; openDialog() asks
// the view to show its popup (the pad already reset for it: create mode when no passcode is
// stored, unlock mode otherwise), closeDialog() to hide it.
//
// Lock check: once each time `shown` turns true (the drawer opened: the user asks), after the
// next build of a loaded AppState, a locked AppState opens the dialog; "Privacy" (lockNow())
// and check() open it too. Other builds (a theme switch, a status report) open nothing: a
// dialog the user dismissed stays closed, and the desktop's prompt is not started again.
//
// Pad: a created code starts appState.setPasscode (not waited for; a failed write only goes to
// the debug log) and closes the dialog; once the code is stored the dialog opens again, in
// unlock mode. Entries in unlock mode are checked by appState.checkPasscode, which
// counts wrong ones; while the wait it imposes runs, the pad shows it and takes no digits. An
// accepted code unlocks and closes.
//
// Verification: `verifier` is any object with start() and cancel() methods and a verified()
// signal (the desktop's user verification, or a test's stand-in); none means unavailable. It
// is started right after the dialog has opened in unlock mode and by verify(); cancelled when
// the dialog closes. verified() unlocks and closes the dialog if it is still open (a late yes
// only unlocks).
class PrivacyLock : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(tessaway::AppState *appState READ appState WRITE setAppState NOTIFY appStateChanged FINAL)
    Q_PROPERTY(QObject *verifier READ verifier WRITE setVerifier NOTIFY verifierChanged FINAL)
    Q_PROPERTY(bool shown READ shown WRITE setShown NOTIFY shownChanged FINAL)
    Q_PROPERTY(bool dialogOpen READ dialogOpen NOTIFY dialogOpenChanged FINAL)
    Q_PROPERTY(tessaway::PasscodePad *pad READ pad CONSTANT FINAL)

public:
    explicit PrivacyLock(QObject *parent = nullptr);
    ~PrivacyLock() override;

    AppState *appState() const { return m_appState; }
    void setAppState(AppState *state);
    QObject *verifier() const { return m_verifier; }
    void setVerifier(QObject *verifier);
    bool shown() const { return m_shown; }
    void setShown(bool shown);
    bool dialogOpen() const { return m_routeKey != 0; }
    PasscodePad *pad() { return &m_pad; }

    // The lock check the user asked for: opens the dialog when shown, locked and no dialog is
    // open.
    Q_INVOKABLE void check();
    // The "Privacy" row: lock, then open the dialog (unless open already).
    Q_INVOKABLE void lockNow();
    // The popup has finished opening: starts the verification in unlock mode.
    Q_INVOKABLE void dialogOpened();
    // The extra key: starts the verification (again).
    Q_INVOKABLE void verify();
    // The popup has closed, for whatever reason (dismissed, Escape, closeDialog()): its route
    // is popped if still there.
    Q_INVOKABLE void dialogClosed();

Q_SIGNALS:
    void appStateChanged();
    void verifierChanged();
    void shownChanged();
    void dialogOpenChanged();
    void openDialog();
    void closeDialog();

private Q_SLOTS:
    void onVerified();

private:
    void checkOnce();
    void open();
    void close();
    void onRoutePopped(const Route &route);
    void unlock();
    void cancelVerification();
    void showWait();

    QPointer<AppState> m_appState;
    QPointer<QObject> m_verifier;
    QMetaObject::Connection m_rebuildHook;
    QMetaObject::Connection m_popWatch;
    QMetaObject::Connection m_verifiedWatch;
    QMetaObject::Connection m_attemptsWatch;
    bool m_shown = false;
    bool m_checkPending = false; // shown since the last check: the next build of a loaded state checks
    bool m_verifying = false; // started since the dialog opened: cancel it on close
    quint64 m_routeKey = 0;
    PasscodePad m_pad;
};

} // namespace tessaway
