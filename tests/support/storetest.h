#pragma once
// Helpers for the encrypted-store tests: waiting on store futures without blocking the event
// loop the completions need, and the probe process.

#include "profiles/keyprovider.h"
#include "support/await.h"

#include <QCoreApplication>
#include <QFile>
#include <QFuture>
#include <QProcess>
#include <QTimer>

#include <exception>
#include <optional>
#include <stdexcept>

namespace tessaway::test {

using testsupport::await;

// The StoreError a future fails with; none when it succeeds or fails otherwise.
template <typename T>
std::optional<StoreError> storeFailure(QFuture<T> future)
{
    try {
        await(future);
    } catch (const StoreError &error) {
        return error;
    } catch (...) {
    }
    return std::nullopt;
}

inline QString probePath()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/securestore_probe");
}

// Runs the probe to the end and gives its output lines.
inline QStringList runProbe(const QStringList &args, const QString &program = probePath())
{
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(program, args);
    if (!p.waitForFinished(30000)) {
        // TERM first: the session script ends what it started only when it can run its trap.
        p.terminate();
        if (!p.waitForFinished(5000)) {
            p.kill();
            p.waitForFinished();
        }
    }
    return QString::fromUtf8(p.readAllStandardOutput()).split(QLatin1Char('\n'),
                                                               Qt::SkipEmptyParts);
}

inline QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArrayLiteral("<absent>");
    return f.readAll();
}

} // namespace tessaway::test
