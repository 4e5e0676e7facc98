#pragma once
// Everything main() does before the first screen: deployment settings,
// trusted certificates, resolvers, preferences, Global.init, the cookie, the
// theme's font and style. Shared with the UI tests.

#include <QString>
#include <memory>

class QQmlApplicationEngine;

namespace zv::app {
class Prefs;
}

namespace zv::ui {

struct AppSetup {
  std::unique_ptr<app::Prefs> prefs;
  QString error;
};

// Call before the QGuiApplication exists: what the embedded browser of the
// web pages needs from the start (a shared OpenGL context), though its module
// loads only when the first web page opens.
void prepareApplication();
// Call after the QGuiApplication exists and before the engine loads.
AppSetup setupApp(const QString& settingsFile);
// Loads the main window; false when QML failed to load.
bool loadMainWindow(QQmlApplicationEngine& engine);

}  // namespace zv::ui
