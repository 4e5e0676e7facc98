/*
 * Collects a support ticket from the page's fields, checks it and sends it as one multipart form.
 * Pictures from a set picker or from the page's dialog both pass through addPaths and are held as
 * paths; their bytes are read when the ticket is sent. The submit is a coroutine guarded by busy_,
 * and after each wait it looks at a QPointer, because the page may have been destroyed meanwhile.
 * A diagnostics text that has been made is kept, so the submit attaches what the page displayed.
 */
#include "ui/support_controller.h"

#include <qcoro/qcorotimer.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QPointer>
#include <QRegularExpression>
#include <QStandardPaths>

#include "core/cookie_store.h"
#include "core/deploy_settings.h"
#include "core/diag_report.h"
#include "core/global.h"
#include "ui/log_pages.h"
#include "net/api.h"
#include "net/multipart_form.h"
#include "ui/shell.h"

namespace zv::ui {

namespace {
// Borrowed: whoever sets a picker must set another or nullptr before destroying it.
ImagePicker* g_picker = nullptr;
// The same text as the first entry of categories(); the start value and the reset after a sent
// ticket rely on that.
const QString kFirstCategory = QStringLiteral("VPN无法使用");

// One picture's bytes, read from the picked path only; a file that changed
// into something else or grew past the limit since it was picked is an error.
QByteArray readPicture(const QString& path) {
  QFileInfo info(path);
  // False for a path that no longer exists as well as for a folder, so a picture deleted since it
  // was picked stops the submit here.
  if (!info.isFile()) throw std::runtime_error(("不是文件: " + info.fileName()).toStdString());
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    throw std::runtime_error((info.fileName() + ": " + f.errorString()).toStdString());
  }
  // One byte beyond the limit is asked for: a file of exactly 5242880 bytes passes, while a larger
  // one yields 5242881 and is refused without being read whole.
  QByteArray data = f.read(SupportController::kMaxImageBytes + 1);
  if (data.size() > SupportController::kMaxImageBytes) {
    throw std::runtime_error(SupportController::sizeMessage(path, f.size()).toStdString());
  }
  return data;
}
}  // namespace

ImagePicker* ImagePicker::current() { return g_picker; }
void ImagePicker::set(ImagePicker* picker) { g_picker = picker; }

SupportController::SupportController(QObject* parent) : QObject(parent), category_(kFirstCategory) {
  QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
  // The folder may be unknown or may not exist on disk; both cases fall back to home.
  if (pictures.isEmpty() || !QFileInfo(pictures).isDir()) pictures = QDir::homePath();
  pickerFolder_ = QUrl::fromLocalFile(pictures);
  _initializeEmail();
}

QStringList SupportController::categories() {
  return {QStringLiteral("VPN无法使用"), QStringLiteral("新功能建议"), QStringLiteral("账户找回"),
          QStringLiteral("bug提报"),     QStringLiteral("充值未到帐"), QStringLiteral("商务合作"),
          QStringLiteral("其他")};
}

QStringList SupportController::imageUrls() const {
  QStringList out;
  for (const auto& p : images_) out << QUrl::fromLocalFile(p).toString();
  return out;
}

void SupportController::_initializeEmail() {
  auto user = app::Global::user;
  // Without a user or a stored address, email_ keeps what it holds.
  if (user && !user->meta.email.empty()) email_ = QString::fromStdString(user->meta.email);
  emit changed();
}

bool SupportController::_isValidEmail(const QString& text) {
  // Anchored at the very end: "$" alone would let a final line break through.
  static const QRegularExpression re(QRegularExpression::anchoredPattern(
      QStringLiteral("[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\\.[a-zA-Z]{2,}")));
  return re.match(text).hasMatch();
}

QString SupportController::sizeMessage(const QString& path, qint64 bytes) {
  // The name is what follows the last separator; both kinds are taken.
  QString name = path.mid(qMax(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);
  // A megabyte is 1024 * 1024 bytes here, and two decimals can hide a small excess: 5242881 bytes
  // read as 5.00MB.
  return QStringLiteral("图片 ") + name + QStringLiteral(" 大小") +
         QString::number(double(bytes) / 1024 / 1024, 'f', 2) + QStringLiteral("MB超过5MB，已跳过");
}

// Every message of this page is a red snack of 3 seconds.
void SupportController::_showSnackBar(const QString& text) {
  Shell::instance()->showSnack(text, 3000, QStringLiteral("#D32F2F"));
}

void SupportController::_pickImages() {
  if (images_.size() >= kMaxImages) {
    _showSnackBar(QStringLiteral("最多只能上传3张图片"));
    return;
  }
  if (auto* picker = ImagePicker::current()) {
    try {
      addPaths(picker->pick(kMaxImages));
    } catch (const std::exception& e) {
      pickFailed(QString::fromUtf8(e.what()));
    }
    return;
  }
  // The dialog is told what room is left: with one picture held, two.
  emit openPicker(kMaxImages - int(images_.size()));
}

void SupportController::addPicked(const QVariantList& urls) {
  QStringList paths;
  for (const auto& v : urls) {
    const QUrl u = v.toUrl();
    // File URLs become local paths; anything else goes on as its text, so a plain path without a
    // scheme still works.
    paths << (u.isLocalFile() ? u.toLocalFile() : u.toString());
  }
  addPaths(paths);
}

void SupportController::pickFailed(const QString& error) {
  _showSnackBar(QStringLiteral("选择图片失败: ") + error);
}

void SupportController::addPaths(const QStringList& paths) {
  for (const auto& path : paths) {
    // Surplus picks are dropped without a message: with two pictures held and three small ones
    // picked, only the first is added.
    if (images_.size() >= kMaxImages) break;
    QFileInfo info(path);
    // A missing file ends the batch, keeping the pictures added before it, whereas an oversized
    // one is skipped and the loop goes on.
    if (!info.exists()) {
      pickFailed(QStringLiteral("无法读取 ") + info.fileName());
      return;
    }
    if (info.size() <= kMaxImageBytes) {
      images_ << path;
      emit changed();
    } else {
      _showSnackBar(sizeMessage(path, info.size()));
    }
  }
}

void SupportController::_removeImage(int index) {
  if (index < 0 || index >= images_.size()) return;
  images_.removeAt(index);
  emit changed();
}

// Works out both messages before it returns, so the page can mark both fields at once.
bool SupportController::checkFields() {
  emailError_.clear();
  contentError_.clear();
  const QString email = email_.trimmed();
  if (email.isEmpty()) emailError_ = QStringLiteral("请输入邮箱地址");
  else if (!_isValidEmail(email)) emailError_ = QStringLiteral("请输入正确的邮箱格式");
  if (content_.trimmed().isEmpty()) contentError_ = QStringLiteral("请填写工单内容");
  emit changed();
  return emailError_.isEmpty() && contentError_.isEmpty();
}

void SupportController::_submitTicket() {
  if (busy_) return;
  if (!checkFields()) return;
  if (content_.trimmed().isEmpty()) {
    _showSnackBar(QStringLiteral("请填写工单内容"));
    return;
  }
  // Raised before the coroutine starts, so a second press during the delay or the upload returns
  // at the top.
  busy_ = true;
  emit changed();
  runSubmit();
}

// Nothing waits for the task: the page learns of the finished text through changed().
void SupportController::_loadDiagnostics() { makeDiagnostics(); }

QCoro::Task<void> SupportController::makeDiagnostics() {
  QPointer<SupportController> self(this);
  // The core's lines come from the service (which masks the token and leaves
  // out the debug lines); no service: the app's lines alone.
  auto core = co_await crashLogController().getCrashLogContent(QStringLiteral("recent"));
  if (!self) co_return;
  app::Redaction r;
  if (const app::UserPtr user = app::Global::user; user && !user->meta.token.empty())
    r.secrets << QString::fromStdString(user->meta.token);
  // Both forms are listed: a stored "sid=abc; Path=/" adds the whole text and also "abc".
  if (auto cookie = app::CookieStore::get()) {
    r.secrets << *cookie;
    // The value alone too, when the stored text is name=value.
    if (const qsizetype eq = cookie->indexOf('='); eq > 0) r.secrets << cookie->mid(eq + 1).section(';', 0, 0);
  }
  r.ownHosts << app::DeploySettings::current().discoveryNames;
  if (net::API::session) r.ownHosts << net::API::hostOf(net::API::session->endpoint());
  // Addresses are listed without their port: example.org:443 becomes example.org.
  if (const auto servers = app::Global::getServers())
    for (const auto& s : *servers)
      for (const auto& m : s.meta) r.ownHosts << QString::fromStdString(m.address).section(':', 0, 0);
  QString text = app::diagnosticReport(app::recentAppLines(), core.value_or(QString()), r);
  // Bounded: the oldest lines go first.
  while (text.toUtf8().size() > kMaxDiagnosticsBytes) {
    // The search for a line end starts an eighth of the way in, so each pass drops at least that
    // much and the text begins with a whole line. With no line end from there on, the last 65536
    // characters are kept; at no more than three UTF-8 bytes each they take at most 196608 bytes,
    // below the limit, so the loop ends.
    const qsizetype cut = text.indexOf('\n', text.size() / 8);
    text = cut < 0 ? text.right(kMaxDiagnosticsBytes / 4) : text.mid(cut + 1);
  }
  diagnostics_ = text;
  emit changed();
}

QCoro::Task<void> SupportController::runSubmit() {
  QPointer<SupportController> self(this);
  // The fields are read after this wait, not at the moment the button was pressed.
  co_await QCoro::sleepFor(std::chrono::milliseconds(submitDelayMs_));
  if (!self) co_return;
  try {
    net::MultipartForm form;
    form.addField("email", email_.trimmed());
    form.addField("category", category_);
    QMimeDatabase mimes;
    // Nothing in this loop suspends, so images_ cannot change while it is walked.
    for (const auto& path : images_) {
      // A throw here gives up the whole ticket, and the fields stay filled for another try.
      QByteArray data = readPicture(path);
      form.addFile("files", QFileInfo(path).fileName(), data,
                   mimes.mimeTypeForFileNameAndData(path, data).name().toUtf8());
    }
    if (attachDiagnostics_) {
      // What the user read, if they looked: exactly that text is sent.
      if (diagnostics_.isEmpty()) co_await makeDiagnostics();
      if (!self) co_return;
      form.addFile("files", kDiagnosticsFile, diagnostics_.toUtf8(), "text/plain");
    }
    form.addField("content", content_.trimmed());
    // The field is sent either way; without consent it is empty.
    form.addField("device_info", consent_ ? app::Global::deviceName : QString());
    auto reply = co_await net::API::submitTicket(std::move(form));
    if (!self) co_return;
    if (reply) {
      // Only a reply clears the form. The address stays for the next ticket, and the diagnostics
      // are dropped so that the next one gets fresh lines.
      content_.clear();
      images_.clear();
      category_ = kFirstCategory;
      consent_ = false;
      diagnostics_.clear();
      emit changed();
      // If the page left the screen during the upload, the form is still cleared but no dialog is
      // asked for.
      if (onScreen_) emit submitted();
    } else {
      _showSnackBar(QStringLiteral("提交失败: 服务器没有接受工单，请稍后再试"));
    }
  } catch (const std::exception& e) {
    if (self) _showSnackBar(QStringLiteral("提交失败: ") + QString::fromUtf8(e.what()));
  }
  if (!self) co_return;
  // Reached after a reply, a refusal and a caught error alike, so the page can submit again.
  busy_ = false;
  emit changed();
}

}  // namespace zv::ui
