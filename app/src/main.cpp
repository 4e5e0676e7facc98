// zorvikvpn: the desktop app's entry point.
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlExtensionPlugin>
#include <QQuickWindow>
#include <QTimer>
#include <cstdio>
#include <memory>

#include "core/deploy_settings.h"
#include "core/prefs.h"
#include "ui/app_setup.h"
#include "ui/shell.h"

// Refers to the statically linked QML module, so the linker keeps it and the engine can find its
// types.
Q_IMPORT_QML_PLUGIN(ZorvikPlugin)

int main(int argc, char** argv) {
  QElapsedTimer sinceStart;
  // Started before any other work, so the reported time includes the application setup.
  sinceStart.start();
  // Has to stay ahead of the QGuiApplication object, because Qt reads some settings only while
  // that is being built.
  zv::ui::prepareApplication();
  QGuiApplication app(argc, argv);
  QGuiApplication::setApplicationName("zorvikvpn");
  QGuiApplication::setOrganizationName("zorvik");
  QGuiApplication::setApplicationDisplayName("Kelvra");

  QCommandLineParser cli;
  cli.addHelpOption();
  QCommandLineOption settingsOpt("settings", "Deployment settings file.", "file");
  QCommandLineOption shotOpt("screenshot", "Save a picture of the window, then quit.", "png");
  QCommandLineOption shotOnOpt(
      "screenshot-on", "When to take it: onboarding or home (default home).", "page", "home");
  cli.addOptions({settingsOpt, shotOpt, shotOnOpt});
  // Prints the help or an option error and ends the process by itself, so the code below sees only
  // known options.
  cli.process(app);

  // Without --settings the first argument is an empty string.
  QString file = zv::app::DeploySettings::locate(cli.value(settingsOpt),
                                                 QCoreApplication::applicationDirPath());
  // Declared before the engine, so it is destroyed after the engine and the QML objects that
  // engine owns.
  zv::ui::AppSetup setup = zv::ui::setupApp(file);
  if (!setup.error.isEmpty()) {
    fprintf(stderr, "zorvikvpn: %s\n", qPrintable(setup.error));
    // The exit codes tell failures apart: 2 for setup, 1 for the main window, 3 for a picture that
    // could not be saved.
    return 2;
  }

  QQmlApplicationEngine engine;
  if (!zv::ui::loadMainWindow(engine)) return 1;

  if (qEnvironmentVariableIsSet("ZORVIKVPN_STARTUP_REPORT")) {
    // For the start-up benchmark: one line when the main window's first
    // frame is on screen.
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    QObject::connect(
        zv::ui::Shell::instance(), &zv::ui::Shell::showHome, window, [window, sinceStart] {
          // The slot must disconnect itself after one frame, but its handle exists only once
          // connect() has returned; the shared pointer lets the lambda read it later.
          auto once = std::make_shared<QMetaObject::Connection>();
          *once = QObject::connect(window, &QQuickWindow::frameSwapped, window, [once, sinceStart] {
            QObject::disconnect(*once);
            printf("main window shown after %lld ms\n",
                   static_cast<long long>(sinceStart.elapsed()));
            // Output to a pipe is buffered, so without the flush the line would wait there while
            // the app keeps running.
            fflush(stdout);
          });
        });
  }

  if (cli.isSet(shotOpt)) {
    // For checks and documentation: picture the window once the wanted page
    // is up and its animations have run a little.
    auto* shell = zv::ui::Shell::instance();
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    QString path = cli.value(shotOpt);
    auto shoot = [window, path] {
      QTimer::singleShot(1500, window, [window, path] {
        bool ok = window->grabWindow().save(path);
        // The code given here is what app.exec() returns, and so becomes the exit status of the
        // process.
        QCoreApplication::exit(ok ? 0 : 3);
      });
    };
    if (cli.value(shotOnOpt) == "onboarding") {
      QObject::connect(shell, &zv::ui::Shell::showOnBoarding, window, shoot);
    } else {
      QObject::connect(shell, &zv::ui::Shell::showHome, window, shoot);
    }
  }
  return app.exec();
}
