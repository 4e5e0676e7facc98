import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import "../components"

// The frequently asked questions; each row opens on its own.
Page {
    id: page
    objectName: "questionPage"
    background: Rectangle { color: "white" }

    header: TitleBar {
        title: "常见问题"
        showBack: true
        onBack: page.StackView.view.pop()
    }

    readonly property var questions: [
        { q: "服务器暂时无法连接？",
          a: "当出现VPN无法正常建立连接时，首先建议您尝试更换其他节点。我们尽力保证所有线路的可用性，同时我们会7x24动态监测节点质量，自动替换不可用节点，如遇到不可抗力因素，请及时关注Telegram频道通知。" },
        { q: "我的账户可以共享使用吗？",
          a: "一个账户最多可支持5台设备同时连接，如需共享，请先绑定自己的邮箱，在其他设备上通过邮箱登录使用。" },
        { q: "我的用户什么时候会被禁用？",
          a: "我们保证用户的正常使用不会导致账户封禁，我们的VPN支持大文件下载、高清视频的传输。但如出现长时间恶意占用高带宽，会触发我们的风控逻辑，账户会被暂停使用，我们会视情况进行24小时自动解封或永久性封号处理。" },
        { q: "VPN支持流媒体吗？",
          a: "我们的VPN节点全部默认支持流媒体，包括Netflix、HBO等，如遇到无法访问的情况，请联系客服。" },
        { q: "我充值的VIP账户丢失了怎么找回",
          a: "前往登录 - 账户找回页面，输入您的支付订单号找回。" }
    ]

    Flickable {
        anchors.fill: parent
        contentHeight: rows.height
        boundsBehavior: Flickable.StopAtBounds
        Column {
            id: rows
            objectName: "questionList"
            width: parent.width
            Repeater {
                model: page.questions
                Column {
                    id: entry
                    required property var modelData
                    required property int index
                    property bool expanded: false
                    property string question: modelData.q
                    objectName: "question" + index
                    width: rows.width
                    ItemDelegate {
                        objectName: "questionTitle" + entry.index
                        Accessible.name: entry.modelData.q
                        focusPolicy: Qt.StrongFocus
                        width: parent.width
                        leftPadding: 16
                        rightPadding: 16
                        onClicked: entry.expanded = !entry.expanded
                        contentItem: RowLayout {
                            Label {
                                Layout.fillWidth: true
                                text: entry.modelData.q
                                font.pixelSize: 16
                                color: entry.expanded ? "#1e88e5" : "#212121"
                                wrapMode: Text.Wrap
                            }
                            Image {
                                source: "qrc:/Zorvik/images/expand.svg"
                                sourceSize: Qt.size(18, 18)
                                rotation: entry.expanded ? 180 : 0
                                opacity: 0.5
                            }
                        }
                    }
                    Label {
                        objectName: "answer" + entry.index
                        visible: entry.expanded
                        x: 16
                        width: parent.width - 32
                        bottomPadding: 12
                        text: entry.modelData.a
                        lineHeight: 2.0
                        font.pixelSize: 14
                        color: "#616161"
                        wrapMode: Text.Wrap
                    }
                }
            }
        }
    }
}
