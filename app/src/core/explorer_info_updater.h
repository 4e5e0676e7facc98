#pragma once
// The explorer catalogue, fetched from the backend and kept in memory for the
// whole run.

#include <qcoro/qcorotask.h>

#include <optional>
#include <vector>

#include "core/result.h"
#include "model/explorer_info.h"

namespace zv::app {

class ExplorerInfoUpdater {
 public:
  using List = std::vector<model::ExplorerInfo>;
  // Empty at start; replaced only by a successful fetch, never cleared.
  static List explorerInfos;

  // The cache when it holds entries and `refresh` is false; else a fresh
  // fetch, sorted by rank with unknown kinds dropped. Nothing when the
  // backend could not be asked (the cache stays); an error when an entry
  // cannot be read (the cache stays as well).
  static QCoro::Task<Result<std::optional<List>>> updateExplorerInfo(bool refresh);
};

}  // namespace zv::app
