/*
 * Copies one frame of the traffic history from the source into the chart's series and axes, and
 * sets their fixed look. The chart's objects are held in QPointers, so one that is unset or
 * already destroyed is skipped. Setting a property only emits its signal; the chart changes when
 * the caller invokes style() and, for each new frame, feed().
 */
#include "trafficchartfeed.h"

#include <QAreaSeries>
#include <QCategoryAxis>
#include <QDateTime>
#include <QDateTimeAxis>
#include <QLineSeries>
#include <QPen>
#include <QPolygonF>
#include <QValueAxis>
#include <QVariantMap>

#include <utility>

TrafficChartFeed::TrafficChartFeed(QObject *parent)
    : QObject(parent)
{
}

void TrafficChartFeed::style() const
{
    const QColor light(QRgb(0xFFE8E8E8));
    // The areas are fill only: the lines drawn over them are their outlines.
    for (QAbstractSeries *series : {m_receivedArea.data(), m_sentArea.data()}) {
        if (auto *area = qobject_cast<QAreaSeries *>(series))
            area->setPen(Qt::NoPen);
    }
    if (m_timeAxis) {
        m_timeAxis->setLinePen(QPen(light, 1));
        m_timeAxis->setLabelsVisible(false);
        m_timeAxis->setGridLineVisible(false);
    }
    if (m_valueAxis) {
        m_valueAxis->setLineVisible(false);
        m_valueAxis->setGridLinePen(QPen(light, 1));
        m_valueAxis->setLabelsColor(QColor(QRgb(0xFF808080)));
        QFont font = m_valueAxis->labelsFont();
        font.setPixelSize(10);
        m_valueAxis->setLabelsFont(font);
    }
}

void TrafficChartFeed::feed() const
{
    if (!m_source)
        return;
    QVariantMap frame;
    // The call goes by name, so this module needs no header of the source's class. It has to be
    // direct, since the returned map is read right after it.
    if (!QMetaObject::invokeMethod(m_source.data(), "chartFrame", Qt::DirectConnection,
                                   Q_RETURN_ARG(QVariantMap, frame))) {
        qWarning("TrafficChartFeed: the source has no chartFrame()");
        return;
    }
    // A key missing from the frame yields an empty polygon, which empties the series.
    const QPolygonF received = frame.value(QStringLiteral("received")).value<QPolygonF>();
    const QPolygonF sent = frame.value(QStringLiteral("sent")).value<QPolygonF>();

    // Qt Charts lays out the axes and every series again at each range change: an axis whose
    // range stays is left alone.
    if (auto *axis = qobject_cast<QDateTimeAxis *>(m_timeAxis.data())) {
        const QDateTime min = QDateTime::fromMSecsSinceEpoch(frame.value(QStringLiteral("timeMin")).toLongLong());
        const QDateTime max = QDateTime::fromMSecsSinceEpoch(frame.value(QStringLiteral("timeMax")).toLongLong());
        if (axis->min() != min || axis->max() != max)
            axis->setRange(min, max);
    }
    if (auto *axis = qobject_cast<QValueAxis *>(m_valueAxis.data())) {
        const double max = frame.value(QStringLiteral("valueMax")).toDouble();
        // The labels are rebuilt only along with the range: a frame with the same valueMax keeps
        // those already on the axis.
        if (axis->min() != 0 || axis->max() != max) {
            axis->setRange(0, max);
            // A category axis draws the frame's labels (bytes with their unit) at their values.
            if (auto *labelled = qobject_cast<QCategoryAxis *>(axis)) {
                // The old labels go first, because QCategoryAxis ignores an append whose label
                // exists or whose value is not above the last one. For the same reason the frame's
                // entries have to be unique and ascending.
                for (const QString &label : labelled->categoriesLabels())
                    labelled->remove(label);
                for (const QVariant &entry : frame.value(QStringLiteral("valueLabels")).toList()) {
                    const QVariantMap tick = entry.toMap();
                    labelled->append(tick.value(QStringLiteral("label")).toString(),
                                     tick.value(QStringLiteral("value")).toDouble());
                }
            }
        }
    }
    // An area has no points of its own: its shape comes from its upper series, so that one gets
    // the points. An unset series or one of another type gives null, which the loop skips.
    const auto upper = [](QAbstractSeries *series) -> QXYSeries * {
        if (auto *area = qobject_cast<QAreaSeries *>(series))
            return area->upperSeries();
        return qobject_cast<QXYSeries *>(series);
    };
    for (auto [series, points] : {std::pair{m_receivedArea.data(), &received}, std::pair{m_sentArea.data(), &sent},
                                  std::pair{m_receivedLine.data(), &received}, std::pair{m_sentLine.data(), &sent}}) {
        if (QXYSeries *xy = upper(series))
            xy->replace(*points);
    }
}
