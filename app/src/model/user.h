/*
 * Plain value types for the account: User joins a UserMeta and an OpenIDUser, each with its own
 * JSON reader and writer. The defaulted comparisons cover every member, so a field added later
 * takes part in equality by itself but must be added to both JSON functions by hand.
 */
#pragma once
// The signed-in account as the backend sends it.

#include <cstdint>
#include <string>

#include "model/json_read.h"

namespace zv::model {

struct UserMeta {
  int64_t id = 0;
  std::string user_id;
  int64_t total_traffic = 0;
  int64_t used_traffic = 0;
  int64_t sub_expire = 0;
  int64_t registe = 0;
  std::string email;
  std::string token;
  bool disable = false;
  int64_t time_zone = 0;

  static Read<UserMeta> fromJson(const Json& map);
  Json toJson() const;
  bool operator==(const UserMeta&) const = default;
};

struct OpenIDUser {
  std::string picture;
  std::string sub;
  std::string email;
  bool email_verified = false;

  static Read<OpenIDUser> fromJson(const Json& map);
  Json toJson() const;
  bool operator==(const OpenIDUser&) const = default;
};

struct User {
  UserMeta meta;
  OpenIDUser open;

  static Read<User> fromJson(const Json& map);
  Json toJson() const;
  bool operator==(const User&) const = default;
};

}  // namespace zv::model
