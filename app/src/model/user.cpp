/*
 * Converts the account record between JSON and structs. User::fromJson() finds the two nested
 * objects and hands each to its own reader; the first error ends the whole read, so no partly
 * filled account is returned. The writers mirror the readers key for key.
 */
#include "model/user.h"

#include "model/read_macros.h"

namespace zv::model {

Read<UserMeta> UserMeta::fromJson(const Json& map) {
  const Json* obj = nullptr;
  ZV_READ(obj, requireObject(map, "UserMeta"));
  UserMeta m;
  ZV_READ(m.id, readInt(*obj, "id"));
  ZV_READ(m.user_id, readString(*obj, "user_id"));
  ZV_READ(m.total_traffic, readInt(*obj, "total_traffic"));
  ZV_READ(m.used_traffic, readInt(*obj, "used_traffic"));
  ZV_READ(m.sub_expire, readInt(*obj, "sub_expire"));
  // The key is spelled this way in both the reader and the writer; changing one side alone breaks
  // the round trip.
  ZV_READ(m.registe, readInt(*obj, "registe"));
  ZV_READ(m.email, readString(*obj, "email"));
  ZV_READ(m.token, readString(*obj, "token"));
  ZV_READ(m.disable, readBool(*obj, "disable"));
  // May be absent or null and then reads as 0; toJson() writes it in every case, so the key
  // appears even if the input lacked it.
  ZV_READ(m.time_zone, readOptionalInt(*obj, "time_zone", 0));
  return m;
}

Json UserMeta::toJson() const {
  Json j = Json::object();
  j["id"] = id;
  j["user_id"] = user_id;
  j["total_traffic"] = total_traffic;
  j["used_traffic"] = used_traffic;
  j["sub_expire"] = sub_expire;
  j["registe"] = registe;
  j["email"] = email;
  j["token"] = token;
  j["disable"] = disable;
  j["time_zone"] = time_zone;
  return j;
}

Read<OpenIDUser> OpenIDUser::fromJson(const Json& map) {
  const Json* obj = nullptr;
  ZV_READ(obj, requireObject(map, "OpenIDUser"));
  OpenIDUser o;
  ZV_READ(o.picture, readString(*obj, "picture"));
  ZV_READ(o.sub, readString(*obj, "sub"));
  ZV_READ(o.email, readString(*obj, "email"));
  ZV_READ(o.email_verified, readBool(*obj, "email_verified"));
  return o;
}

Json OpenIDUser::toJson() const {
  Json j = Json::object();
  j["picture"] = picture;
  j["sub"] = sub;
  j["email"] = email;
  j["email_verified"] = email_verified;
  return j;
}

Read<User> User::fromJson(const Json& map) {
  const Json* obj = nullptr;
  ZV_READ(obj, requireObject(map, "User"));
  const Json* meta = nullptr;
  const Json* open = nullptr;
  // Both parts are located before either is parsed, so a missing "open" is reported ahead of a bad
  // field inside "meta". The pointers refer into `map`, which has to outlive the parsing below.
  ZV_READ(meta, readObject(*obj, "meta"));
  ZV_READ(open, readObject(*obj, "open"));
  User u;
  ZV_READ(u.meta, UserMeta::fromJson(*meta));
  // An error from a nested reader names only the inner key. Both parts have an "email", so the
  // text alone does not tell which one failed.
  ZV_READ(u.open, OpenIDUser::fromJson(*open));
  return u;
}

Json User::toJson() const {
  Json j = Json::object();
  j["meta"] = meta.toJson();
  j["open"] = open.toJson();
  return j;
}

}  // namespace zv::model
