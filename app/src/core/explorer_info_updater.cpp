/*
 * Serves the explorer list from memory, or fetches, parses, sorts and filters a new one and stores
 * it.
 */
#include "core/explorer_info_updater.h"

#include <algorithm>

#include "net/api.h"

namespace zv::app {

ExplorerInfoUpdater::List ExplorerInfoUpdater::explorerInfos;

QCoro::Task<Result<std::optional<ExplorerInfoUpdater::List>>>
ExplorerInfoUpdater::updateExplorerInfo(bool refresh) {
  // An empty cache leads to a fetch even without refresh.
  if (!explorerInfos.empty() && !refresh) co_return std::optional<List>{explorerInfos};
  auto fetched = co_await net::API::fetchExplorerInfo();
  if (!fetched) co_return Failure{fetched.error()};
  if (!fetched->has_value()) co_return std::optional<List>{};
  // Built apart from the cache, so an unreadable entry halfway through leaves explorerInfos as it
  // was.
  List list;
  for (const model::Json& element : **fetched) {
    auto info = model::ExplorerInfo::fromJson(element);
    if (!info) co_return Failure{QString::fromStdString(info.error().message)};
    list.push_back(std::move(*info));
  }
  // Stable, so entries of equal rank keep the backend's order.
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return a.rank < b.rank; });
  std::erase_if(list, [](const auto& e) { return e.type == model::ExplorerType::unknown; });
  explorerInfos = list;
  co_return std::optional<List>{std::move(list)};
}

}  // namespace zv::app
