import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Qt.labs.lottieqt
import Zorvik
import "account"

Page {
    id: page
    objectName: "onBoardingPage"
    background: Rectangle { color: "white" }

    Component { id: loginPage; LoginPage {} }
    Component { id: registerPage; RegisterPage {} }

    // Opens an account page and waits for what it yields; true means a session exists.
    function openAccountPage(component, failLine) {
        const p = StackView.view.push(component)
        p.closed.connect(function (result) {
            if (result === true) {
                Shell.gotoHome()
            } else {
                Shell.logLine(failLine)
            }
        })
    }
    function doLogin() { openAccountPage(loginPage, "login fail...") }
    function doRegister() { openAccountPage(registerPage, "register fail...") }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 24
        spacing: 16

        SwipeView {
            id: pages
            objectName: "introPages"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true

            Repeater {
                model: [
                    { title: "欢迎使用KelvraVPN", anim: "p1.json", bottom: true },
                    { title: "立即访问全球网络", anim: "p3.json", bottom: false },
                    { title: "保护您的隐私安全", anim: "p2.json", bottom: false },
                    { title: "随心所欲访问全球内容", anim: "p4.json", bottom: false }
                ]
                Item {
                    required property var modelData
                    Label {
                        id: title
                        anchors.top: parent.top
                        anchors.topMargin: 48
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: modelData.title
                        font.pixelSize: 26
                        font.bold: true
                        color: "#1a237e"
                    }
                    LottieAnimation {
                        source: "qrc:/Zorvik/assets/" + modelData.anim
                        loops: LottieAnimation.Infinite
                        autoPlay: true
                        scale: 1.4
                        anchors.horizontalCenter: parent.horizontalCenter
                        y: modelData.bottom ? parent.height - height * 1.2
                                            : title.y + title.height + (parent.height - title.y - title.height - height) / 2
                    }
                }
            }
        }

        PageIndicator {
            objectName: "pageIndicator"
            Layout.alignment: Qt.AlignHCenter
            count: pages.count
            currentIndex: pages.currentIndex
            interactive: true
            onCurrentIndexChanged: pages.currentIndex = currentIndex
            delegate: Rectangle {
                required property int index
                implicitWidth: index === pages.currentIndex ? 22 : 8
                implicitHeight: 8
                radius: 4
                color: index === pages.currentIndex ? Material.color(Material.Blue) : "#c5cae9"
                Behavior on implicitWidth { NumberAnimation { duration: 150 } }
            }
        }

        Button {
            objectName: "registerButton"
            Layout.fillWidth: true
            Layout.preferredHeight: 52
            text: "注册"
            highlighted: true
            font.pixelSize: 16
            font.bold: true
            onClicked: page.doRegister()
        }
        Button {
            objectName: "loginButton"
            Layout.fillWidth: true
            Layout.preferredHeight: 52
            text: "登录"
            flat: true
            font.pixelSize: 16
            font.bold: true
            Material.foreground: Material.color(Material.Blue)
            background: Rectangle {
                radius: 4
                color: parent.down ? "#e3f2fd" : "white"
                border.color: Material.color(Material.Blue)
                border.width: 1.5
            }
            onClicked: page.doLogin()
        }
    }
}
