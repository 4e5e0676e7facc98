#pragma once
// The home screen: the power button and its connect, disconnect and
// reconnect flows, the state caption, the chosen location, the traffic and
// route cards, the clock check. QML only draws what this holds.

#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QVariantAnimation>
#include <memory>

#include "core/global.h"
#include "vpn/vpn_controller.h"
#include "vpn/vpn_types.h"

namespace zv::ui {

// Snack messages for the tunnel's errors.
struct ErrorMsg {
  static QString textFor(app::VPNError error);
  // The service could not be started (the controller's failure text).
  static QString serviceStartText(const QString& failure);
  // The service refused or never took the start request.
  static QString startRefusedText(const QString& failure);
  static void showMsg(app::VPNError error);
  static void showRawMsg(const QString& text);
};

class HomeController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(int vpnState READ vpnStateIndex NOTIFY stateChanged)
  Q_PROPERTY(QString caption READ caption NOTIFY stateChanged)
  Q_PROPERTY(bool connected READ connected NOTIFY stateChanged)
  // The glow around the button while a tunnel is starting or switching.
  Q_PROPERTY(bool pulsing READ pulsing NOTIFY stateChanged)
  Q_PROPERTY(double progress READ progress NOTIFY progressChanged)
  // Where the ring is heading and in how long (the last animation asked for).
  Q_PROPERTY(double progressTarget READ progressTarget NOTIFY progressChanged)
  Q_PROPERTY(int progressDurationMs READ progressDurationMs NOTIFY progressChanged)
  // A start is under way (from the press until its polls ended).
  Q_PROPERTY(bool starting READ starting NOTIFY startingChanged)
  Q_PROPERTY(QString usedTraffic READ usedTraffic NOTIFY trafficChanged)
  Q_PROPERTY(QString routeMode READ routeMode NOTIFY routeChanged)
  Q_PROPERTY(bool hasServer READ hasServer NOTIFY serverChanged)
  Q_PROPERTY(QString city READ city NOTIFY serverChanged)
  Q_PROPERTY(QString country READ country NOTIFY serverChanged)
 public:
  // The screen's pauses; tests shorten them before the screen is built.
  struct Timings {
    int pollMs = 200;           // between the polls of a start
    int trafficMs = 1000;       // traffic refresh
    int reconnectPollMs = 100;  // between the state reads of a reconnect
    int reconnectPolls = 100;   // at most this many of them
    int restartPauseMs = 1000;  // between stopped and the new start
    int userRefreshMs = 1000;   // user refresh after a disconnect
  };
  static Timings& timings();

  explicit HomeController(QObject* parent = nullptr);
  ~HomeController() override;

  // Called once the screen is built.
  Q_INVOKABLE void initState();
  // The power button.
  Q_INVOKABLE void handleVPNService();
  // The server chooser's result: fastest, or the server with that id.
  Q_INVOKABLE void serverChosen(bool fastest, const QString& serverId);
  // Redraw after the route settings page closed.
  Q_INVOKABLE void routeSettingsClosed() { emit routeChanged(); }
  // The route card: the route settings page is not part of the app yet.
  Q_INVOKABLE void openRouteSettings();

  int vpnStateIndex() const { return static_cast<int>(state_); }
  app::VPNState vpnState() const { return state_; }
  QString caption() const;
  bool connected() const { return state_ == app::VPNState::connected; }
  bool pulsing() const {
    return state_ == app::VPNState::connecting || state_ == app::VPNState::changing;
  }
  double progress() const { return progress_; }
  bool starting() const { return starting_ > 0; }
  double progressTarget() const { return target_; }
  int progressDurationMs() const { return durationMs_; }
  QString usedTraffic() const;
  QString routeMode() const;
  bool hasServer() const { return !city_.isEmpty(); }
  QString city() const { return city_; }
  QString country() const { return country_; }

  // More than 180 seconds apart, either way.
  static bool clockIsOff(qint64 deviceSeconds, qint64 serverSeconds);

 signals:
  void stateChanged();
  void progressChanged();
  void trafficChanged();
  void routeChanged();
  void serverChanged();
  void showClockDialog();
  void startingChanged();

 private:
  QCoro::Task<void> initUI();
  QCoro::Task<void> updateBox();
  QCoro::Task<std::optional<app::VPNState>> getCurrentState();
  QCoro::Task<void> runHandleVPNService();
  QCoro::Task<bool> reqVPNStart();
  QCoro::Task<void> reqVPNStop();
  QCoro::Task<void> vpnClosed();
  QCoro::Task<void> restartVPN();
  QCoro::Task<void> checkServerTime();

  void setState(app::VPNState state);
  void setProgressNow(double value);
  void animateProgress(double target, int durationMs);
  void takeCurrentServer();
  void onApplicationStateChanged(Qt::ApplicationState state);

  std::shared_ptr<app::VPNContronller> vpn_;
  app::VPNState state_ = app::VPNState::idle;
  bool stopRequested_ = false;
  int starting_ = 0;
  double progress_ = 0;
  double target_ = 0;
  int durationMs_ = 0;
  QVariantAnimation animation_;
  std::unique_ptr<QTimer> refresh_;
  bool wasActive_ = true;
  app::UserPtr user_;
  QString city_, country_;
};

}  // namespace zv::ui
