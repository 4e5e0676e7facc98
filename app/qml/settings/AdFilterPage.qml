import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Zorvik
import "../components"

// One switch, stored at once; no save button.
Page {
    id: page
    objectName: "adFilterPage"
    background: Rectangle { color: "white" }

    AdFilterController { id: ctl }
    StackView.onRemoved: ctl.onScreen = false

    header: TitleBar {
        title: "广告过滤器"
        showBack: true
        onBack: page.StackView.view.pop()
    }

    Column {
        width: parent.width
        CheckRow {
            objectName: "adFilterSwitch"
            isSwitch: true
            rowTitle: "广告过滤器"
            on: ctl.enableAdFilter
            onToggledTo: function (value) { ctl.setAdFilter(value) }
        }
        Label {
            objectName: "adFilterDescription"
            x: 16
            width: parent.width - 32
            text: "过滤器功能：\n1. 支持过滤大多数应用开屏广告、内置插页广告、网站广告。\n2. 支持过滤视频软件的片头广告：爱奇艺、优酷、小米视频、Youtube等。"
            color: "#9e9e9e"
            font.pixelSize: 14
            lineHeight: 1.4
            wrapMode: Text.Wrap
        }
    }
}
