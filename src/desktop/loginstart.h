#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace tessaway {

class TrayAvailability;

// "Start at login": a desktop entry in the user's autostart folder (XDG Autostart:
// $XDG_CONFIG_HOME/autostart, ~/.config/autostart when unset) named after the application's
// id, which starts the running executable hidden in the tray (`--hidden`). Offered only while
// the desktop shows a tray: a hidden start without one would leave no way to the window.
class LoginStart : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made once at start-up.")
    // The switch: the entry is there and a tray is shown.
    Q_PROPERTY(bool on READ on NOTIFY changed FINAL)
    // Whether the switch can be flipped (a tray is shown).
    Q_PROPERTY(bool available READ available NOTIFY changed FINAL)
    // The row's line: what the switch does, why it is off, or why the last flip failed.
    Q_PROPERTY(QString description READ description NOTIFY changed FINAL)

public:
    static constexpr const char *appId = "com.brannox.demo";
    static const QString offeredText;
    static const QString noTrayText;

    // `executable`: the absolute path started at login. `tray`: none counts as a tray shown.
    LoginStart(QString executable, TrayAvailability *tray, QObject *parent = nullptr);

    // Where the entry goes, from the environment at the time of the call.
    static QString entryPath();
    // The entry's content for `executable` (quoted for the Exec key where it must be).
    static QByteArray entryContent(const QString &executable);

    bool on() const;
    bool available() const;
    QString description() const;
    // Whether the entry is there now.
    bool entryExists() const;

    // Writes (true) or removes (false) the entry; refused while no tray is shown. Returns
    // whether the entry is now as asked; a failure's reason goes into description.
    Q_INVOKABLE bool setOn(bool wanted);

Q_SIGNALS:
    void changed();

private:
    QString m_executable;
    QPointer<TrayAvailability> m_tray;
    QString m_error;
};

} // namespace tessaway
