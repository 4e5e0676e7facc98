#pragma once
// Authentication methods the server can run after method negotiation.
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "socks5/request.h"
#include "util/connection.h"

namespace zv::socks5 {

// Decides whether a user name and password are good for a client.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual bool Valid(std::string_view user, std::string_view password,
                     std::string_view user_addr) const = 0;
};

// A fixed user -> password table.
class StaticCredentials final : public CredentialStore {
 public:
  explicit StaticCredentials(std::map<std::string, std::string, std::less<>> users)
      : users_(std::move(users)) {}
  bool Valid(std::string_view user, std::string_view password,
             std::string_view user_addr) const override;

 private:
  std::map<std::string, std::string, std::less<>> users_;
};

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual uint8_t GetCode() const = 0;
  // Runs the method over the client connection: writes the method selection
  // reply, then whatever the method exchanges.
  virtual Task<Result<AuthContext>> Authenticate(Connection& rw, std::string user_addr) = 0;
};

// Method 0: answers 05 00 and lets the client on.
class NoAuthAuthenticator final : public Authenticator {
 public:
  uint8_t GetCode() const override { return statute::MethodNoAuth; }
  Task<Result<AuthContext>> Authenticate(Connection& rw, std::string user_addr) override;
};

// Method 2: answers 05 02, reads the username/password request and answers
// 01 00 (payload "username", "password") or 01 01 and ErrUserAuthFailed.
class UserPassAuthenticator final : public Authenticator {
 public:
  explicit UserPassAuthenticator(std::shared_ptr<const CredentialStore> credentials)
      : credentials_(std::move(credentials)) {}
  uint8_t GetCode() const override { return statute::MethodUserPassAuth; }
  Task<Result<AuthContext>> Authenticate(Connection& rw, std::string user_addr) override;

 private:
  std::shared_ptr<const CredentialStore> credentials_;
};

}  // namespace zv::socks5
