import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Zorvik
import "components"
import "home"

Page {
    id: page
    objectName: "homePage"
    property int currentIndex: 0
    background: Rectangle { color: "#f5f7fb" }

    function changeIndex(index) { currentIndex = index }

    readonly property var titles: ["KelvraVPN", "发现", ""]

    header: TitleBar {
        objectName: "homeTitleBar"
        visible: page.currentIndex !== 2
        height: visible ? 56 : 0
        title: page.titles[page.currentIndex]
    }

    Component { id: homeTab; HomeTab {} }
    Component { id: explorerTab; ExplorerTab {} }
    Component { id: settingsTab; SettingsTab {} }

    // The tab left is discarded and built again when chosen again.
    Loader {
        id: content
        objectName: "tabContent"
        anchors.fill: parent
        sourceComponent: [homeTab, explorerTab, settingsTab][page.currentIndex]
    }

    footer: TabBar {
        id: tabs
        objectName: "homeTabBar"
        currentIndex: page.currentIndex
        Material.background: "white"
        onCurrentIndexChanged: page.changeIndex(currentIndex)
        Repeater {
            model: [
                { label: "VPN", icon: "tab_vpn.svg" },
                { label: "发现", icon: "tab_explore.svg" },
                { label: "设置", icon: "tab_settings.svg" }
            ]
            TabButton {
                required property var modelData
                required property int index
                objectName: "tab" + index
                text: modelData.label
                icon.source: "qrc:/Zorvik/images/" + modelData.icon
                display: AbstractButton.TextUnderIcon
                font.pixelSize: 12
            }
        }
    }

    Component.onCompleted: Shell.homeCreated()
    Component.onDestruction: Shell.homeDestroyed()
}
