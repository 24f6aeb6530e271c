// A writer process killed at random points never leaves the store unreadable or older than its
// last acknowledged write: a write is atomic. A killed process loses nothing the kernel already
// has, so this cannot tell whether a write was flushed to the disk; the flushes are followed in
// tst_securestore_durability.

#include "profiles/securestore.h"
#include "support/storetest.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <signal.h>

using namespace tessaway;
using namespace tessaway::test;

class TestSecureStoreCrash : public QObject
{
    Q_OBJECT

private slots:
    void killedWriterLeavesLastAcknowledgedValue();
};

namespace {

// The numbers the writer acknowledged so far; fails on anything else.
qint64 lastAcknowledged(const QByteArray &output, qint64 previous)
{
    qint64 last = previous;
    for (const QByteArray &line : output.split('\n')) {
        if (line.isEmpty())
            continue;
        bool ok = false;
        const qint64 n = line.toLongLong(&ok);
        if (!ok)
            throw std::runtime_error("writer: " + line.toStdString());
        if (n != last + 1)
            throw std::runtime_error("writer acknowledged out of order: " + line.toStdString());
        last = n;
    }
    return last;
}

} // namespace

void TestSecureStoreCrash::killedWriterLeavesLastAcknowledgedValue()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("settings.store"));
    const quint32 seed = QRandomGenerator::global()->generate();
    qInfo("seed %u", seed);
    QRandomGenerator random(seed);

    qint64 stored = 0; // value found after the previous round
    int killedMidWrite = 0;
    for (int round = 0; round < 200; ++round) {
        QProcess writer;
        writer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        writer.start(probePath(), {QStringLiteral("write-loop"), path});
        QVERIFY2(writer.waitForStarted(), qPrintable(writer.errorString()));

        QByteArray output;
        QElapsedTimer clock;
        clock.start();
        // Half the rounds die at any point from start-up on (opening, key lookup, first write);
        // the others once writing is under way.
        const bool afterFirstWrite = round % 2 == 1;
        const qint64 delay = afterFirstWrite ? random.bounded(0, 15) : random.bounded(0, 60);
        if (afterFirstWrite) {
            while (!output.contains('\n') && clock.elapsed() < 10000
                   && writer.state() == QProcess::Running) {
                writer.waitForReadyRead(100);
                output += writer.readAllStandardOutput();
            }
            clock.restart();
        }
        while (clock.elapsed() < delay && writer.state() == QProcess::Running) {
            writer.waitForReadyRead(int(qMax<qint64>(1, delay - clock.elapsed())));
            output += writer.readAllStandardOutput();
        }
        QCOMPARE(writer.state(), QProcess::Running);
        ::kill(pid_t(writer.processId()), SIGKILL);
        QVERIFY(writer.waitForFinished());
        output += writer.readAllStandardOutput();

        qint64 acknowledged = 0;
        try {
            acknowledged = lastAcknowledged(output, stored);
        } catch (const std::exception &e) {
            QFAIL(e.what());
        }

        const bool tempLeft = !QDir(dir.path())
                                   .entryList({QStringLiteral("settings.store.tmp-*")}, QDir::Files)
                                   .isEmpty();
        killedMidWrite += tempLeft;

        SecureStore store(path, platformKeyProvider(path));
        std::optional<QString> value;
        try {
            value = await(store.read(QStringLiteral("counter")));
        } catch (const std::exception &e) {
            QFAIL(qPrintable(QStringLiteral("round %1: the store does not open: %2")
                                 .arg(round)
                                 .arg(QString::fromUtf8(e.what()))));
        }
        const qint64 found = value ? value->section(QLatin1Char(':'), 0, 0).toLongLong() : 0;
        // The write after the last acknowledged one may or may not have landed; nothing older.
        QVERIFY2(found == acknowledged || found == acknowledged + 1,
                 qPrintable(QStringLiteral("round %1: stored %2, last acknowledged %3")
                                .arg(round)
                                .arg(found)
                                .arg(acknowledged)));
        QVERIFY(QDir(dir.path())
                    .entryList({QStringLiteral("settings.store.tmp-*")}, QDir::Files)
                    .isEmpty());
        stored = found;
    }
    qInfo("final value %lld, %d kills left a temp file behind", stored, killedMidWrite);
    QVERIFY(stored > 0);
}

QTEST_GUILESS_MAIN(TestSecureStoreCrash)
#include "tst_securestore_crash.moc"
