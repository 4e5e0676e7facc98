import QtQuick
import QtWebEngine

// The embedded browser itself (the web page's controller).
WebEngineView {
    id: view
    objectName: "webView"
    signal fullScreenToggled(bool on)
    onFullScreenRequested: function (request) {
        request.accept()
        view.fullScreenToggled(request.toggleOn)
    }
}
