#pragma once
// One selectable location of the server list and its endpoints.

#include <cstdint>
#include <string>
#include <vector>

#include "model/json_read.h"

namespace zv::model {

// Delay of an endpoint that was never measured or is unreachable.
inline constexpr int64_t kUnmeasuredDelay = 9999;

struct ServerMeta {
  std::string vpn_type;
  std::string net_type;
  std::string address;
  bool enable = false;
  // The one mutable field: the latency probe writes it in place.
  int64_t delay = kUnmeasuredDelay;

  static Read<ServerMeta> fromJson(const Json& map);
  Json toJson() const;
  std::string toString() const;
  bool operator==(const ServerMeta&) const = default;
};

struct Server {
  std::string server_id;
  std::string info;
  std::string city;
  std::string country;
  bool vip = false;
  int64_t index = 0;
  std::vector<ServerMeta> meta;

  static Read<Server> fromJson(const Json& map);
  Json toJson() const;
  std::string toString() const;
  // Smallest endpoint delay; 99999 when the server has no endpoint.
  int64_t getDelay() const;
  bool operator==(const Server&) const = default;
};

}  // namespace zv::model
