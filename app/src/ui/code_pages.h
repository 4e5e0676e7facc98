#pragma once
// The four pages that work with e-mailed codes: change the e-mail, change the
// password, link an e-mail to an account without one, reset a forgotten
// password. They share the send button with its 60-second countdown, the
// error line and the busy submit.

#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include <QObject>
#include <QString>
#include <QTimer>
#include <optional>

namespace zv::ui {

enum class CodePage { ChangeEmail, ChangePassword, ForgetPassword, LinkEmail };

// The text for a failed code request on `page`; empty for 0.
QString sendResultText(CodePage page, int code);

class CodeFormBase : public QObject {
  Q_OBJECT
  // The account's e-mail as given to the page.
  Q_PROPERTY(QString accountEmail MEMBER accountEmail_ NOTIFY changed)
  // The e-mail field (the new address on the change page).
  Q_PROPERTY(QString email MEMBER email_ NOTIFY changed)
  Q_PROPERTY(QString code MEMBER code_ NOTIFY changed)
  Q_PROPERTY(QString password MEMBER password_ NOTIFY changed)
  Q_PROPERTY(bool showPassword MEMBER showPassword_ NOTIFY changed)
  // Seconds until another code may be requested; 0 frees the button.
  Q_PROPERTY(int countdown READ countdown NOTIFY changed)
  Q_PROPERTY(QString sendLabel READ sendLabel NOTIFY changed)
  // One countdown step in ms; tests make it short.
  Q_PROPERTY(int tickInterval MEMBER tickInterval_ NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(bool onScreen MEMBER onScreen_ NOTIFY changed)
 public:
  static constexpr int kCountdownSeconds = 60;

  int countdown() const { return countdown_; }
  QString sendLabel() const;
  QString errorText() const { return error_; }
  bool busy() const { return busy_; }

  Q_INVOKABLE void sendAutoCode();
  Q_INVOKABLE void submit();
  Q_INVOKABLE void showError(const QString& text);

 signals:
  void changed();
  // The operation succeeded and the page shows `text` in its done dialog.
  void succeeded(const QString& text);
  // The page closes itself (the reset sheet yields `result`).
  void finished(bool result);

 protected:
  CodeFormBase(CodePage page, QObject* parent);
  // Where the code goes, or nothing after the page has said why not.
  virtual std::optional<QString> codeTarget() = 0;
  // The checks in the page's order; the first failing one is shown.
  virtual bool checkForm() = 0;
  virtual QCoro::Task<void> runSubmit() = 0;
  void setBusy(bool on);
  // Refuses a password under 6 UTF-16 units with `tooShort`, empty with `empty`.
  bool checkPassword(const QString& empty, const QString& tooShort);

  QString accountEmail_, email_, code_, password_, error_;
  bool showPassword_ = false;
  bool busy_ = false;
  bool onScreen_ = true;

 private:
  QCoro::Task<void> runSend(QString target);
  void tick();
  CodePage page_;
  int countdown_ = 0;
  int tickInterval_ = 1000;
  QTimer timer_;
};

class ChangeEmailController : public CodeFormBase {
  Q_OBJECT
  QML_ELEMENT
 public:
  explicit ChangeEmailController(QObject* parent = nullptr)
      : CodeFormBase(CodePage::ChangeEmail, parent) {}

 protected:
  std::optional<QString> codeTarget() override;
  bool checkForm() override;
  QCoro::Task<void> runSubmit() override;
};

class ChangePasswordController : public CodeFormBase {
  Q_OBJECT
  QML_ELEMENT
 public:
  explicit ChangePasswordController(QObject* parent = nullptr)
      : CodeFormBase(CodePage::ChangePassword, parent) {}

 protected:
  std::optional<QString> codeTarget() override;
  bool checkForm() override;
  QCoro::Task<void> runSubmit() override;
};

class LinkEmailController : public CodeFormBase {
  Q_OBJECT
  QML_ELEMENT
 public:
  explicit LinkEmailController(QObject* parent = nullptr)
      : CodeFormBase(CodePage::LinkEmail, parent) {}
  // Shown when the link request got no answer, and when the account could
  // not be read back after a link.
  static QString linkFailedText();
  static QString refreshFailedText();

 protected:
  std::optional<QString> codeTarget() override;
  bool checkForm() override;
  QCoro::Task<void> runSubmit() override;
};

class ForgetPasswordController : public CodeFormBase {
  Q_OBJECT
  QML_ELEMENT
 public:
  explicit ForgetPasswordController(QObject* parent = nullptr)
      : CodeFormBase(CodePage::ForgetPassword, parent) {}

 protected:
  std::optional<QString> codeTarget() override;
  bool checkForm() override;
  QCoro::Task<void> runSubmit() override;
};

}  // namespace zv::ui
