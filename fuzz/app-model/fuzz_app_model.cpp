// Any bytes: decoded as JSON, read as each record; whatever reads must write
// and read back to the same record.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "model/explorer_info.h"
#include "model/server.h"
#include "model/user.h"

using zv::model::Json;

namespace {
template <typename T>
void roundTrip(const Json& j) {
  auto r = T::fromJson(j);
  if (!r) return;
  auto again = T::fromJson(r->toJson());
  if (!again || !(*again == *r)) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Json j = Json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return 0;
  roundTrip<zv::model::User>(j);
  roundTrip<zv::model::UserMeta>(j);
  roundTrip<zv::model::OpenIDUser>(j);
  roundTrip<zv::model::Server>(j);
  roundTrip<zv::model::ServerMeta>(j);
  roundTrip<zv::model::ExplorerInfo>(j);
  if (j.is_array()) {
    for (const Json& e : j) {
      roundTrip<zv::model::Server>(e);
      roundTrip<zv::model::ExplorerInfo>(e);
      if (auto s = zv::model::Server::fromJson(e)) (void)s->toString(), (void)s->getDelay();
    }
  }
  return 0;
}
