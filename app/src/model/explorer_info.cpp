/*
 * Reads a catalogue entry from JSON and writes it back under the same keys. The type is held
 * twice, as the raw text and as the enum derived from it, so an entry with an unknown type
 * survives the round trip unchanged.
 */
#include "model/explorer_info.h"

#include "model/read_macros.h"

namespace zv::model {

ExplorerType explorerTypeFrom(const std::string& text) {
  if (text == "outer_link") return ExplorerType::outLink;
  if (text == "inside_webview") return ExplorerType::insideWebView;
  if (text == "app") return ExplorerType::app;
  return ExplorerType::unknown;
}

std::string explorerTypeText(ExplorerType type) {
  // There is no default label, so compilers can warn when a new enumerator is not handled.
  switch (type) {
    case ExplorerType::outLink:
      return "outer_link";
    case ExplorerType::insideWebView:
      return "inside_webview";
    case ExplorerType::app:
      return "app";
    case ExplorerType::unknown:
      break;
  }
  return "unknown";
}

Read<ExplorerInfo> ExplorerInfo::fromJson(const Json& map) {
  const Json* obj = nullptr;
  ZV_READ(obj, requireObject(map, "ExplorerInfo"));
  ExplorerInfo e;
  ZV_READ(e.title, readString(*obj, "title"));
  ZV_READ(e.description, readString(*obj, "description"));
  ZV_READ(e.image, readString(*obj, "image"));
  ZV_READ(e.url, readString(*obj, "url"));
  ZV_READ(e.typeText, readString(*obj, "type"));
  // This step cannot fail: an unrecognised text gives `unknown`, while a missing or non-string
  // "type" has already returned an error.
  e.type = explorerTypeFrom(e.typeText);
  ZV_READ(e.platform, readString(*obj, "platform"));
  ZV_READ(e.rank, readInt(*obj, "rank"));
  return e;
}

Json ExplorerInfo::toJson() const {
  Json j = Json::object();
  j["title"] = title;
  j["description"] = description;
  j["image"] = image;
  j["url"] = url;
  // The raw text is written, not the enum, so changing `type` alone does not alter the JSON.
  j["type"] = typeText;
  j["platform"] = platform;
  j["rank"] = rank;
  return j;
}

}  // namespace zv::model
