import QtQuick
import QtQuick.Controls
import QtTest
import Tessaway

Item {
    id: root
    width: 400
    height: 700

    Component {
        id: rowComponent
        SettingsRow {
            width: 300
            iconName: "info_outline"
            title: "Row"
        }
    }

    Component {
        id: sectionComponent
        SettingsSection {
            width: 300
            SettingsRow { iconName: "dns"; title: "One" }
            SettingsRow { iconName: "dns"; title: "Two"; value: "second" }
            SettingsRow { iconName: "dns"; title: "Three" }
        }
    }

    TestCase {
        name: "SettingsComponents"
        when: windowShown

        function makeRow(properties) {
            const row = createTemporaryObject(rowComponent, root, properties)
            verify(row)
            waitForRendering(row)
            return row
        }

        // What a row draws at its end, and what a tap or a flip of its switch does.
        function test_row_data() {
            return [
                { tag: "neither switch nor tap", props: {}, arrow: true, taps: 0 },
                { tag: "tap only", tap: true, props: {}, arrow: true, taps: 1 },
                { tag: "switch only", flip: true, props: {}, arrow: false, taps: 0 },
                { tag: "switch and tap", tap: true, flip: true, props: {}, arrow: false, taps: 1 },
            ]
        }

        function test_row(data) {
            let taps = 0
            const flips = []
            const props = {}
            if (data.tap)
                props.tapAction = function () { ++taps }
            if (data.flip)
                props.switchAction = function (wanted) { flips.push(wanted) }
            const row = makeRow(props)
            const arrow = findChild(row, "forwardArrow")
            const sw = findChild(row, "rowSwitch")
            compare(arrow.visible, data.arrow)
            compare(sw.visible, !data.arrow)

            // A tap on the row's text, outside any switch.
            mouseClick(row, 60, row.height / 2)
            compare(taps, data.taps)
            // Space and Enter tap the focused row as a click does.
            row.forceActiveFocus()
            keyClick(Qt.Key_Space)
            keyClick(Qt.Key_Return)
            compare(taps, data.taps * 3)

            if (data.flip) {
                mouseClick(sw)
                compare(flips, [true])
                // The switch shows the row's value, not the flip, until the owner changes it.
                verify(!sw.checked)
                compare(taps, data.taps * 3)
                row.switchOn = true
                verify(sw.checked)
                mouseClick(sw)
                compare(flips, [true, false])
                verify(sw.checked)
            }
        }

        function test_rowAccessibility_data() {
            return [
                { tag: "value described", describe: true, description: "user@example.com" },
                { tag: "value hidden", describe: false, description: "" },
            ]
        }

        function test_rowAccessibility(data) {
            const row = makeRow({ title: "Account", value: "user@example.com", describeValue: data.describe,
                                  switchAction: function () {} })
            compare(row.Accessible.name, "Account")
            compare(row.Accessible.description, data.description)
            compare(findChild(row, "rowSwitch").Accessible.name, "Account")
        }

        function test_longValueIsCutWithAnEllipsis_data() {
            const text = "A value far too long for one line of a row of this width, and then some more words."
            return [
                { tag: "one line", value: text, limit: 1, truncated: true, lines: 1 },
                { tag: "two lines", value: text, limit: 2, truncated: true, lines: 2 },
                { tag: "no limit", value: text, limit: 0, truncated: false },
                { tag: "short value", value: "short", limit: 1, truncated: false, lines: 1 },
            ]
        }

        function test_longValueIsCutWithAnEllipsis(data) {
            const row = makeRow({ value: data.value, valueMaximumLineCount: data.limit })
            const line = findChild(row, "valueLine")
            verify(line.visible)
            compare(line.truncated, data.truncated)
            if (data.lines !== undefined)
                compare(line.lineCount, data.lines)
            else
                verify(line.lineCount > 1)
        }

        function test_noValueNoLine() {
            verify(!findChild(makeRow({}), "valueLine").visible)
        }

        function test_sectionStart_data() {
            return [
                { tag: "untitled", title: "", boxAt: 0 },
                { tag: "titled", title: "Server", boxAt: -1 },
            ]
        }

        function test_sectionStart(data) {
            const section = createTemporaryObject(sectionComponent, root, { title: data.title })
            waitForRendering(section)
            const box = findChild(section, "sectionBox")
            const title = findChild(section, "sectionTitle")
            compare(title.visible, data.title !== "")
            if (data.boxAt === 0) {
                compare(box.y, 0)
            } else {
                // Below the title and its 5 units of space.
                compare(box.y, title.height)
                verify(title.height >= title.contentHeight + 5)
            }
            // The rows fill the box one under the other; 20 units follow the box.
            compare(box.height, box.children[0].height)
            compare(section.height, box.y + box.height + 20)
        }

        function test_sectionColour() {
            const own = createTemporaryObject(sectionComponent, root, { color: "#00000000" })
            compare(findChild(own, "sectionBox").color, Qt.rgba(0, 0, 0, 0))
            const themed = createTemporaryObject(sectionComponent, root)
            verify(findChild(themed, "sectionBox").color.a > 0)
        }
    }
}
