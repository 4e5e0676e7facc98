#pragma once
// The backend's operations, one per call, all through the one bound session,
// plus endpoint discovery and the registration credential.

#include <QString>
#include <QStringList>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "core/result.h"
#include "model/server.h"
#include "model/user.h"
#include "net/session.h"

namespace zv::app {
class Prefs;
}

namespace zv::net {

// A backend result code (0 success), or a short English error text.
using ApiCode = zv::app::Result<int>;
using ServerList = std::vector<model::Server>;

class API {
 public:
  static zv::app::Prefs* kv;
  static std::shared_ptr<Session> session;
  static QStringList doNotRoute;

  static QCoro::Task<std::shared_ptr<Session>> getSession(QString endpoint);

  static QCoro::Task<ApiCode> login(QString email, QString password);
  static QCoro::Task<ApiCode> registerAccount(QString email, QString password);
  static QCoro::Task<ApiCode> sendVerifyCode(QString email);
  static QCoro::Task<ApiCode> changeEmail(QString newEmail, QString code);
  static QCoro::Task<ApiCode> resetPassword(QString email, QString password, QString code);
  static QCoro::Task<zv::app::Result<Json>> linkEmail(QString email, QString password,
                                                      QString code);
  static QCoro::Task<std::optional<Json>> lookupAccount(QString orderId);
  static QCoro::Task<ApiCode> changeEmailByOrderId(QString orderId, QString email,
                                                   QString password);
  static QCoro::Task<std::optional<Json>> submitTicket(MultipartForm form);
  static QCoro::Task<zv::app::Result<model::User>> userInfo();
  static QCoro::Task<zv::app::Result<ServerList>> getServerList();
  static QCoro::Task<std::optional<qint64>> getServerTime();
  static QCoro::Task<std::optional<Json>> fetchRemoteConfig();
  // The "data" of the update reply: the update object, or nothing when there
  // is none or no 200 reply came.
  // `notReached` (when given) tells whether the backend could not be asked.
  static QCoro::Task<std::optional<Json>> checkUpdate(bool* notReached = nullptr);
  // The failure reply of a request that never reached the backend.
  static bool notReached(const Json& reply);
  // login()'s error when the backend could not be reached.
  static inline const QString kNotReachedError = QStringLiteral("backend not reached");
  // The catalogue's raw entries, nothing without a 200 reply, an error when
  // "data" is not a list.
  static QCoro::Task<zv::app::Result<std::optional<Json>>> fetchExplorerInfo();

  // A reply's "code" as the operations read it (whole numbers in the int
  // range; anything else is an error text).
  static ApiCode replyCode(const Json& reply);

  static bool isSigned();
  static void clearSession();

  // Endpoint discovery.
  static QCoro::Task<QStringList> fetchEndpoint();
  static QCoro::Task<bool> autoSelectAPI();
  // The text after "://", cut before the first ":".
  static QString hostOf(const QString& endpoint);

  // Registration credential.
  static QString getDD();
  static QString generateMd5(const QString& text);
  static QString encryptAES(const QString& text);
};

}  // namespace zv::net
