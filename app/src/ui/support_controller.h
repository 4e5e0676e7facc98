#pragma once
// The support ticket page: reply address, category, description, up to three
// pictures and the consent to send the device's description.

#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>
#include <stdexcept>

namespace zv::ui {

// Where pictures come from. The page opens the desktop's file dialog itself;
// one set here (tests) answers instead. pick() throws std::runtime_error when
// picking fails.
class ImagePicker {
 public:
  virtual ~ImagePicker() = default;
  virtual QStringList pick(int max) = 0;
  static ImagePicker* current();  // nullptr: the page's own dialog
  static void set(ImagePicker* picker);  // not owned
};

class SupportController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString email MEMBER email_ NOTIFY changed)
  Q_PROPERTY(QString content MEMBER content_ NOTIFY changed)
  Q_PROPERTY(QString category MEMBER category_ NOTIFY changed)
  Q_PROPERTY(bool deviceConsent MEMBER consent_ NOTIFY changed)
  Q_PROPERTY(QStringList images READ images NOTIFY changed)
  Q_PROPERTY(QStringList imageUrls READ imageUrls NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(QStringList categories READ categories CONSTANT)
  Q_PROPERTY(QString emailError READ emailError NOTIFY changed)
  Q_PROPERTY(QString contentError READ contentError NOTIFY changed)
  // False once the page has left the screen.
  Q_PROPERTY(bool onScreen MEMBER onScreen_ NOTIFY changed)
  // The wait before a ticket is sent (ms); tests shorten it.
  Q_PROPERTY(int submitDelayMs MEMBER submitDelayMs_ NOTIFY changed)
  // Where the picture chooser opens: the pictures folder, or home without one.
  Q_PROPERTY(QUrl pickerFolder MEMBER pickerFolder_ NOTIFY changed)
  // "附带诊断日志": the app's and the core's recent lines, redacted, go with
  // the ticket as one text file; `diagnostics` is exactly that text once
  // _loadDiagnostics (or a submit) has made it.
  Q_PROPERTY(bool attachDiagnostics MEMBER attachDiagnostics_ NOTIFY changed)
  Q_PROPERTY(QString diagnostics READ diagnostics NOTIFY changed)

 public:
  static constexpr qint64 kMaxImageBytes = 5 * 1024 * 1024;
  static constexpr int kMaxImages = 3;

  explicit SupportController(QObject* parent = nullptr);

  QStringList images() const { return images_; }
  QStringList imageUrls() const;
  bool busy() const { return busy_; }
  QString emailError() const { return emailError_; }
  QString contentError() const { return contentError_; }
  static QStringList categories();

  Q_INVOKABLE void _initializeEmail();
  Q_INVOKABLE static bool _isValidEmail(const QString& text);
  // Adds pictures from the picker set for tests, or asks the page to open its
  // dialog (openPicker), whose choice comes back through addPicked.
  Q_INVOKABLE void _pickImages();
  // Urls or their text, as the dialogs give them.
  Q_INVOKABLE void addPicked(const QVariantList& urls);
  Q_INVOKABLE void pickFailed(const QString& error);
  Q_INVOKABLE void _removeImage(int index);
  Q_INVOKABLE void _submitTicket();
  Q_INVOKABLE void _loadDiagnostics();
  QString diagnostics() const { return diagnostics_; }
  // The name the file goes by in the ticket.
  static constexpr const char* kDiagnosticsFile = "diagnostics.txt";
  // The file's most bytes: the oldest lines go first beyond it.
  static constexpr qsizetype kMaxDiagnosticsBytes = 256 * 1024;
  Q_INVOKABLE void _showSnackBar(const QString& text);

  // "图片 a.png 大小6.00MB超过5MB，已跳过"
  static QString sizeMessage(const QString& path, qint64 bytes);

 signals:
  void changed();
  // `max`: how many pictures may still be added.
  void openPicker(int max);
  // A reply came: the page shows its dialog, then closes.
  void submitted();

 private:
  void addPaths(const QStringList& paths);
  bool checkFields();
  QCoro::Task<void> runSubmit();
  QCoro::Task<void> makeDiagnostics();

  QString email_, content_, category_;
  QStringList images_;
  bool consent_ = false;
  bool attachDiagnostics_ = true;
  QString diagnostics_;
  bool busy_ = false;
  bool onScreen_ = true;
  int submitDelayMs_ = 2000;
  QUrl pickerFolder_;
  QString emailError_, contentError_;
};

}  // namespace zv::ui
