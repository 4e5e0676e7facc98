#pragma once
// Account recovery: find an account by the order number of a past payment,
// then move it to a new e-mail and password.

#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include <QObject>
#include <QString>

namespace zv::ui {

class FindAccountController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString orderId MEMBER orderId_ NOTIFY changed)
  // The order number whose lookup last succeeded; the reset sends this one.
  Q_PROPERTY(QString confirmedOrderId READ confirmedOrderId NOTIFY changed)
  Q_PROPERTY(QString foundEmail READ foundEmail NOTIFY changed)
  Q_PROPERTY(QString registeText READ registeText NOTIFY changed)
  // An account has been found: the second half of the sheet shows.
  Q_PROPERTY(bool found READ found NOTIFY changed)
  Q_PROPERTY(QString newEmail MEMBER newEmail_ NOTIFY changed)
  Q_PROPERTY(QString newPassword MEMBER newPassword_ NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(bool onScreen MEMBER onScreen_ NOTIFY changed)
 public:
  using QObject::QObject;
  QString confirmedOrderId() const { return confirmed_; }
  QString foundEmail() const { return foundEmail_; }
  QString registeText() const { return registeText_; }
  bool found() const { return !registeText_.isEmpty(); }
  QString errorText() const { return error_; }
  bool busy() const { return busy_; }

  Q_INVOKABLE void lookupAccount();
  Q_INVOKABLE void doFindAccount();
  Q_INVOKABLE void showError(const QString& text);

 signals:
  void changed();
  // The account moved; the sheet shows its done dialog.
  void succeeded();

 private:
  QCoro::Task<void> runLookup();
  QCoro::Task<void> runReset();

  QString orderId_, confirmed_, foundEmail_, registeText_, newEmail_, newPassword_, error_;
  bool busy_ = false;
  bool onScreen_ = true;
  // Only the answer to the latest lookup counts.
  int lookupSeq_ = 0;
};

// The error text of a negative recovery result.
QString findAccountErrorText(int code);

}  // namespace zv::ui
