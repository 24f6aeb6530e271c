#pragma once

#include "app/appstate.h"
#include "profilelistmodel.h"
#include "profiles/profile.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace tessaway {




// What the home screen does when the user acts on a row, and the window's queue of last-error
// messages (one at a time, each for messageDuration, with messageGapMs between two). Rows are
// named by their index in `model`; the view only asks and shows: it opens the drawer on
// drawerRequested, the new profile dialog on newProfileRequested, the one-time-password prompt
// on otpRequested, the status sheet on statusReady, and the window shows a message bar while
// `message` is not empty.
//
// The privacy lock: while the AppState is locked, opening a profile and turning one on ask for
// the drawer, where the lock dialog waits, and do nothing else. Everything else stays possible
// while locked: adding a profile, its status, deleting it and turning it off ("PINNED", the
// switch); none of them shows a profile's settings or starts a tunnel.
class HomeController : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(tessaway::AppState *appState READ appState WRITE setAppState NOTIFY appStateChanged FINAL)
    Q_PROPERTY(tessaway::ProfileListModel *model READ model WRITE setModel NOTIFY modelChanged FINAL)
    // The last error shown now; "" when no message bar shows.
    Q_PROPERTY(QString message READ message NOTIFY messageChanged FINAL)
    // How long each message shows, in milliseconds.
    Q_PROPERTY(int messageDuration READ messageDuration WRITE setMessageDuration NOTIFY messageDurationChanged FINAL)

public:
    // The pause between two messages, so that one visibly ends before the next begins.
    static constexpr int messageGapMs = 300;

    explicit HomeController(QObject *parent = nullptr);

    AppState *appState() const { return m_appState; }
    void setAppState(AppState *state);
    ProfileListModel *model() const { return m_model; }
    void setModel(ProfileListModel *model);
    QString message() const { return m_message; }
    int messageDuration() const { return m_messageDuration; }
    void setMessageDuration(int ms);

    // The add action: the new profile dialog (also while locked).
    Q_INVOKABLE void add();
    // A tap on the row: the drawer when locked, else the profile's detail screen.
    Q_INVOKABLE void open(int row);
    // The user turned the row's switch. Off disconnects (no lock check). On: the drawer when
    // locked; else the one-time-password prompt when the first remote asks for one; else
    // connect.
    Q_INVOKABLE void turnSwitch(int row, bool on);
    // The prompt's text: becomes the first remote's secretKey as typed (when there is a
    // remotes list with an entry), then the profile connects.
    Q_INVOKABLE void submitOtp(const QString &code);
    // The prompt was dismissed: nothing connects.
    Q_INVOKABLE void dismissOtp();
    // Asks the engine for the row's status; statusReady follows (also while locked).
    Q_INVOKABLE void showStatus(int row);
    // "PINNED": disconnects the row's profile (only clears its last error when it is not
    // connected). Not subject to the lock.
    Q_INVOKABLE void disconnectRow(int row);
    // "DELETE": removes the row's profile at once (also while locked).
    Q_INVOKABLE void removeRow(int row);

    // The sheet's rows for a status text (see statusEntries).
    Q_INVOKABLE static QVariantList statusRows(const QString &statusText);

Q_SIGNALS:
    void appStateChanged();
    void modelChanged();
    void messageChanged();
    void messageDurationChanged();
    void drawerRequested();
    void newProfileRequested();
    void otpRequested(const QString &profileName);
    // `text` is the engine's status text ("{}" when not connected); `rows` its entries, empty
    // when the sheet shows the text itself.
    void statusReady(const QString &profileName, const QString &text, const QVariantList &rows);

private:
    ProfilePtr profileAt(int row) const;
    // True (and the drawer asked for) when locked.
    bool refusedWhileLocked();
    // After each build of the list: queues every profile's new last error.
    void takeLastErrors();
    void showNextMessage();

    QPointer<AppState> m_appState;
    QPointer<ProfileListModel> m_model;
    QMetaObject::Connection m_rebuildHook;
    ProfilePtr m_otpProfile;
    QHash<const Profile *, QString> m_told; // the last error queued for each listed profile
    QStringList m_pendingMessages;
    QString m_message;
    int m_messageDuration = 4000;
    QTimer m_messageTimer;
    QTimer m_messageGap;
};

} // namespace tessaway
