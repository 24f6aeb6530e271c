#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include <functional>

namespace tessaway {

// Whether the desktop shows a tray (a StatusNotifierItem host or an XEmbed tray), watched for
// as long as the application runs: a tray host may start or end at any time. Without a tray
// the window is the only way to the application, so closing it exits (as the tray's "Exit"
// does), the settings offer "Exit", and the window says once that no tray was found.
class TrayAvailability : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made once at start-up.")
    Q_PROPERTY(bool available READ available NOTIFY availableChanged FINAL)
    Q_PROPERTY(QString notice READ notice NOTIFY noticeChanged FINAL)

public:
    using Probe = std::function<bool()>;
    static constexpr int defaultPollMs = 2000;

    // `probe` answers whether a tray is there now (QSystemTrayIcon::isSystemTrayAvailable in
    // the application); `exit` ends the application as the tray's "Exit" does. Qt gives no
    // signal for a tray host that comes or goes, so the probe is asked every `pollMs`.
    TrayAvailability(Probe probe, std::function<void()> exit, int pollMs = defaultPollMs,
                     QObject *parent = nullptr);

    static const QString noTrayNotice;

    bool available() const { return m_available; }
    // "" or the line telling that no tray was found. Set the first time no tray is found, gone
    // when the user dismisses it or a tray appears, and never set again in this run.
    QString notice() const { return m_notice; }

    // Asks the probe now.
    void refresh();
    Q_INVOKABLE void dismissNotice();
    // "Exit" from the window (the settings row offered without a tray).
    Q_INVOKABLE void exitApplication();
    // The window was asked to close: ends the application when no tray is there now; with a
    // tray the window stays (the tray's menu leads back to it). Returns whether it exits.
    bool closeRequested();

Q_SIGNALS:
    void availableChanged();
    void noticeChanged();

private:
    void setNotice(const QString &notice);

    Probe m_probe;
    std::function<void()> m_exit;
    QTimer m_poll;
    bool m_available = true;
    bool m_noticeGiven = false;
    QString m_notice;
};

} // namespace tessaway
