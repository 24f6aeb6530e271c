/*
 * Turns the login entry on and off and reports its state to the interface. The state is not
 * cached: on() combines the tray's availability with a look at the disk, and setOn() writes or
 * deletes the file that entryPath() names. Only the last failure text is remembered, for
 * description(). The changed signal follows both tray changes and setOn() calls, so bound
 * properties are read again.
 */
#include "desktop/loginstart.h"

#include "desktop/trayavailability.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace tessaway {

const QString LoginStart::offeredText = QStringLiteral("Open Tessaway in the tray when you log in");
const QString LoginStart::noTrayText =
    QStringLiteral("Needs a tray to start in, and this desktop shows none");

namespace {

// One argument of a freedesktop.org desktop entry's Exec key: quoted when it
// holds a reserved character, with `"`, `` ` ``, `$` and `\` escaped inside the quotes; `%`
// doubled (field codes). The key's value is a string, whose own escaping doubles each `\` once
// more.
QString execArgument(const QString &argument)
{
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    QString arg = argument;
    arg.replace(u'%', QStringLiteral("%%"));
    // An empty argument needs quotes too, or it would disappear from the command line.
    bool quote = arg.isEmpty();
    for (QChar c : arg)
        quote = quote || reserved.contains(c);
    if (quote) {
        QString quoted;
        for (QChar c : arg) {
            if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
                quoted += u'\\';
            quoted += c;
        }
        arg = u'"' + quoted + u'"';
    }
    // Backslashes come first, otherwise those added for newline and tab below would be doubled as
    // well. A path /opt/a$b is "/opt/a\$b" after quoting and "/opt/a\\$b" in the file.
    arg.replace(u'\\', QStringLiteral("\\\\"));
    arg.replace(u'\n', QStringLiteral("\\n"));
    arg.replace(u'\t', QStringLiteral("\\t"));
    return arg;
}

} // namespace

LoginStart::LoginStart(QString executable, TrayAvailability *tray, QObject *parent)
    : QObject(parent)
    , m_executable(std::move(executable))
    , m_tray(tray)
{
    if (tray)
        connect(tray, &TrayAvailability::availableChanged, this, &LoginStart::changed);
}

QString LoginStart::entryPath()
{
    // XDG base directories: an unset, empty or relative XDG_CONFIG_HOME means ~/.config.
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (config.isEmpty() || !QDir::isAbsolutePath(config))
        config = QDir::homePath() + QStringLiteral("/.config");
    return QDir(config).filePath(QStringLiteral("autostart/%1.desktop").arg(QLatin1String(appId)));
}

QByteArray LoginStart::entryContent(const QString &executable)
{
    // Both markers are filled in a single arg() call, so a percent sign followed by a digit in the
    // path is not taken for a marker.
    const QString text = QStringLiteral(
                             "[Desktop Entry]\n"
                             "Type=Application\n"
                             "Name=Tessaway\n"
                             "Comment=Starts Tessaway in the tray\n"
                             "Icon=%1\n"
                             "Exec=%2 --hidden\n"
                             "Terminal=false\n"
                             "NoDisplay=true\n"
                             "X-GNOME-Autostart-enabled=true\n")
                             .arg(QLatin1String(appId), execArgument(executable));
    return text.toUtf8();
}

bool LoginStart::available() const
{
    // The pointer is a QPointer, so a tray object that has been destroyed also counts as none.
    return !m_tray || m_tray->available();
}

bool LoginStart::entryExists() const
{
    return QFileInfo::exists(entryPath());
}

bool LoginStart::on() const
{
    // Without a tray this is false even if the entry exists. The file stays, so the switch reads
    // on again once a tray appears.
    return available() && entryExists();
}

QString LoginStart::description() const
{
    // A missing tray outranks a stored error, which is kept and shows again when the tray returns.
    if (!available())
        return noTrayText;
    return m_error.isEmpty() ? offeredText : m_error;
}

bool LoginStart::setOn(bool wanted)
{
    if (!available()) {
        // The row already says why; the switch goes back to off.
        Q_EMIT changed();
        return false;
    }
    // Stays empty when there is nothing to do: switching off with no entry present succeeds.
    QString error;
    if (wanted) {
        const QString path = entryPath();
        QSaveFile file(path);
        // The order matters: QSaveFile puts its temporary file in the target folder, so the folder
        // must exist before open(). The entry is replaced only by commit(), so a failure earlier
        // leaves the old one intact.
        if (!QDir().mkpath(QFileInfo(path).absolutePath()) || !file.open(QIODevice::WriteOnly)
            || file.write(entryContent(m_executable)) < 0 || !file.commit())
            error = QStringLiteral("Could not write %1: %2").arg(path, file.errorString());
    } else if (entryExists()) {
        QFile file(entryPath());
        if (!file.remove())
            error = QStringLiteral("Could not remove %1: %2").arg(file.fileName(), file.errorString());
    }
    // Stored before the signal, so that listeners read the new text; a success clears the previous
    // failure.
    m_error = error;
    Q_EMIT changed();
    return error.isEmpty();
}

} // namespace tessaway
