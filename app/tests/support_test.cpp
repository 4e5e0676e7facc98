// The support ticket page and the crash-log pages: the form's checks and
// picture rules, tickets sent to the backend fake and compared byte for byte,
// the log pages against the core's real control port, and the pages in a real
// window under Xvfb (pictured into the screenshot folder).
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlExtensionPlugin>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <filesystem>
#include <fstream>

#include "app_env.h"
#include "core/applog.h"
#include "core/cookie_store.h"
#include "core/global.h"
#include "fakes.h"
#include "vpn/vpn_controller_desktop.h"
#include "platform/url_launcher.h"
#include "ui/log_pages.h"
#include "ui/shell.h"
#include "ui/support_controller.h"
#include "window_driver.h"

// The plugin is linked in statically, so it has to be imported by name here before the engine can
// find the module whose pages the window tests push.
Q_IMPORT_QML_PLUGIN(ZorvikPlugin)

using zv::model::Json;
using zv::net::API;
using zv::ui::ImagePicker;
using zv::ui::LogListController;
using zv::ui::LogViewerController;
using zv::ui::SupportController;

namespace {

// Stands in for the system's file dialog. It ignores the limit it is given and hands over the
// whole list, so the tests see how the controller itself cuts a selection that is too long.
class ListPicker : public ImagePicker {
 public:
  QStringList files;
  QString error;
  int calls = 0;
  QStringList pick(int) override {
    // Counted before the throw, so a failing pick counts as a call too. An unchanged count
    // therefore proves that the picker was not asked.
    ++calls;
    // A set error wins over files, and it stays set until the test clears it.
    if (!error.isEmpty()) throw std::runtime_error(error.toStdString());
    return files;
  }
};

// Records what would have been opened (owned by the launcher slot; the test
// keeps a pointer to read it).
class RecordingLauncher : public zv::app::UrlLauncher {
 public:
  QList<QUrl> opened;
  QCoro::Task<bool> canLaunch(QUrl) override { co_return true; }
  bool launch(const QUrl& url, Mode) override {
    opened << url;
    return true;
  }
};

// The backend fake reports the content of each form part as hex inside its JSON, so pictures with
// bytes that are not valid text survive the trip unchanged.
QByteArray unhex(const Json& part) { return QByteArray::fromHex(QByteArray::fromStdString(part["hex"].get<std::string>())); }

// Fixture for the form and the log pages. The two fake processes live as long as the suite, while
// the picker, the launcher and the recorded messages belong to one test. The fixture hangs its own
// objects into process-wide slots in SetUp(), and TearDown() has to take them out again before
// they are destroyed.
class SupportTest : public zv::test::AppEnv {
 protected:
  // SupportWindowTest inherits this, so gtest runs it once more for that suite with a new pair of
  // processes, after TearDownTestSuite() has ended the first pair.
  static void SetUpTestSuite() {
    backend_ = new zv::test::FakeProcess;
    doh_ = new zv::test::FakeProcess;
    ASSERT_TRUE(backend_->start("zorvik-backend", {"--port", "0"}));
    // signIn() addresses the backend by host name; this record is what turns that name into the
    // local machine.
    ASSERT_TRUE(doh_->start("zorvik-doh", {"--record", "api.zorvik.test", "1", "127.0.0.1"}));
  }
  static void TearDownTestSuite() {
    delete backend_;
    delete doh_;
  }
  void SetUp() override {
    AppEnv::SetUp();
    // The backend is shared by the suite, so tickets left by an earlier test must go: the tests
    // compare the total number of tickets, not an increase.
    zv::test::httpJson("POST", backend_->base() + "/__testbed/reset");
    zv::net::HTTPDNS::setResolvers({doh_->base()});
    ImagePicker::set(&picker_);
    auto launcher = std::make_unique<RecordingLauncher>();
    // The raw pointer has to be read before the move, which leaves the unique_ptr empty.
    launcher_ = launcher.get();
    zv::app::UrlLauncher::setInstance(std::move(launcher));
    // The shell outlives the test and the lambda holds this fixture's address without a context
    // object, so the connection is not cut by itself; TearDown() needs the stored handle to end
    // it.
    connect_ = QObject::connect(zv::ui::Shell::instance(), &zv::ui::Shell::snack,
                                [this](const QString& t, int ms, const QString& color) {
                                  snacks_ << t;
                                  durations_ << ms;
                                  colors_ << color;
                                });
  }
  void TearDown() override {
    QObject::disconnect(connect_);
    // The slot holds the address of picker_, a member that dies with the fixture.
    ImagePicker::set(nullptr);
    zv::app::UrlLauncher::setInstance(nullptr);
    launcher_ = nullptr;
    AppEnv::TearDown();
  }
  // Without a port the session goes to the backend fake and the demo account is logged in. With a
  // port only the session is made, because the caller passes one where nothing listens and a login
  // would fail. A failed ASSERT leaves this helper only, not the test that called it.
  void signIn(int port = -1) {
    API::session = QCoro::waitFor(
        API::getSession("http://api.zorvik.test:" + QString::number(port < 0 ? backend_->port() : port)));
    if (port < 0) ASSERT_EQ(*QCoro::waitFor(API::login("demo@zorvik.test", "demo123456")), 0);
  }
  // A file of exactly `size` bytes (a pattern, so byte-for-byte checks mean something).
  QString file(const QString& name, qint64 size) {
    QString path = dir_.path() + "/" + name;
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    QByteArray chunk(64 * 1024, 0);
    // The pattern depends on the position and on the length of the name. For "two.jpg" (7
    // characters) it starts 7, 138, 13, since 2 * 131 + 7 = 269 and 269 & 0xff = 13. Files whose
    // names are equally long share their bytes.
    for (int i = 0; i < chunk.size(); ++i) chunk[i] = char((i * 131 + name.size()) & 0xff);
    // Whole chunks, then a shorter last one: 300000 bytes are four writes of 65536 and one of
    // 37856, after which left is negative and the loop ends. A size of 0 writes nothing.
    for (qint64 left = size; left > 0; left -= chunk.size()) f.write(chunk.constData(), qMin<qint64>(left, chunk.size()));
    return path;
  }
  QString png(const QString& name, QColor color) {
    QImage img(120, 90, QImage::Format_RGB32);
    img.fill(color);
    // A white diagonal from corner to corner, so the picture is not one flat colour. Column 119
    // gives row 119 * 90 / 120 = 89, the last one, so y stays inside the image.
    for (int x = 0; x < 120; ++x) img.setPixelColor(x, x * 90 / 120, Qt::white);
    QString path = dir_.path() + "/" + name;
    EXPECT_TRUE(img.save(path));
    return path;
  }
  // A file that cannot be opened gives an empty array, so a comparison with expected content fails
  // instead of stopping the test.
  static QByteArray bytesOf(const QString& path) {
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
  }
  // An array with one entry per ticket. Its "parts" maps a field name to the list of parts sent
  // under that name, which lets a test notice a field sent twice.
  Json tickets() { return zv::test::httpJson("GET", backend_->base() + "/__testbed/tickets"); }
  static QString text(const Json& part) { return QString::fromUtf8(unhex(part)); }
  // Returns at once when the controller is not busy, so it has to follow a _submitTicket() that
  // has already set the flag. While it waits the event loop runs, which the request needs to make
  // progress.
  bool waitIdle(SupportController& c, int ms = 20000) {
    return QTest::qWaitFor([&] { return !c.busy(); }, ms);
  }

  static zv::test::FakeProcess* backend_;
  static zv::test::FakeProcess* doh_;
  // Registered by address in SetUp(), so a test changes what the next pick returns by setting its
  // fields.
  ListPicker picker_;
  RecordingLauncher* launcher_ = nullptr;
  QMetaObject::Connection connect_;
  // The three lists grow together, one entry per message. Tests clear only snacks_, after which
  // the positions no longer match; that is why the duration and the colour are read with last().
  QStringList snacks_;
  QList<int> durations_;
  QStringList colors_;
};
zv::test::FakeProcess* SupportTest::backend_ = nullptr;
zv::test::FakeProcess* SupportTest::doh_ = nullptr;

TEST_F(SupportTest, ReplyAddressPrefillAndChecks) {
  {
    SupportController c;  // no current user
    EXPECT_EQ(c.property("email").toString(), "");
  }
  auto user = std::make_shared<zv::model::User>();
  zv::app::Global::user = user;
  // The address is read when a controller is built, so each check makes a new one. The user object
  // is shared, and the change to it below is seen by the next controller.
  EXPECT_EQ(SupportController().property("email").toString(), "") << "a user with an empty address";
  user->meta.email = "demo@zorvik.test";
  EXPECT_EQ(SupportController().property("email").toString(), "demo@zorvik.test");

  struct Case {
    QString email, content, emailError, contentError;
  } cases[] = {
      {"  demo@zorvik.test \t", "  连接不上  ", "", ""},
      {"", "x", "请输入邮箱地址", ""},
      {"   ", "x", "请输入邮箱地址", ""},
      {"a@b.c", "x", "请输入正确的邮箱格式", ""},
      {"a b@zorvik.test", "x", "请输入正确的邮箱格式", ""},
      {"a@zorvik", "x", "请输入正确的邮箱格式", ""},
      {"first.last+tag%1@sub-domain.example.co", "x", "", ""},
      {"a@b.cn", "   \n ", "", "请填写工单内容"},
      {"bad", "", "请输入正确的邮箱格式", "请填写工单内容"},
  };
  for (const auto& k : cases) {
    SupportController c;
    c.setProperty("submitDelayMs", 0);
    c.setProperty("email", k.email);
    c.setProperty("content", k.content);
    c._submitTicket();
    EXPECT_EQ(c.emailError(), k.emailError) << k.email.toStdString();
    EXPECT_EQ(c.contentError(), k.contentError) << k.content.toStdString();
    const bool valid = k.emailError.isEmpty() && k.contentError.isEmpty();
    // Read straight after the call, with no event loop in between: a valid form is busy before
    // _submitTicket() returns, and a refused one never gets that far.
    EXPECT_EQ(c.busy(), valid) << "a refused form sends nothing: " << k.email.toStdString();
    // Only the end of the attempt matters here, not its result. The controller goes out of scope
    // with this round of the loop, so the attempt must be over first.
    if (valid) EXPECT_TRUE(waitIdle(c));
  }
}

TEST_F(SupportTest, PictureRules) {
  // 5 * 1024 * 1024 bytes. The limit itself is still allowed; one byte more is refused, although
  // its message rounds 5242881 bytes to "5.00MB".
  const qint64 kLimit = 5242880;
  // In the first row f1.png is too large and does not use up a place, so f0, f2 and f3 fill the
  // three. f4.png is then left out without a message, as only an oversized file is reported.
  struct Case {
    const char* name;
    QList<qint64> sizes;  // files picked, in order
    QList<int> kept;      // their positions that are chosen
    QStringList messages;
  } cases[] = {
      {"five with the second at 6 MiB", {100, 6 * 1024 * 1024, 200, 300, 400}, {0, 2, 3},
       {"图片 f1.png 大小6.00MB超过5MB，已跳过"}},
      {"exactly the limit", {kLimit}, {0}, {}},
      {"one byte more", {kLimit + 1}, {}, {"图片 f0.png 大小5.00MB超过5MB，已跳过"}},
      {"two over, then two", {kLimit + 1, 7 * 1024 * 1024 + 524288, 1, 2}, {2, 3},
       {"图片 f0.png 大小5.00MB超过5MB，已跳过", "图片 f1.png 大小7.50MB超过5MB，已跳过"}},
  };
  for (const auto& k : cases) {
    snacks_.clear();
    QStringList paths;
    // The names repeat from row to row. Opening for writing truncates, so a 6 MiB file from an
    // earlier row does not leave its tail behind.
    for (int i = 0; i < k.sizes.size(); ++i) paths << file(QString("f%1.png").arg(i), k.sizes[i]);
    picker_.files = paths;
    SupportController c;
    c._pickImages();
    QStringList want;
    for (int i : k.kept) want << paths[i];
    EXPECT_EQ(c.images(), want) << k.name;
    EXPECT_EQ(snacks_, k.messages) << k.name;
  }

  // Full: a message, and the picker is not asked.
  snacks_.clear();
  picker_.files = {file("a.png", 10), file("b.png", 10), file("c.png", 10)};
  SupportController c;
  c._pickImages();
  ASSERT_EQ(c.images().size(), 3);
  const int calls = picker_.calls;
  c._pickImages();
  EXPECT_EQ(picker_.calls, calls);
  EXPECT_EQ(snacks_, QStringList{"最多只能上传3张图片"});
  EXPECT_EQ(durations_.last(), 3000);
  EXPECT_EQ(colors_.last(), "#D32F2F") << "the page's messages are red";
  c._removeImage(1);
  // The pictures after the removed one move up and keep their order.
  EXPECT_EQ(c.images(), (QStringList{picker_.files[0], picker_.files[2]}));
  c._removeImage(7);  // out of range: nothing
  EXPECT_EQ(c.images().size(), 2);

  // A failing picker or a file that is gone.
  snacks_.clear();
  // Two pictures are chosen at this point, so there is room and the picker is asked; with three
  // the call would end in the "full" message instead.
  picker_.error = "no portal";
  c._pickImages();
  // Must be cleared, or the next pick would throw again and never reach the missing file.
  picker_.error.clear();
  picker_.files = {dir_.path() + "/missing.png"};
  c._pickImages();
  // The message names the missing file without its folder.
  EXPECT_EQ(snacks_, (QStringList{"选择图片失败: no portal", "选择图片失败: 无法读取 missing.png"}));
  EXPECT_EQ(c.images().size(), 2);
}

TEST_F(SupportTest, TicketWithThreePicturesArrivesByteForByte) {
  signIn();
  // The second file is a plain byte pattern under a picture's name. Nothing in the path from
  // picker to ticket may decode or re-encode it, or the comparison with the file on disk fails.
  QStringList pics{png("one.png", Qt::red), file("two.jpg", 300000), png("three.png", Qt::blue)};
  picker_.files = pics;
  SupportController c;
  QSignalSpy done(&c, &SupportController::submitted);
  // The blanks around the address and the text are there on purpose: the ticket must carry both
  // trimmed, while the address field keeps what was typed.
  c.setProperty("email", "  reply@zorvik.test ");
  c.setProperty("content", "\n 连接后网页打不开 \n");
  c.setProperty("category", "bug提报");
  c.setProperty("deviceConsent", true);
  c._pickImages();
  ASSERT_EQ(c.images(), pics);

  // submitDelayMs is left at its default here, so the real pause before sending is measured. The
  // check after 1500 ms falls inside it, and the whole submission must take at least 2000 ms.
  QElapsedTimer t;
  t.start();
  c._submitTicket();
  EXPECT_TRUE(c.busy());
  c._submitTicket();  // a second submit while busy starts nothing
  // The wait is a lower bound: the button is still disabled and nothing has been sent.
  QTest::qWait(1500);
  EXPECT_TRUE(c.busy());
  EXPECT_EQ(tickets().size(), 0u);
  ASSERT_TRUE(waitIdle(c));
  EXPECT_GE(t.elapsed(), 2000);
  EXPECT_EQ(done.count(), 1);
  EXPECT_TRUE(snacks_.isEmpty()) << snacks_.join("|").toStdString();

  Json all = tickets();
  // One ticket, although _submitTicket() was called twice.
  ASSERT_EQ(all.size(), 1u) << all.dump();
  const Json& p = all[0]["parts"];
  EXPECT_EQ(text(p["email"][0]), "reply@zorvik.test");
  EXPECT_EQ(text(p["category"][0]), "bug提报");
  EXPECT_EQ(text(p["content"][0]), "连接后网页打不开");
  EXPECT_EQ(text(p["device_info"][0]), zv::app::Global::deviceName);
  EXPECT_FALSE(zv::app::Global::deviceName.isEmpty());
  for (const char* field : {"email", "category", "content", "device_info"}) {
    EXPECT_EQ(p[field].size(), 1u) << field;
    // An empty file name tells a plain form field from an uploaded file.
    EXPECT_EQ(p[field][0]["filename"], "") << field;
  }
  // The pictures, then the diagnostic file (on by default).
  ASSERT_EQ(p["files"].size(), 4u);
  EXPECT_EQ(p["files"][3]["filename"], "diagnostics.txt");
  EXPECT_EQ(p["files"][3]["content_type"], "text/plain");
  const char* names[] = {"one.png", "two.jpg", "three.png"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(p["files"][i]["filename"], names[i]);
    // The order of the parts is the order of choosing, and the bytes are those on disk.
    EXPECT_EQ(unhex(p["files"][i]), bytesOf(pics[i])) << names[i];
  }
  EXPECT_EQ(p["files"][0]["content_type"], "image/png");

  // The form after success: the address stays, the rest is back to the start.
  EXPECT_EQ(c.property("email").toString(), "  reply@zorvik.test ");
  EXPECT_EQ(c.property("content").toString(), "");
  EXPECT_TRUE(c.images().isEmpty());
  EXPECT_EQ(c.property("category").toString(), "VPN无法使用");
  EXPECT_FALSE(c.property("deviceConsent").toBool());
}

TEST_F(SupportTest, ConsentOffSendsAnEmptyDeviceInfo) {
  signIn();
  SupportController c;
  c.setProperty("submitDelayMs", 0);
  c.setProperty("email", "reply@zorvik.test");
  c.setProperty("content", "无图");
  // With the diagnostics off and no picture chosen there is nothing to upload, so the ticket must
  // have no "files" entry at all, not an empty one.
  c.setProperty("attachDiagnostics", false);
  c._submitTicket();
  ASSERT_TRUE(waitIdle(c));
  Json all = tickets();
  ASSERT_EQ(all.size(), 1u);
  const Json& p = all[0]["parts"];
  // The field is sent even without consent, once and with zero bytes; leaving it out would be a
  // different request.
  ASSERT_EQ(p["device_info"].size(), 1u);
  EXPECT_EQ(p["device_info"][0]["size"], 0);
  EXPECT_EQ(text(p["category"][0]), "VPN无法使用");
  EXPECT_FALSE(p.contains("files"));
}

// The diagnostic file: what the viewer showed is what arrives, and neither the
// account's address, its token, its cookie nor a visited site is in it.
TEST_F(SupportTest, DiagnosticsArriveAsShownWithoutWhatIdentifiesTheUser) {
  signIn();
  // Built from the current time, so a match can only come from the line logged below, not from an
  // earlier run.
  const QString token = "tok-" + QString::number(QDateTime::currentMSecsSinceEpoch());
  zv::app::log("login ok for demo@zorvik.test");
  zv::app::log("vpn start: {\"token\":\"" + token + "\"}");
  zv::app::log("url: https://visited-shop.example/cart?id=7");
  zv::app::log("explorer catalogue: no reply from api.zorvik.test");
  SupportController c;
  c.setProperty("submitDelayMs", 0);
  c.setProperty("email", "reply@zorvik.test");
  c.setProperty("content", "带日志");
  EXPECT_TRUE(c.property("attachDiagnostics").toBool());
  // The text arrives later, through the event loop. An empty string means that it is not there
  // yet.
  c._loadDiagnostics();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !c.diagnostics().isEmpty(); }, 10000));
  const QString shown = c.diagnostics();
  for (const QString& gone : {QString("demo@zorvik.test"), QString("visited-shop.example"), QString("cart?id")})
    EXPECT_FALSE(shown.contains(gone)) << gone.toStdString();
  // What identifies someone is replaced by a placeholder and the rest of the line stays, so the
  // log can still be read.
  EXPECT_TRUE(shown.contains("login ok for <email>")) << shown.toStdString();
  EXPECT_TRUE(shown.contains("url: <url>")) << shown.toStdString();
  EXPECT_TRUE(shown.contains("no reply from api.zorvik.test")) << "our own host stays";
  c._submitTicket();
  ASSERT_TRUE(waitIdle(c));
  Json all = tickets();
  ASSERT_EQ(all.size(), 1u);
  const Json& p = all[0]["parts"];
  ASSERT_EQ(p["files"].size(), 1u);
  EXPECT_EQ(p["files"][0]["filename"], "diagnostics.txt");
  EXPECT_EQ(text(p["files"][0]), shown);
  // Looked for in the sent file only; the check before has shown that it equals the text on
  // display, so this covers both.
  EXPECT_FALSE(text(p["files"][0]).contains(token));
  if (auto cookie = zv::app::CookieStore::get()) EXPECT_FALSE(text(p["files"][0]).contains(*cookie));
}

TEST_F(SupportTest, FailuresKeepEverythingTypedAndChosen) {
  // An unreachable backend.
  signIn(zv::test::freePort());
  QStringList pics{png("a.png", Qt::green), png("b.png", Qt::yellow)};
  picker_.files = pics;
  SupportController c;
  QSignalSpy done(&c, &SupportController::submitted);
  c.setProperty("submitDelayMs", 0);
  c.setProperty("email", "reply@zorvik.test");
  c.setProperty("content", "内容");
  c.setProperty("category", "商务合作");
  c.setProperty("deviceConsent", true);
  c._pickImages();
  c._submitTicket();
  // Longer than the usual wait, since the attempt against a dead port has to run out before the
  // controller gives up.
  ASSERT_TRUE(waitIdle(c, 60000));
  ASSERT_EQ(snacks_.size(), 1);
  EXPECT_TRUE(snacks_[0].startsWith("提交失败: ")) << snacks_[0].toStdString();
  // Run again after each kind of failure on the same controller, so it also shows that one failed
  // attempt does not damage the form for the next.
  auto kept = [&] {
    EXPECT_EQ(c.property("email").toString(), "reply@zorvik.test");
    EXPECT_EQ(c.property("content").toString(), "内容");
    EXPECT_EQ(c.property("category").toString(), "商务合作");
    EXPECT_TRUE(c.property("deviceConsent").toBool());
    EXPECT_EQ(c.images(), pics);
  };
  kept();

  // A picture that is gone by the time the ticket is sent.
  signIn();
  snacks_.clear();
  QFile::remove(pics[1]);
  c._submitTicket();
  ASSERT_TRUE(waitIdle(c));
  ASSERT_EQ(snacks_.size(), 1);
  EXPECT_TRUE(snacks_[0].startsWith("提交失败: ") && snacks_[0].contains("b.png")) << snacks_[0].toStdString();
  kept();
  // ... or has grown past the limit.
  snacks_.clear();
  // QFile::rename() does not overwrite, so the target path has to be free.
  QFile::remove(pics[1]);
  QFile::rename(file("big.png", 6 * 1024 * 1024), pics[1]);
  c._submitTicket();
  ASSERT_TRUE(waitIdle(c));
  ASSERT_EQ(snacks_.size(), 1);
  // The size is checked again when the ticket is sent, not only when the picture is picked. The
  // wording is that of the picker's message, but here the whole ticket is held back, as the count
  // at the end shows.
  EXPECT_EQ(snacks_[0], "提交失败: 图片 b.png 大小6.00MB超过5MB，已跳过");
  kept();
  // Covers all three attempts: none reported success and none reached the backend.
  EXPECT_EQ(done.count(), 0);
  EXPECT_EQ(tickets().size(), 0u);
}

// A crash-log folder as the service keeps it.
struct LogFolder {
  std::string dir;
  explicit LogFolder(const QString& base) {
    dir = (base + "/crash-logs").toStdString();
    // Creates one level only, so the base folder must exist; a folder that is already there is no
    // error.
    std::filesystem::create_directory(dir);
  }
  void put(const std::string& name, const std::string& text) {
    // Binary mode keeps the line ends as given. The stream is a temporary, closed at the end of
    // the statement, so the file is complete when put() returns.
    std::ofstream(dir + "/" + name, std::ios::binary) << text;
  }
};

TEST_F(SupportTest, LogPagesAgainstTheCore) {
  // The variable belongs to the whole process, so the old value is kept and put back at the end.
  // The export looks at it on each call, which lets a test move the target in between.
  const QByteArray home = qgetenv("HOME");
  qputenv("HOME", dir_.path().toUtf8());  // no Documents folder: the export goes home
  LogFolder f(dir_.path());
  const std::string a = "crash-20261215-101010-000001.log", b = "crash-20261216-010203-000002.log";
  f.put(a, "core pid 41 killed by signal 11 (SIGSEGV); its last lines:\nfirst\nsecond\nthird");
  f.put(b, "");
  auto service = std::make_unique<zv::test::FakeProcess>();
  ASSERT_TRUE(service->start("zorvik-fake-service", {"--port", "0", "--control-port", "0"}));
  zv::app::VPNControllerDesktop::instance().setBaseUrl(service->base());
  // Points the service at the test's folder. This has to come before the first request for the
  // list.
  zv::test::httpJson("POST", service->base() + "/__testbed/mode",
                     QByteArray::fromStdString(zv::model::Json{{"log_dir", f.dir}}.dump()));

  LogListController list;
  list.getCrashLogs();
  EXPECT_TRUE(list.loading());
  ASSERT_TRUE(QTest::qWaitFor([&] { return list.answered(); }, 10000));
  // Newest first: the date in the name puts b, of the 16th, before a, of the 15th.
  EXPECT_EQ(list.names(), (QStringList{QString::fromStdString(b), QString::fromStdString(a)}));

  LogViewerController v;
  v.setProperty("name", QString::fromStdString(a));
  v._loadLogFile();
  ASSERT_TRUE(QTest::qWaitFor([&] { return v.loaded(); }, 10000));
  // The viewer turns the file round, so the last line before the crash is on top and the heading
  // the service wrote first comes last.
  const QStringList shown{"third", "second", "first", "core pid 41 killed by signal 11 (SIGSEGV); its last lines:"};
  EXPECT_EQ(v.lines(), shown);
  v._exportLogs();
  // The export holds the lines in the order shown, not the order of the log, and has no line end
  // after the last.
  EXPECT_EQ(bytesOf(dir_.path() + "/crash_logs.txt"), shown.join('\n').toUtf8());
  ASSERT_EQ(launcher_->opened.size(), 1);
  // The folder is opened, not the exported file.
  EXPECT_EQ(launcher_->opened[0], QUrl::fromLocalFile(dir_.path()));
  // The user's alone, and the message says where it is.
  EXPECT_EQ(QFileInfo(dir_.path() + "/crash_logs.txt").permissions() &
                (QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther |
                 QFileDevice::WriteOther | QFileDevice::ExeOwner),
            QFileDevice::Permissions());
  EXPECT_EQ(snacks_.last(), "日志已导出到 " + dir_.path() + "/crash_logs.txt");
  // With a Documents folder, there; an earlier file open to all is made the user's.
  QDir(dir_.path()).mkdir("Documents");
  const QString inDocs = dir_.path() + "/Documents/crash_logs.txt";
  {
    QFile old(inDocs);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("old");
  }
  // Group and others may read the old file. Writing into an existing file keeps its permissions,
  // so the export has to tighten them itself.
  QFile::setPermissions(inDocs, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther |
                                    QFileDevice::ReadGroup);
  v._exportLogs();
  EXPECT_EQ(bytesOf(inDocs), shown.join('\n').toUtf8());
  EXPECT_EQ(QFileInfo(inDocs).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther),
            QFileDevice::Permissions());
  EXPECT_EQ(launcher_->opened.last(), QUrl::fromLocalFile(dir_.path() + "/Documents"));

  // An empty log is one empty row, not a pending page.
  LogViewerController empty;
  empty.setProperty("name", QString::fromStdString(b));
  empty._loadLogFile();
  ASSERT_TRUE(QTest::qWaitFor([&] { return empty.loaded(); }, 10000));
  // One empty string, not an empty list, so a page that has loaded differs from one that is still
  // waiting.
  EXPECT_EQ(empty.lines(), QStringList{""});

  // A non-empty list is kept: with the service gone, the page still has it.
  service.reset();
  list.getCrashLogs();
  EXPECT_FALSE(list.loading());
  EXPECT_EQ(list.names().size(), 2);
  qputenv("HOME", home);
}

TEST_F(SupportTest, LogPagesWithoutACore) {
  const QByteArray home = qgetenv("HOME");
  qputenv("HOME", dir_.path().toUtf8());
  zv::app::VPNControllerDesktop::instance().setBaseUrl("http://127.0.0.1:" + QString::number(zv::test::freePort()));
  LogListController list;
  list.getCrashLogs();
  // No service is an answer too: the list stays empty, but the page stops waiting.
  ASSERT_TRUE(QTest::qWaitFor([&] { return list.answered(); }, 10000));
  EXPECT_TRUE(list.names().isEmpty());
  EXPECT_FALSE(list.loading());

  LogViewerController v;
  v.setProperty("name", "crash-20261216-010203-000002.log");
  // Nothing to export yet.
  v._exportLogs();
  EXPECT_EQ(snacks_, QStringList{"没有可导出的日志"});
  EXPECT_EQ(durations_.last(), 4000);
  v._loadLogFile();
  ASSERT_TRUE(QTest::qWaitFor([&] { return v.loaded(); }, 10000));
  // A failed read becomes the page's single line and counts as loaded, so it can be exported like
  // any other content.
  EXPECT_EQ(v.lines(), QStringList{"Error reading file"});
  v._exportLogs();
  EXPECT_EQ(bytesOf(dir_.path() + "/crash_logs.txt"), "Error reading file");

  // An export that cannot be written says so and keeps the page.
  QDir(dir_.path()).mkdir("ro");
  // Readable and searchable but not writable, so no file can be created in it.
  QFile::setPermissions(dir_.path() + "/ro", QFileDevice::ReadOwner | QFileDevice::ExeOwner);
  qputenv("HOME", (dir_.path() + "/ro").toUtf8());
  // Permission bits do not stop root, for whom the export would succeed; the check is left out
  // then.
  if (::geteuid() != 0) {
    snacks_.clear();
    v._exportLogs();
    ASSERT_EQ(snacks_.size(), 1);
    EXPECT_TRUE(snacks_[0].startsWith("导出失败: "));
  }
  EXPECT_EQ(v.lines(), QStringList{"Error reading file"});
  qputenv("HOME", home);
}

// The pages in a real window.
class SupportWindowTest : public SupportTest {
 protected:
  // Builds a bare window with a StackView in place of the app's main window, so one page can be
  // shown without start-up or sign-in. open() and back() are the QML functions the tests call by
  // name.
  void SetUp() override {
    SupportTest::SetUp();
    engine_ = std::make_unique<QQmlEngine>();
    QQmlComponent c(engine_.get());
    c.setData(R"(
      import QtQuick
      import QtQuick.Controls
      ApplicationWindow {
        width: 420; height: 860; visible: true
        function open(url, props) { return nav.push(url, props) }
        function back() { nav.pop() }
        StackView { id: nav; objectName: "navigator"; anchors.fill: parent }
      })",
              QUrl("qrc:/test/Window.qml"));
    // The component creates the window without a parent, so the test owns it. A QML error gives
    // null, which the next check reports with the engine's text.
    window_.reset(qobject_cast<QQuickWindow*>(c.create()));
    ASSERT_TRUE(window_) << c.errorString().toStdString();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    drv_ = std::make_unique<zv::test::WindowDriver>(window_.get());
  }
  void TearDown() override {
    // From the user to the used: the driver holds the window, and the window's items need their
    // engine until they are gone.
    drv_.reset();
    window_.reset();
    engine_.reset();
    SupportTest::TearDown();
  }
  QQuickItem* push(const QString& page, const QVariantMap& props = {}) {
    QVariant item;
    // Functions written in QML take and return QVariant, hence the wrapped arguments. The page
    // belongs to the StackView, so the returned pointer is good only until back() pops it.
    QMetaObject::invokeMethod(window_.get(), "open", Q_RETURN_ARG(QVariant, item),
                              Q_ARG(QVariant, QUrl("qrc:/Zorvik/qml/" + page)), Q_ARG(QVariant, props));
    drv_->settle();
    return item.value<QQuickItem*>();
  }
  void shot(const QString& name) {
    QTest::qWait(300);
    QString path = zv::test::screenshotDir() + "/" + name;
    EXPECT_TRUE(window_->grabWindow().save(path)) << path.toStdString();
    zv::test::expectPicture(path, window_->size() * window_->devicePixelRatio());
  }
  QString textOf(const QString& name) {
    QQuickItem* i = drv_->now(name);
    return i ? i->property("text").toString() : QString("<none>");
  }

  std::unique_ptr<QQmlEngine> engine_;
  std::unique_ptr<QQuickWindow> window_;
  std::unique_ptr<zv::test::WindowDriver> drv_;
};

TEST_F(SupportWindowTest, SupportPagePicturesAndRefusal) {
  auto user = std::make_shared<zv::model::User>();
  user->meta.email = "demo@zorvik.test";
  // Set before the page is pushed, because its controller takes the address over when it is built.
  zv::app::Global::user = user;
  QQuickItem* page = push("support/SupportPage.qml");
  ASSERT_TRUE(page);
  ASSERT_TRUE(drv_->waitFor("submitButton"));
  EXPECT_EQ(textOf("emailField"), "demo@zorvik.test");
  EXPECT_EQ(textOf("imageCounter"), "0/3");
  ASSERT_TRUE(drv_->now("addImageTile"));
  shot("support_empty.png");

  picker_.files = {png("p1.png", QColor("#3F51B5")), png("p2.png", QColor("#E91E63")),
                   png("p3.png", QColor("#009688"))};
  drv_->click(drv_->now("addImageTile"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return textOf("imageCounter") == "3/3"; }, 5000));
  ASSERT_TRUE(drv_->waitFor("thumbnail2"));
  EXPECT_FALSE(drv_->now("addImageTile")) << "no adding tile with three pictures";
  shot("support_pictures.png");
  {
    // Rounded thumbnails: the corner pixel is the page's white, the middle the picture's blue.
    QQuickItem* t = drv_->now("thumbnail0");
    ASSERT_TRUE(t);
    QTest::qWait(300);
    const QImage picture = window_->grabWindow();
    const qreal dpr = window_->devicePixelRatio();
    // Maps a point of the thumbnail to a pixel of the grabbed picture, which is in device pixels:
    // at a ratio of 2 the scene point (10.5, 20.5) is pixel (21, 41).
    auto at = [&](qreal x, qreal y) { return picture.pixelColor((t->mapToScene(QPointF(x, y)) * dpr).toPoint()); };
    EXPECT_EQ(at(0.5, 0.5), QColor(Qt::white)) << at(0.5, 0.5).name().toStdString();
    EXPECT_EQ(at(t->width() - 1, t->height() - 1), QColor(Qt::white));
    // The threshold suits both colours that may lie there: the fill #3F51B5 has 181 for blue, and
    // the white diagonal has 255.
    EXPECT_GT(at(t->width() / 2, t->height() / 2).blue(), 150);
    // The button's label sits in its middle; the description keeps off its border.
    QQuickItem* button = drv_->now("submitButton");
    QQuickItem* label = drv_->now("submitLabel");
    // Both middles are taken in scene coordinates, as the label's own x counts from its parent and
    // not from the window.
    const qreal mid = button->mapToScene(QPointF(button->width() / 2, 0)).x();
    const qreal labelMid = label->mapToScene(QPointF(label->width() / 2, 0)).x();
    EXPECT_NEAR(labelMid, mid, 2) << "the label is centred";
    EXPECT_GE(drv_->now("contentField")->property("leftPadding").toReal(), 10);
  }
  drv_->click(drv_->now("removeImage1"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return textOf("imageCounter") == "2/3"; }, 5000));
  EXPECT_TRUE(drv_->waitFor("addImageTile"));
  // The items are numbered from 0 by position, so with two pictures left the highest is
  // thumbnail1, whichever one was removed.
  EXPECT_FALSE(drv_->now("thumbnail2"));

  // A refused form: the texts stand under the fields.
  QObject* ctl = page->property("controller").value<QObject*>();
  // Refused for its one-letter ending. The content was never filled in, so a single click has to
  // bring up both messages.
  ctl->setProperty("email", "someone@zorvik.c");
  // The button is below the fold at the default size: scrolled to, as a user would.
  QQuickItem* scroll = drv_->now("supportScroll");
  ASSERT_TRUE(scroll);
  // The furthest scroll position is the content's height less the visible height, and 0 when
  // everything fits.
  scroll->setProperty("contentY", std::max(0.0, scroll->property("contentHeight").toReal() - scroll->height()));
  QTest::qWait(100);
  drv_->click(drv_->now("submitButton"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return ctl->property("emailError").toString() == "请输入正确的邮箱格式"; }, 5000));
  EXPECT_EQ(ctl->property("contentError").toString(), "请填写工单内容");
  EXPECT_FALSE(ctl->property("busy").toBool());
  shot("support_refused.png");

  // The diagnostic file, read before sending.
  drv_->click(drv_->now("diagnosticsViewButton"));
  // Waits for the item to be visible, not merely present. Its text comes later still, so that is
  // waited for separately.
  ASSERT_TRUE(QTest::qWaitFor([&] { return drv_->now("diagnosticsText") && drv_->now("diagnosticsText")->isVisible(); },
                               5000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !ctl->property("diagnostics").toString().isEmpty(); }, 10000));
  QQuickItem* shown = drv_->now("diagnosticsText");
  EXPECT_EQ(shown->property("text").toString(), ctl->property("diagnostics").toString());
  drv_->settle();
  shot("support_diagnostics.png");
}

TEST_F(SupportWindowTest, LogPages) {
  // No service: the empty list.
  zv::app::VPNControllerDesktop::instance().setBaseUrl("http://127.0.0.1:" + QString::number(zv::test::freePort()));
  push("settings/debug/LogListLogPage.qml");
  ASSERT_TRUE(drv_->waitFor("noLogsLabel"));
  EXPECT_EQ(textOf("noLogsLabel"), "没有崩溃日志");
  shot("logs_empty.png");
  // Pops the page with the empty list, so the push below builds a new one that asks the service
  // now running.
  QMetaObject::invokeMethod(window_.get(), "back");
  drv_->settle();

  LogFolder f(dir_.path());
  f.put("crash-20261216-003000-000007.log",
        "core pid 4242 killed by signal 9 (SIGKILL); its last lines:\n"
        "2026-12-16 00:29:58 [info] OS Platform: linux\n"
        "2026-12-16 00:29:59 [info] tunnel started\n"
        "2026-12-16 00:30:00 [warn] session to 203.0.113.7:443 lost");
  f.put("crash-20261215-220000-000003.log", "older\n");
  zv::test::FakeProcess service;
  ASSERT_TRUE(service.start("zorvik-fake-service", {"--port", "0", "--control-port", "0"}));
  zv::app::VPNControllerDesktop::instance().setBaseUrl(service.base());
  zv::test::httpJson("POST", service.base() + "/__testbed/mode",
                     QByteArray::fromStdString(zv::model::Json{{"log_dir", f.dir}}.dump()));
  push("settings/debug/LogListLogPage.qml");
  // The second row: once it is there, both logs are listed.
  ASSERT_TRUE(drv_->waitFor("logRow1"));
  EXPECT_EQ(textOf("logRow0"), "crash-20261216-003000-000007.log");
  shot("logs_list.png");
  drv_->click(drv_->now("logRow0"));
  ASSERT_TRUE(drv_->waitFor("logViewerPage"));
  ASSERT_TRUE(drv_->waitFor("logLines"));
  drv_->settle();
  shot("logs_viewer.png");
  QObject* viewer = drv_->now("logViewerPage");
  QObject* vc = viewer->property("controller").value<QObject*>();
  // The last line of the file is the first on the page, here through the real page and its own
  // controller.
  EXPECT_EQ(vc->property("lines").toStringList().first(), "2026-12-16 00:30:00 [warn] session to 203.0.113.7:443 lost");
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  // Has to be set before the first QML that imports Qt Quick Controls is loaded; later calls have
  // no effect.
  QQuickStyle::setStyle("Material");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
