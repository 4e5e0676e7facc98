/*
 * Runs the server's side of two SOCKS5 authentication methods. Both write the method selection
 * first; the password method then reads the credentials, asks the store and writes a verdict. A
 * failed write or parse ends the exchange with that error, and success yields an AuthContext for
 * the chosen method.
 */
#include "socks5/auth.h"

#include "socks5/statute/auth.h"
#include "socks5/statute/method.h"

namespace zv::socks5 {

bool StaticCredentials::Valid(std::string_view user, std::string_view password,
                              std::string_view) const {
  // The map's transparent comparator lets find take the string_view without building a string.
  auto it = users_.find(user);
  return it != users_.end() && it->second == password;
}

Task<Result<AuthContext>> NoAuthAuthenticator::Authenticate(Connection& rw, std::string) {
  auto reply = statute::MethodReply{statute::VersionSocks5, statute::MethodNoAuth}.Bytes();
  if (auto w = co_await rw.Write(reply); !w) co_return Err(w.error());
  co_return AuthContext{statute::MethodNoAuth, {}};
}

Task<Result<AuthContext>> UserPassAuthenticator::Authenticate(Connection& rw,
                                                              std::string user_addr) {
  auto choice = statute::MethodReply{statute::VersionSocks5, statute::MethodUserPassAuth}.Bytes();
  if (auto w = co_await rw.Write(choice); !w) co_return Err(w.error());

  auto req = co_await statute::ParseUserPassRequest(rw);
  if (!req) co_return Err(req.error());
  std::string user(req->User.begin(), req->User.end());
  std::string pass(req->Pass.begin(), req->Pass.end());

  // With no credential store, ok stays false and every login is refused.
  bool ok = credentials_ && credentials_->Valid(user, pass, user_addr);
  auto verdict = statute::UserPassReply{statute::UserPassAuthVersion,
                                        ok ? statute::AuthSuccess : statute::AuthFailure}
                     .Bytes();
  // The verdict goes out before the result is checked, so a refused client still gets its answer.
  if (auto w = co_await rw.Write(verdict); !w) co_return Err(w.error());
  if (!ok) co_return Err(statute::ErrUserAuthFailed());
  co_return AuthContext{statute::MethodUserPassAuth,
                        {{"username", std::move(user)}, {"password", std::move(pass)}}};
}

}  // namespace zv::socks5
