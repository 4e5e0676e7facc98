// bench_app_start's peer: the smallest Qt Quick program of the same kind (a
// Material ApplicationWindow with one Chinese label, no backend), reporting
// its first frame the way zorvikvpn does. The ratio against it shows what
// the app adds to Qt's own start-up.
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <cstdio>
#include <memory>

int main(int argc, char** argv) {
  QElapsedTimer sinceStart;
  sinceStart.start();
  QGuiApplication app(argc, argv);
  QQuickStyle::setStyle("Material");
  QQmlApplicationEngine engine;
  engine.loadData(R"(
import QtQuick
import QtQuick.Controls
ApplicationWindow {
    width: 420; height: 760; visible: true
    Label { anchors.centerIn: parent; text: "KelvraVPN 主窗口"; font.pixelSize: 24 }
})");
  if (engine.rootObjects().isEmpty()) return 1;
  auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
  auto once = std::make_shared<QMetaObject::Connection>();
  *once = QObject::connect(window, &QQuickWindow::frameSwapped, window, [once, sinceStart] {
    QObject::disconnect(*once);
    std::printf("main window shown after %lld ms\n", static_cast<long long>(sinceStart.elapsed()));
    std::fflush(stdout);
  });
  return app.exec();
}
