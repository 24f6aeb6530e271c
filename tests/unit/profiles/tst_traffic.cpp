// The traffic history of a detail screen: samples from status answers, the byte texts, and the
// chart's smoothed outline.
#include "profiles/traffic.h"

#include <QSignalSpy>
#include <QTest>

using namespace tessaway;

// Amounts are differences between the running totals of two reports, so the tests feed totals in
// and check what each sample makes of them.
class TestTraffic : public QObject
{
    Q_OBJECT

    static QList<qint64> sentAmounts(const SampleHistory &history)
    {
        // The result includes the sample every history is created with, so a caller comparing
        // against its own reports drops the first entry.
        QList<qint64> amounts;
        for (const TrafficSample &s : history.samples())
            amounts << s.bytesSent;
        return amounts;
    }

    // Builds the inner object that addSample takes; addStatusReport instead takes the whole answer
    // as text, with this object under "Stat".
    static Json stat(qint64 sent, qint64 received)
    {
        return Json{{"bytesSent", sent}, {"bytesReceived", received}};
    }

private slots:
    void formatBytes_data()
    {
        QTest::addColumn<qint64>("count");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << qint64(0) << "0 B";
        QTest::newRow("negative") << qint64(-5) << "0 B";
        QTest::newRow("one") << qint64(1) << "1.00 B";
        QTest::newRow("1023") << qint64(1023) << "1023.00 B";
        QTest::newRow("1024") << qint64(1024) << "1.00 KB";
        QTest::newRow("1536") << qint64(1536) << "1.50 KB";
        // The unit is chosen before rounding: 1048575 is below 1024 * 1024, so it stays in KB, and
        // 1023.999 then rounds up to 1024.00.
        QTest::newRow("rounded after the unit") << qint64(1048575) << "1024.00 KB";
        QTest::newRow("1048576") << qint64(1048576) << "1.00 MB";
        QTest::newRow("1000000") << qint64(1000000) << "976.56 KB";
        QTest::newRow("5 MB") << qint64(5242880) << "5.00 MB";
        QTest::newRow("1 GB") << qint64(1) * 1024 * 1024 * 1024 << "1.00 GB";
        // The largest count is 2^63 - 1, and divided by 2^60 it rounds to 8.00, so the units must
        // reach EB.
        QTest::newRow("largest") << std::numeric_limits<qint64>::max() << "8.00 EB";
    }
    void formatBytes()
    {
        QFETCH(qint64, count);
        QFETCH(QString, text);
        // The qualification is needed because the test slot of the same name hides the free
        // function.
        QCOMPARE(tessaway::formatBytes(count), text);
    }

    void startsWithOneZeroSample()
    {
        const QDateTime before = QDateTime::currentDateTime();
        SampleHistory history;
        QCOMPARE(int(history.samples().size()), 1);
        const TrafficSample &first = history.latest();
        QVERIFY(first.time >= before && first.time <= QDateTime::currentDateTime());
        // The time is taken from the sample itself, so this compares the four numbers; the range
        // check above covers the time.
        QCOMPARE(first, (TrafficSample{first.time, 0, 0, 0, 0}));
        QCOMPARE(tessaway::formatBytes(first.bytesSentTotal), QStringLiteral("0 B"));
    }

    void amounts_data()
    {
        QTest::addColumn<QList<qint64>>("sentTotals");
        QTest::addColumn<QList<qint64>>("amounts"); // after the creation sample
        QTest::newRow("first report plots 0") << QList<qint64>{5000} << QList<qint64>{0};
        QTest::newRow("5000 then 8000") << QList<qint64>{5000, 8000} << QList<qint64>{0, 3000};
        // A previous total of 0 gives no base to subtract from: 500 after 0 plots 0, and only 800
        // after 500 plots 300.
        QTest::newRow("growing from 0 plots 0") << QList<qint64>{0, 0, 500, 800} << QList<qint64>{0, 0, 0, 300};
        // A total that falls from 8000 to 100 plots 0 instead of -7900, and 100 becomes the new
        // base, so 400 plots 300.
        QTest::newRow("falling total gives 0") << QList<qint64>{5000, 8000, 100, 400} << QList<qint64>{0, 3000, 0, 300};
    }
    void amounts()
    {
        QFETCH(QList<qint64>, sentTotals);
        QFETCH(QList<qint64>, amounts);
        SampleHistory history;
        QSignalSpy changed(&history, &SampleHistory::changed);
        for (qint64 total : sentTotals)
            QVERIFY(history.addSample(stat(total, total * 2)));
        QCOMPARE(changed.size(), sentTotals.size());
        QCOMPARE(sentAmounts(history).mid(1), amounts);
        QCOMPARE(history.latest().bytesSentTotal, sentTotals.last());
        // The received totals are twice the sent ones, so the received amount must be twice the
        // sent amount too.
        QCOMPARE(history.latest().bytesReceived, amounts.last() * 2);
    }

    void keepsTheNewest120()
    {
        SampleHistory history;
        // A copy, since the sample it comes from is dropped from the history in the loop below.
        const QDateTime created = history.samples().front().time;
        for (int i = 1; i <= 130; ++i)
            history.addSample(stat(i * 100, 0));
        QCOMPARE(int(history.samples().size()), SampleHistory::capacity);
        // With the creation sample 131 samples were made; the oldest 11 are gone, that one and
        // reports 1 to 10, so the front holds report 11 with a total of 1100.
        QCOMPARE(history.samples().front().bytesSentTotal, qint64(11 * 100)); // samples 11..130
        QCOMPARE(history.latest().bytesSentTotal, qint64(130 * 100));
        QVERIFY(history.samples().front().time >= created);
    }

    void answersThatMakeNoSample_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::newRow("not JSON") << "Stat";
        QTest::newRow("not connected") << "{}";
        QTest::newRow("no Stat") << R"({"State":"connected"})";
        QTest::newRow("Stat not an object") << R"({"Stat":[1,2]})";
        QTest::newRow("Stat empty") << R"({"Stat":{}})";
        QTest::newRow("bytesSent missing") << R"({"Stat":{"bytesReceived":1}})";
        QTest::newRow("bytesSent a text") << R"({"Stat":{"bytesSent":"1","bytesReceived":1}})";
        QTest::newRow("bytesReceived fractional") << R"({"Stat":{"bytesSent":1,"bytesReceived":1.5}})";
        QTest::newRow("an array") << "[]";
    }
    void answersThatMakeNoSample()
    {
        QFETCH(QString, answer);
        SampleHistory history;
        QSignalSpy changed(&history, &SampleHistory::changed);
        QVERIFY(!history.addStatusReport(answer));
        QCOMPARE(int(history.samples().size()), 1);
        QCOMPARE(changed.size(), 0);
        // A refused answer leaves the history usable: the next good report is taken, and its total
        // is kept even though its plotted amount is 0.
        QVERIFY(history.addStatusReport(R"({"State":"connected","Stat":{"bytesSent":10,"bytesReceived":20}})"));
        QCOMPARE(history.latest().bytesReceivedTotal, qint64(20));
    }

    void largestReceived()
    {
        SampleHistory history;
        QCOMPARE(history.largestReceived(), qint64(0));
        history.addSample(stat(10, 100));
        history.addSample(stat(5000, 700)); // sent above the received range
        history.addSample(stat(6000, 800));
        // The received totals 100, 700 and 800 give the amounts 0, 600 and 100. The sent amount of
        // 4990 in the same sample must not count.
        QCOMPARE(history.largestReceived(), qint64(600));
        QCOMPARE(history.latest().bytesSent, qint64(1000));
    }

    void smoothOutlineStaysWithinNeighbours()
    {
        // A spike, a level stretch and a steep rise: shapes where a plain smooth curve would swing
        // past its points.
        const std::vector<QPointF> points{{0, 0}, {1, 0}, {2, 1000}, {3, 0}, {4, 10}, {5, 10}, {6, 500}};
        const std::vector<QPointF> outline = smoothOutline(points, 8);
        // Six segments of eight steps each, plus the closing point, make 49.
        QCOMPARE(int(outline.size()), 6 * 8 + 1);
        QCOMPARE(outline.front(), points.front());
        QCOMPARE(outline.back(), points.back());
        for (size_t k = 0; k + 1 < points.size(); ++k) {
            const double low = std::min(points[k].y(), points[k + 1].y());
            const double high = std::max(points[k].y(), points[k + 1].y());
            for (int s = 0; s <= 8; ++s) {
                // Segment k covers the entries from k * 8 to k * 8 + 8, so neighbouring segments
                // share the point between them.
                const QPointF p = outline[k * 8 + size_t(s)];
                QVERIFY2(p.y() >= low - 1e-9 && p.y() <= high + 1e-9,
                         qPrintable(QStringLiteral("%1,%2 outside %3..%4").arg(p.x()).arg(p.y()).arg(low).arg(high)));
            }
            QCOMPARE(outline[k * 8], points[k]); // passes through every point
        }
        // Two points come back as two: a single segment gets no points in between.
        QCOMPARE(int(smoothOutline({{0, 1}, {1, 2}}).size()), 2);
    }
};

QTEST_GUILESS_MAIN(TestTraffic)
#include "tst_traffic.moc"
