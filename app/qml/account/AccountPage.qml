import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Qt.labs.lottieqt
import Zorvik
import "../components"

// The signed-in account: loaded afresh each time the page opens. Push it on
// the window's navigator: signing out replaces everything there with the
// introduction.
Page {
    id: page
    objectName: "accountPage"
    // Emitted when the page leaves by its back arrow (the settings page then
    // re-reads the user).
    signal closed(var result)
    property bool done: false
    // The controller, for tests and for the settings page.
    readonly property alias controller: ctl
    background: Rectangle { color: "white" }

    function finish(result) {
        if (done) return
        done = true
        ctl.onScreen = false
        StackView.view.pop()
        closed(result)
    }

    // Leaves for the introduction with nothing beneath it.
    function toIntroduction() {
        if (done) return
        done = true
        ctl.onScreen = false
        // By URL: the stack makes the page in its own context, which outlives
        // this page (a component declared here would die with it).
        StackView.view.replace(null, Qt.resolvedUrl("../OnBoardingPage.qml"))
    }

    // A page pushed from here shows the current user when it closes.
    function openChild(component, props) {
        const child = StackView.view.push(component, props)
        child.closed.connect(function () { ctl.refreshFromGlobal() })
        return child
    }

    Component { id: linkEmailPage; LinkEmail {} }
    Component { id: changeEmailPage; ChangeEmailPage {} }
    Component { id: changePasswordPage; ChangePasswordPage {} }

    AccountController {
        id: ctl
        objectName: "accountController"
        onAskLogout: logoutDialog.open()
        onLoggedOut: page.toIntroduction()
    }
    Component.onCompleted: ctl.load()
    Component.onDestruction: ctl.onScreen = false

    header: TitleBar { title: "账户信息"; showBack: true; onBack: page.finish(undefined) }

    ProgressBar {
        objectName: "progressBar"
        visible: ctl.progress < 1
        anchors.top: parent.top
        width: parent.width
        height: 3
        from: 0
        to: 1
        value: ctl.progress
    }

    // Loading finished without a user.
    ColumnLayout {
        objectName: "loadFailed"
        visible: ctl.progress >= 1 && !ctl.hasUser
        anchors.centerIn: parent
        spacing: 12
        Label {
            objectName: "loadError"
            Layout.alignment: Qt.AlignHCenter
            text: "服务器错误"
            color: "#9e9e9e"
            font.pixelSize: 16
        }
        Button {
            objectName: "failLogoutButton"
            Layout.alignment: Qt.AlignHCenter
            text: "退出账户"
            flat: true
            onClicked: ctl.buttonHandler()
        }
    }

    component Divider: Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: "#eeeeee" }
    component InfoRow: Item {
        id: row
        property string title: ""
        property string value: ""
        signal tapped()
        default property alias trailing: tail.data
        Layout.fillWidth: true
        implicitHeight: 56
        // A stop for Tab and the screen reader, which read the title and value.
        activeFocusOnTab: true
        Accessible.role: Accessible.StaticText
        Accessible.name: row.value.length > 0 ? row.title + "：" + row.value : row.title
        Keys.onReturnPressed: row.tapped()
        Keys.onEnterPressed: row.tapped()
        Keys.onSpacePressed: row.tapped()
        MouseArea { anchors.fill: parent; onClicked: row.tapped() }
        Rectangle {
            anchors.fill: parent
            anchors.leftMargin: -8
            anchors.rightMargin: -8
            visible: row.activeFocus
            color: "transparent"
            radius: 6
            border.width: 2
            border.color: "#1565C0"
        }
        Label {
            id: titleLabel
            anchors.left: parent.left
            anchors.verticalCenter: parent.verticalCenter
            text: row.title
            font.pixelSize: 16
            color: "#212121"
        }
        // The value takes what the title leaves and is cut in its middle
        // (a long address keeps its start and its domain).
        Row {
            id: tail
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            Label {
                objectName: row.objectName + "Value"
                visible: row.value.length > 0
                width: Math.min(implicitWidth, row.width - titleLabel.implicitWidth - 16)
                text: row.value
                elide: Text.ElideMiddle
                font.pixelSize: 15
                color: "#616161"
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }

    ColumnLayout {
        objectName: "accountList"
        visible: ctl.progress >= 1 && ctl.hasUser
        anchors.fill: parent
        anchors.leftMargin: 20
        anchors.rightMargin: 20
        anchors.topMargin: 8
        spacing: 0

        InfoRow {
            objectName: "emailRow"
            title: "邮箱"
            value: ctl.email
            Button {
                objectName: "linkEmailButton"
                visible: ctl.email.length === 0
                text: "绑定邮箱"
                flat: true
                onClicked: page.openChild(linkEmailPage, {})
            }
        }
        Divider {}
        InfoRow {
            objectName: "stateRow"
            title: "当前状态"
            value: ctl.disabled ? "已禁用" : "正常"
        }
        Divider {}
        InfoRow {
            objectName: "registeRow"
            title: "注册时间"
            value: ctl.registeText
            onTapped: ctl.tapRegisterTime()
        }
        Divider {}
        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 8
            spacing: 8
            Button {
                objectName: "changeEmailButton"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                text: "变更邮箱"
                flat: true
                onClicked: page.openChild(changeEmailPage, { email: ctl.email })
            }
            Button {
                objectName: "changePasswordButton"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                text: "修改密码"
                flat: true
                onClicked: page.openChild(changePasswordPage, { email: ctl.email })
            }
        }
        Button {
            objectName: "logoutButton"
            Layout.fillWidth: true
            text: "退出账户"
            flat: true
            Material.foreground: Material.color(Material.Red)
            onClicked: ctl.buttonHandler()
        }
        Label {
            Layout.fillWidth: true
            Layout.topMargin: 12
            text: "您可通过邮箱在多台设备上登录账号，每个账户最多共享5台设备"
            wrapMode: Text.Wrap
            color: "#9e9e9e"
            font.pixelSize: 13
        }
        Item { Layout.fillHeight: true }
    }

    Dialog {
        id: logoutDialog
        objectName: "logoutDialog"
        modal: true
        // Takes the keyboard while open: Escape is its own, not the page's below.
        focus: true
        closePolicy: Popup.CloseOnEscape
        anchors.centerIn: Overlay.overlay
        width: Math.min(340, page.width - 40)
        contentItem: ColumnLayout {
            spacing: 12
            // Made when shown (see DoneDialog).
            Item {
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: 120
                Layout.preferredHeight: 120
                Loader {
                    anchors.centerIn: parent
                    active: logoutDialog.visible
                    sourceComponent: LottieAnimation {
                        width: 200
                        height: 200
                        source: "qrc:/Zorvik/assets/alarm.json"
                        loops: LottieAnimation.Infinite
                        autoPlay: true
                        scale: 0.6
                    }
                }
            }
            Label {
                Layout.fillWidth: true
                text: "您正在使用VPN，登出将断开VPN连接，是否继续？"
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                font.pixelSize: 16
            }
            RowLayout {
                Layout.alignment: Qt.AlignHCenter
                spacing: 16
                Button {
                    objectName: "cancelLogoutButton"
                    text: "取消"
                    flat: true
                    onClicked: logoutDialog.close()
                }
                Button {
                    objectName: "confirmLogoutButton"
                    text: "确认退出"
                    highlighted: true
                    onClicked: { logoutDialog.close(); ctl.confirmLogout() }
                }
            }
        }
    }
}
