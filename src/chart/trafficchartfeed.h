#pragma once

#include <QAbstractAxis>
#include <QAbstractSeries>
#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

// Hands a traffic history to the Qt Charts objects of the detail screen's chart. Lives in a QML
// module of its own (Tessaway.Chart, a plugin loaded when the chart is first shown), so that the
// application maps Qt Charts only then.
//
// The points and ranges come from `source` (the screen's ProfileDetailState): its invokable
// chartFrame() returns {"received", "sent": QPolygonF of smoothed points; "timeMin", "timeMax":
// the time axis range in ms since the epoch; "valueMax": the value axis' top; "valueLabels":
// {value, label} entries, drawn at their values when the value axis is a category axis}.
class TrafficChartFeed : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject *source MEMBER m_source NOTIFY sourceChanged FINAL)
    Q_PROPERTY(QAbstractSeries *receivedArea MEMBER m_receivedArea NOTIFY seriesChanged FINAL)
    Q_PROPERTY(QAbstractSeries *sentArea MEMBER m_sentArea NOTIFY seriesChanged FINAL)
    Q_PROPERTY(QAbstractSeries *receivedLine MEMBER m_receivedLine NOTIFY seriesChanged FINAL)
    Q_PROPERTY(QAbstractSeries *sentLine MEMBER m_sentLine NOTIFY seriesChanged FINAL)
    Q_PROPERTY(QAbstractAxis *timeAxis MEMBER m_timeAxis NOTIFY seriesChanged FINAL)
    Q_PROPERTY(QAbstractAxis *valueAxis MEMBER m_valueAxis NOTIFY seriesChanged FINAL)

public:
    explicit TrafficChartFeed(QObject *parent = nullptr);

    // The chart's look: areas without a border, a thin light time axis line, light grid lines,
    // grey value labels.
    Q_INVOKABLE void style() const;
    // Replaces the series' points with the source's frame (one replace() per series) and sets
    // the axes' ranges where they changed.
    Q_INVOKABLE void feed() const;

Q_SIGNALS:
    void sourceChanged();
    void seriesChanged();

private:
    QPointer<QObject> m_source;
    QPointer<QAbstractSeries> m_receivedArea;
    QPointer<QAbstractSeries> m_sentArea;
    QPointer<QAbstractSeries> m_receivedLine;
    QPointer<QAbstractSeries> m_sentLine;
    QPointer<QAbstractAxis> m_timeAxis;
    QPointer<QAbstractAxis> m_valueAxis;
};
