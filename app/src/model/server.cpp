/*
 * Converts a server and its nested endpoints between JSON and structs, and derives the server's
 * delay from those endpoints. Reading stops at the first bad field and returns its error, so a
 * caller gets a complete record or none. The writers use the same keys as the readers, in a fixed
 * order.
 */
#include "model/server.h"

#include "model/read_macros.h"

namespace zv::model {

Read<ServerMeta> ServerMeta::fromJson(const Json& map) {
  const Json* obj = nullptr;
  ZV_READ(obj, requireObject(map, "ServerMeta"));
  ServerMeta m;
  ZV_READ(m.vpn_type, readString(*obj, "vpn_type"));
  ZV_READ(m.net_type, readString(*obj, "net_type"));
  ZV_READ(m.address, readString(*obj, "address"));
  ZV_READ(m.enable, readBool(*obj, "enable"));
  // The one optional field: absent or null counts as unmeasured, while a delay of another type
  // fails the record.
  ZV_READ(m.delay, readOptionalInt(*obj, "delay", kUnmeasuredDelay));
  return m;
}

Json ServerMeta::toJson() const {
  Json j = Json::object();
  j["vpn_type"] = vpn_type;
  j["net_type"] = net_type;
  j["address"] = address;
  j["enable"] = enable;
  j["delay"] = delay;
  return j;
}

std::string ServerMeta::toString() const { return "<ServerMeta>[addr:" + address + "]"; }

Read<Server> Server::fromJson(const Json& map) {
  const Json* obj = nullptr;
  ZV_READ(obj, requireObject(map, "Server"));
  Server s;
  ZV_READ(s.server_id, readString(*obj, "server_id"));
  ZV_READ(s.info, readString(*obj, "info"));
  ZV_READ(s.city, readString(*obj, "city"));
  ZV_READ(s.country, readString(*obj, "country"));
  ZV_READ(s.vip, readBool(*obj, "vip"));
  ZV_READ(s.index, readInt(*obj, "index"));
  const Json* metas = nullptr;
  ZV_READ(metas, readArray(*obj, "meta"));
  s.meta.reserve(metas->size());
  for (const Json& element : *metas) {
    ServerMeta m;
    // One malformed endpoint fails the whole server; it is not skipped. An empty "meta" array is
    // accepted.
    ZV_READ(m, ServerMeta::fromJson(element));
    s.meta.push_back(std::move(m));
  }
  return s;
}

Json Server::toJson() const {
  Json j = Json::object();
  j["server_id"] = server_id;
  j["info"] = info;
  j["city"] = city;
  j["country"] = country;
  j["vip"] = vip;
  j["index"] = index;
  Json list = Json::array();
  for (const auto& m : meta) list.push_back(m.toJson());
  j["meta"] = std::move(list);
  return j;
}

int64_t Server::getDelay() const {
  // Lies above kUnmeasuredDelay (9999), so a server without endpoints compares as slower than one
  // whose endpoints are all unmeasured. Delays of 9999, 120 and 300 give 120. The `enable` flag
  // plays no part.
  int64_t best = 99999;
  for (const auto& m : meta) {
    if (m.delay < best) best = m.delay;
  }
  return best;
}

std::string Server::toString() const {
  std::string endpoints = "[";
  for (size_t i = 0; i < meta.size(); ++i) {
    if (i) endpoints += ", ";
    endpoints += meta[i].toString();
  }
  endpoints += "]";
  // The delay is computed afresh on each call, so the text shows the latest values written into
  // the endpoints.
  return "<Server>[server=" + country + "-" + city + " server meta: " + endpoints +
         " delay = " + std::to_string(getDelay()) + " ms";
}

}  // namespace zv::model
