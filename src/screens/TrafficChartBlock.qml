import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtCharts
import Tessaway
import Tessaway.Chart

// The traffic of the last two minutes: received and sent bytes per second as smoothed areas
// and lines over time, then the totals. Hovering or clicking the plot selects the nearest
// sample (tooltip and crosshair); leaving it, scrolling over it or a double click clears it.
Column {
    id: block

    required property ProfileDetailState detail

    Accessible.role: Accessible.Chart
    Accessible.name: "Traffic of the last two minutes"
    Accessible.description: detail.trafficSummary

    readonly property alias view: chart

    function feed() { feeder.feed() }

    // The only part that touches Qt Charts from C++ (a plugin of its own, loaded with this file).
    TrafficChartFeed {
        id: feeder
        source: block.detail
        // Qt Charts ships no type information Qt 6.4's linter can read: its series and axes are unresolved.
        receivedArea: receivedArea // qmllint disable type
        sentArea: sentArea // qmllint disable type
        receivedLine: receivedLine // qmllint disable type
        sentLine: sentLine // qmllint disable type
        timeAxis: timeAxis // qmllint disable type
        valueAxis: valueAxis // qmllint disable type
    }

    Connections {
        target: block.detail
        function onHistoryChanged() { block.feed() }
    }

    ChartView {
        id: chart
        width: block.width
        height: (block.Window.height > 0 ? block.Window.height : 667) / 3
        legend.visible: false
        // Drawn without antialiasing: on the software renderer it would more than double the
        // chart's cost per sample (bench/chart.sh), for edges hardly seen on a live plot.
        antialiasing: false
        backgroundColor: "transparent"
        backgroundRoundness: 0
        margins { left: 0; right: 0; top: 4; bottom: 0 }
        animationOptions: ChartView.NoAnimation
        Accessible.ignored: true

        Component.onCompleted: {
            feeder.style()
            block.feed()
        }

        DateTimeAxis {
            id: timeAxis
            labelsVisible: false
            gridVisible: false
            lineVisible: true
        }
        // Labelled by the feed with byte amounts ("1.50 KB"), as the totals are.
        CategoryAxis {
            id: valueAxis
            lineVisible: false
            labelsColor: "#FF808080"
            labelsFont.pixelSize: 10
            labelsPosition: CategoryAxis.AxisLabelsPositionOnValue
        }

        AreaSeries {
            id: receivedArea
            axisX: timeAxis
            axisY: valueAxis
            borderWidth: 0
            upperSeries: LineSeries { }
        }
        AreaSeries {
            id: sentArea
            axisX: timeAxis
            axisY: valueAxis
            borderWidth: 0
            upperSeries: LineSeries { }
        }
        LineSeries {
            id: receivedLine
            axisX: timeAxis
            axisY: valueAxis
            color: "#504CAF50"
            width: 2
        }
        LineSeries {
            id: sentLine
            axisX: timeAxis
            axisY: valueAxis
            color: "#50F44336"
            width: 2
        }

        // The selected sample ("hover"): a crosshair through the pointer and a tooltip.
        MouseArea {
            id: pointer
            x: chart.plotArea.x
            y: chart.plotArea.y
            width: chart.plotArea.width
            height: chart.plotArea.height
            hoverEnabled: true
            acceptedButtons: Qt.LeftButton
            property var selected: null

            function select(mouse) {
                const value = chart.mapToValue(Qt.point(mouse.x + x, mouse.y + y), receivedLine)
                selected = block.detail.sampleNear(value.x)
            }
            onPositionChanged: function (mouse) { select(mouse) }
            onClicked: function (mouse) { select(mouse) }
            onDoubleClicked: selected = null
            onExited: selected = null
            onWheel: function (wheel) { selected = null; wheel.accepted = false }

            Rectangle {
                visible: pointer.selected !== null && pointer.containsMouse
                x: pointer.mouseX
                width: 1
                height: parent.height
                color: "#FF808080"
            }
            Rectangle {
                visible: pointer.selected !== null && pointer.containsMouse
                y: pointer.mouseY
                width: parent.width
                height: 1
                color: "#FF808080"
            }
            ToolTip {
                visible: pointer.selected !== null && pointer.containsMouse
                x: Math.min(pointer.mouseX + 12, pointer.width - width)
                y: Math.max(0, pointer.mouseY - height - 8)
                text: pointer.selected ? pointer.selected.time + "\nSent: " + pointer.selected.bytesSent
                                         + "/s\nReceived: " + pointer.selected.bytesReceived + "/s" : ""
            }
        }
    }

    Row {
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 20
        Label {
            objectName: "sentTotal"
            text: "Sent: " + block.detail.sentTotal
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Label {
            objectName: "receivedTotal"
            text: "Received: " + block.detail.receivedTotal
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
}
