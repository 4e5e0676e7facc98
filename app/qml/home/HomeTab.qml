import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Zorvik
import "../components"

// The home screen: power button, state caption, location, traffic and route.
Item {
    id: home
    objectName: "HomeTab"

    HomeController {
        id: ctl
        objectName: "homeController"
        onShowClockDialog: clockDialog.open()
    }
    Component.onCompleted: ctl.initState()

    Image {
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: parent.top
        anchors.topMargin: 24
        width: parent.width
        height: width / 2
        source: "qrc:/Zorvik/images/global_map.png"
        fillMode: Image.PreserveAspectFit
        smooth: true
        opacity: 0.9
    }

    // The button, caption and location keep above the cards at any window
    // size down to the minimum: the ring shrinks with the height left, and the
    // column never starts lower than the space above the cards allows.
    readonly property real roomAbove: cards.y - 16
    Column {
        id: column
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: parent.top
        anchors.topMargin: Math.max(8, Math.min((home.height - implicitHeight) * 0.3,
                                                home.roomAbove - implicitHeight))
        spacing: 18

        PowerButton {
            anchors.horizontalCenter: parent.horizontalCenter
            // The rest of the column is 136 px: two gaps, the caption, the location.
            ringRadius: Math.max(40, Math.min(100, home.width / 4, (home.roomAbove - 8 - 136 - 24) / 2))
            progress: ctl.progress
            connected: ctl.connected
            pulsing: ctl.pulsing
            onClicked: ctl.handleVPNService()
        }

        Label {
            objectName: "stateCaption"
            anchors.horizontalCenter: parent.horizontalCenter
            text: ctl.caption
            font.pixelSize: 20
            font.bold: true
            color: ctl.connected ? "#1E88E5" : "#37474F"
        }

        ItemDelegate {
            id: location
            objectName: "locationButton"
            anchors.horizontalCenter: parent.horizontalCenter
            width: 200
            height: 48
            leftPadding: 10
            rightPadding: 10
            focusPolicy: Qt.StrongFocus
            Accessible.name: "选择线路：" + (ctl.hasServer ? ctl.city : "智能线路")
            Keys.onReturnPressed: chooser.open()
            Keys.onEnterPressed: chooser.open()
            background: Rectangle {
                radius: 24
                color: location.down ? "#eef3fb" : "white"
                border.width: location.visualFocus ? 2 : 1
                border.color: location.visualFocus ? "#1565C0" : "#dfe6f0"
            }
            contentItem: Row {
                spacing: 8
                VPNFlagSvg {
                    objectName: "locationFlag"
                    anchors.verticalCenter: parent.verticalCenter
                    width: 30
                    height: 30
                    size: 30
                    code: ctl.hasServer ? ctl.country : ""
                }
                Label {
                    objectName: "locationText"
                    anchors.verticalCenter: parent.verticalCenter
                    width: 180 - 30 - 18 - 2 * 8
                    text: ctl.hasServer ? ctl.city : "智能线路"
                    font.pixelSize: 16
                    elide: Text.ElideRight
                    color: "#263238"
                }
                Image {
                    anchors.verticalCenter: parent.verticalCenter
                    source: "qrc:/Zorvik/images/chevron.svg"
                    sourceSize: Qt.size(18, 18)
                }
            }
            onClicked: chooser.open()
        }
    }

    Row {
        id: cards
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 20
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 14
        readonly property real cardWidth: Math.min(180, (home.width - 48) / 2)
        InfoCard {
            objectName: "trafficCard"
            width: cards.cardWidth
            title: "流量使用"
            value: ctl.usedTraffic
            accent: "#1E88E5"
            onClicked: trafficDialog.open()
        }
        InfoCard {
            objectName: "routeCard"
            width: cards.cardWidth
            title: "路由模式"
            value: ctl.routeMode
            accent: "#43A047"
            onClicked: ctl.openRouteSettings()
        }
    }

    ChooseServerPage {
        id: chooser
        onChosen: function (fastest, serverId) { ctl.serverChosen(fastest, serverId) }
    }

    InfoDialog {
        id: clockDialog
        objectName: "clockDialog"
        animation: "qrc:/Zorvik/assets/error.json"
        message: "您的设备时间不准确，将导致服务器连接失败，请调整设备时间。"
    }
    InfoDialog {
        id: trafficDialog
        objectName: "trafficDialog"
        animation: "qrc:/Zorvik/assets/alarm.json"
        message: "您已经是VIP会员，流量使用无限制。"
    }
}
