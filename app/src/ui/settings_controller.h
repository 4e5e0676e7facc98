#pragma once
// The settings tab: the account block's text, the website, the version text,
// the update check with its messages, the two channels and the page links.

#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include <QObject>
#include <QString>

namespace zv::ui {

class SettingsController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // The signed-in user's e-mail, or "游客" when it is empty or unknown.
  Q_PROPERTY(QString accountText READ accountText NOTIFY changed)
  Q_PROPERTY(QString website READ website NOTIFY changed)
  // Version name with its suffix, then the build number in brackets.
  Q_PROPERTY(QString versionText READ versionText NOTIFY changed)
  Q_PROPERTY(bool isDebug READ isDebug NOTIFY changed)
  // False once the page has left the screen; no message is shown after that.
  Q_PROPERTY(bool onScreen MEMBER onScreen_ NOTIFY changed)
  // The app starts when the user logs in (the system's own record, not a preference).
  Q_PROPERTY(bool startAtLogin READ startAtLogin WRITE setStartAtLogin NOTIFY changed)
 public:
  explicit SettingsController(QObject* parent = nullptr);

  QString accountText() const { return accountText_; }
  QString website() const;
  QString versionText() const;
  bool isDebug() const;
  bool startAtLogin() const;
  void setStartAtLogin(bool on);

  // Takes the current user from the global state again.
  Q_INVOKABLE void refresh();
  // Opens a page by name; pages that do not exist yet open nothing.
  Q_INVOKABLE bool openPage(const QString& page);
  Q_INVOKABLE void openWebsite();
  Q_INVOKABLE void checkUpdate();
  Q_INVOKABLE void openTelegram();
  Q_INVOKABLE void openTwitter();

  // The app's own link of each channel, and its web address (deployment settings).
  static QString telegramAppLink();
  static QString telegramWebLink();
  static QString twitterAppLink();
  static QString twitterWebLink();

 signals:
  void changed();

 private:
  QCoro::Task<void> runCheckUpdate();
  // Tries the app's link, then the web address; the first that can be opened is.
  static QCoro::Task<void> openChannel(QString appLink, QString webLink);

  QString accountText_;
  bool onScreen_ = true;
};

}  // namespace zv::ui
