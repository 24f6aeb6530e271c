#pragma once
// The files a process has mapped, from /proc/<pid>/maps: what the loader tests check of the
// libraries the built executables and libraries bring in.

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>

namespace tessaway::test {

// The files mapped by process `pid` (0: this process) whose name contains `part`.
inline QStringList mappedFiles(const QString &part, qint64 pid = 0)
{
    QFile maps(pid ? QStringLiteral("/proc/%1/maps").arg(pid) : QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return {QStringLiteral("<no maps>")};
    QStringList files;
    for (const QByteArray &line : maps.readAll().split('\n')) {
        const int slash = line.indexOf('/');
        if (slash < 0)
            continue;
        const QString file = QString::fromLocal8Bit(line.mid(slash));
        if (file.contains(part) && !files.contains(file))
            files << file;
    }
    return files;
}

} // namespace tessaway::test
