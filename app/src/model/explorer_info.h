#pragma once
// One entry of the explorer catalogue: a recommended link, how it opens and
// where it sorts.

#include <cstdint>
#include <string>

#include "model/json_read.h"

namespace zv::model {

// How an entry opens. The backend's texts map exactly, case included; any
// other text is `unknown` and the entry is not shown.
enum class ExplorerType { outLink, insideWebView, app, unknown };

ExplorerType explorerTypeFrom(const std::string& text);
std::string explorerTypeText(ExplorerType type);

struct ExplorerInfo {
  std::string title;
  std::string description;
  std::string image;
  std::string url;
  ExplorerType type = ExplorerType::unknown;
  // The type text as the backend sent it (an unknown one is kept as well).
  std::string typeText;
  std::string platform;
  int64_t rank = 0;

  // Every member is required; a missing one or one of another type fails.
  static Read<ExplorerInfo> fromJson(const Json& map);
  Json toJson() const;
  bool operator==(const ExplorerInfo&) const = default;
};

}  // namespace zv::model
