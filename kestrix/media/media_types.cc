/*
 * Narrows string views over the URL step by step, cutting off the query, then the host, then the
 * folders, and looks up what is left in one shared table. Only when that lookup misses does the
 * requested kind count, so a known extension outranks the kind.
 */
#include "kestrix/media/media_types.h"

#include "base/text.h"

namespace kestrix {

const std::map<std::string, std::string, std::less<>>& mediaMimes() {
  // Allocated once and never deleted, so the reference handed out stays valid even for code that
  // runs during program exit.
  static const auto* const table = new std::map<std::string, std::string, std::less<>>{
      {"png", "image/png"},   {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},
      {"webp", "image/webp"}, {"gif", "image/gif"},        {"mp4", "video/mp4"},
      {"webm", "video/webm"}, {"mov", "video/quicktime"},  {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},   {"ogg", "audio/ogg"},        {"m4a", "audio/mp4"},
      {"flac", "audio/flac"},
  };
  return *table;
}

std::string mediaMime(std::string_view kind, std::string_view url) {
  std::string_view rest = url.substr(0, url.find_first_of("?#"));
  std::string_view path = rest;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    std::string_view afterScheme = rest.substr(scheme + 3);
    auto slash = afterScheme.find('/');
    // Without this cut a host such as "cdn.example.mp3" would pass for a file of type mp3; with no
    // slash after the host the path is empty and the kind decides.
    path = slash == std::string_view::npos ? std::string_view() : afterScheme.substr(slash);
  }
  std::string_view file = path;
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) file = path.substr(slash + 1);
  if (auto dot = file.rfind('.'); dot != std::string_view::npos) {
    const auto& table = mediaMimes();
    if (auto it = table.find(base::ToLowerASCII(file.substr(dot + 1))); it != table.end()) {
      return it->second;
    }
  }
  if (kind == "image") return "image/png";
  if (kind == "audio") return "audio/mpeg";
  return "video/mp4";
}

}  // namespace kestrix
