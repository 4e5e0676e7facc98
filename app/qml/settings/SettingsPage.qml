import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Zorvik
import "../components"

// The settings tab. It has no title bar; it draws its own heading.
Item {
    id: page
    objectName: "settingsPage"

    SettingsController { id: ctl }
    Component.onDestruction: ctl.onScreen = false

    Flickable {
        anchors.fill: parent
        contentHeight: list.height
        boundsBehavior: Flickable.StopAtBounds

        // The order of these entries is fixed; the debug entry is always last.
        Column {
            id: list
            objectName: "settingsList"
            width: parent.width

            Label {
                property string rowTitle: text
                width: parent.width
                leftPadding: 16
                topPadding: 24
                text: "设置"
                font.pixelSize: 25
                font.bold: true
                color: "#212121"
            }
            Column {
                property string rowTitle: "account"
                width: parent.width
                topPadding: 8
                bottomPadding: 12
                spacing: 4
                RoundButton {
                    objectName: "accountButton"
                    Accessible.name: "账户信息"
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: 96
                    height: 96
                    flat: true
                    icon.source: "qrc:/Zorvik/images/account.svg"
                    icon.width: 80
                    icon.height: 80
                    icon.color: "#1e88e5"
                    onClicked: ctl.openPage("AccountPage")
                }
                // A long address is cut in its middle inside the page's margins.
                Label {
                    objectName: "accountText"
                    x: 16
                    width: parent.width - 32
                    horizontalAlignment: Text.AlignHCenter
                    elide: Text.ElideMiddle
                    text: ctl.accountText
                    font.pixelSize: 16
                    color: "#424242"
                }
            }
            SectionHeader { text: "高级设置" }
            SettingsRow {
                objectName: "routeSettingsRow"
                rowTitle: "路由设置"
                iconSource: "qrc:/Zorvik/images/route.svg"
                onClicked: ctl.openPage("ProxySettingPage")
            }
            SettingsRow {
                objectName: "adFilterRow"
                rowTitle: "广告过滤器"
                iconSource: "qrc:/Zorvik/images/adblock.svg"
                onClicked: ctl.openPage("AdFilterPage")
            }
            SectionHeader { text: "帮助" }
            SettingsRow {
                objectName: "questionRow"
                rowTitle: "常见问题"
                iconSource: "qrc:/Zorvik/images/question.svg"
                onClicked: ctl.openPage("QuestionPage")
            }
            SettingsRow {
                objectName: "supportRow"
                rowTitle: "提交工单"
                iconSource: "qrc:/Zorvik/images/ticket.svg"
                onClicked: ctl.openPage("SupportPage")
            }
            SectionHeader { text: "关于" }
            SettingsRow {
                objectName: "websiteRow"
                rowTitle: "前往官网"
                iconSource: "qrc:/Zorvik/images/website.svg"
                trailingText: ctl.website
                onClicked: ctl.openWebsite()
            }
            SettingsRow {
                objectName: "updateRow"
                rowTitle: "检查更新"
                iconSource: "qrc:/Zorvik/images/update.svg"
                trailingText: ctl.versionText
                trailingSize: 15
                onClicked: ctl.checkUpdate()
            }
            SettingsRow {
                objectName: "telegramRow"
                rowTitle: "关注我们的频道"
                iconSource: "qrc:/Zorvik/images/telegram.svg"
                onClicked: ctl.openTelegram()
            }
            SettingsRow {
                objectName: "twitterRow"
                rowTitle: "关注我们的Twitter"
                iconSource: "qrc:/Zorvik/images/twitter.svg"
                onClicked: ctl.openTwitter()
            }
            SectionHeader { text: "通用" }
            CheckRow {
                objectName: "startAtLoginSwitch"
                isSwitch: true
                rowTitle: "登录时启动"
                subtitle: "登录系统后自动打开应用。"
                on: ctl.startAtLogin
                onToggledTo: function (value) { ctl.startAtLogin = value }
            }
            SettingsRow {
                objectName: "logRow"
                visible: ctl.isDebug
                rowTitle: "运行日志"
                iconSource: "qrc:/Zorvik/images/bug.svg"
                onClicked: ctl.openPage("LogListLogPage")
            }
            Item {
                property string rowTitle: "spacer"
                width: parent.width
                height: 40
            }
        }
    }
}
