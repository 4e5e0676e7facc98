import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Zorvik
import "../components"

// Routing mode, DNS, tunnel-off and the local SOCKS5 proxy. Edits a copy;
// nothing is kept unless "保存设置" succeeds.
Page {
    id: page
    objectName: "proxySettingPage"
    background: Rectangle { color: "white" }

    ProxySettingController { id: ctl }
    // Only for the row's text; the choices are made on their own page.
    AppRouteController { id: appRoute }
    StackView.onActivated: appRoute.refresh()

    header: TitleBar {
        title: "路由设置"
        showBack: true
        onBack: page.StackView.view.pop()
    }

    Flickable {
        anchors.fill: parent
        contentHeight: column.height
        boundsBehavior: Flickable.StopAtBounds

        Column {
            id: column
            width: parent.width
            bottomPadding: 24

            SectionHeader { text: "分流模式" }
            CheckRow {
                objectName: "smartRouteBox"
                rowTitle: "智能路由"
                subtitle: "自动代理海外IP，国内IP直连"
                on: ctl.enableSmartRoute
                onToggledTo: function (value) { ctl.smartBoxChanged(value) }
            }
            CheckRow {
                objectName: "globalRouteBox"
                rowTitle: "全局路由"
                subtitle: "手机所有流量走VPN"
                on: !ctl.enableSmartRoute
                onToggledTo: function (value) { ctl.globalBoxChanged(value) }
            }
            SectionHeader { text: "DNS配置" }
            CheckRow {
                objectName: "smartDnsBox"
                rowTitle: "智能DNS"
                subtitle: "避免DNS污染，使用边缘加速，满足大多数使用场景。"
                on: !ctl.customDnsEnable
                onToggledTo: function (value) { ctl.smartDnsBoxChanged(value) }
            }
            CheckRow {
                objectName: "customDnsBox"
                rowTitle: "自定义DNS"
                subtitle: "绕过部分APP的DNS地域限制，推荐使用8.8.8.8"
                on: ctl.customDnsEnable
                onToggledTo: function (value) { ctl.customDnsBoxChanged(value) }
            }
            RowLayout {
                visible: ctl.customDnsEnable
                x: 16
                width: parent.width - 32
                Label { text: "输入DNS    "; font.pixelSize: 16 }
                TextField {
                    objectName: "dnsField"
                    Accessible.name: "自定义DNS服务器"
                    Layout.fillWidth: true
                    text: ctl.dnsText
                    onTextEdited: ctl.dnsText = text
                    inputMethodHints: Qt.ImhPreferNumbers
                }
            }
            Label {
                visible: ctl.customDnsEnable
                x: 16
                width: parent.width - 32
                text: "* 启用自定义DNS将导致广告过滤器无法正常工作。"
                color: "#9e9e9e"
                font.pixelSize: 13
                wrapMode: Text.Wrap
            }
            CheckRow {
                objectName: "disableTunSwitch"
                isSwitch: true
                rowTitle: "禁用隧道模式"
                subtitle: "不修改系统路由表，只接收来自Socks5代理流量。"
                on: ctl.disableTUN
                onToggledTo: function (value) { ctl.disableTUN = value }
            }
            CheckRow {
                objectName: "socks5Switch"
                isSwitch: true
                rowTitle: "SOCKS5代理"
                on: ctl.socks5On
                onToggledTo: function (value) { ctl.socks5On = value }
            }
            RowLayout {
                visible: ctl.socks5On
                x: 16
                width: parent.width - 32
                Label { text: "SOCKS5监听地址"; font.pixelSize: 16 }
                Item { Layout.fillWidth: true }
                TextField {
                    objectName: "socks5Field"
                    Accessible.name: "SOCKS5监听地址"
                    Layout.preferredWidth: 150
                    horizontalAlignment: TextInput.AlignRight
                    placeholderText: "127.0.0.1:1080"
                    text: ctl.socks5Text
                    onTextEdited: ctl.socks5Text = text
                }
            }
            SectionHeader { text: "断网保护" }
            CheckRow {
                objectName: "blockSwitch"
                isSwitch: true
                rowTitle: "断网保护"
                subtitle: "连接中、换线路时和意外断线后，不经VPN的流量一律拦截，直到你手动断开。"
                on: ctl.blockSwitch
                onToggledTo: function (value) { ctl.blockSwitch = value }
            }
            CheckRow {
                objectName: "allowLanSwitch"
                isSwitch: true
                enabled: ctl.blockSwitch
                rowTitle: "允许局域网访问"
                subtitle: "断网保护开启时，仍可访问打印机、路由器等局域网设备。"
                on: ctl.allowLan
                onToggledTo: function (value) { ctl.allowLan = value }
            }
            Button {
                objectName: "saveButton"
                x: 16
                width: parent.width - 32
                flat: true
                text: "保存设置"
                font.pixelSize: 16
                onClicked: ctl.saveSettings()
            }
            // Its own page, stored as it changes: below the save button,
            // which does not concern it.
            SectionHeader { text: "应用分流" }
            SettingsRow {
                objectName: "appRouteRow"
                rowTitle: "应用分流"
                trailingText: appRoute.modeText
                onClicked: NavigationService.push("AppRoutePage")
            }
        }
    }

    Connections {
        target: ctl
        function onExposureToConfirm(warning) {
            exposureDialog.warning = warning
            exposureDialog.open()
        }
    }

    Dialog {
        id: exposureDialog
        objectName: "exposureDialog"
        property string warning: ""
        modal: true
        // Takes the keyboard while open: Escape is its own, not the page's below.
        focus: true
        anchors.centerIn: Overlay.overlay
        width: Math.min(340, parent ? parent.width - 40 : 340)
        title: "确认对外开放代理"
        contentItem: Label {
            objectName: "exposureWarning"
            text: exposureDialog.warning
            wrapMode: Text.Wrap
            font.pixelSize: 15
        }
        footer: DialogButtonBox {
            Button {
                objectName: "exposureCancel"
                text: "取消"
                flat: true
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
            Button {
                objectName: "exposureConfirm"
                text: "仍然保存"
                flat: true
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
        }
        onAccepted: ctl.saveSettings(true)
    }
}
