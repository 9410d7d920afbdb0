#include "kestrix/client/emit.h"

#include <fmt/format.h>

#include "base/text.h"
#include "kestrix/types/internal.h"

namespace kestrix {
namespace {

std::string TextOf(const Json& message, const char* key) {
  if (!message.is_object()) return "";
  auto it = message.find(key);
  if (it == message.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

bool AcceptedType(const Json& t) {
  if (!t.is_string()) return false;
  const auto& s = t.get_ref<const std::string&>();
  return s == "text" || s == "image" || s == "file" || s == "audio";
}

}  // namespace

std::string_view styleKey(std::string_view style) {
  return style == "anthropic" ? "anthropic" : "openai";
}

bool allowedBlock(std::string_view key, std::string_view blockType) {
  if (key == "anthropic") {
    return blockType == "text" || blockType == "image" || blockType == "document";
  }
  return blockType == "text" || blockType == "image_url" || blockType == "file" ||
         blockType == "input_audio";
}

std::optional<std::vector<ContentPart>> partsOf(const Json& value) {
  if (!value.is_array() || value.empty()) return std::nullopt;
  std::vector<ContentPart> parts;
  parts.reserve(value.size());
  for (const Json& el : value) {
    if (!el.is_object()) return std::nullopt;
    if (auto refused = refusedPartError(el)) {
      parts.push_back(ContentPart::Refused(*refused));
      continue;
    }
    auto t = el.find("type");
    if (t == el.end() || !AcceptedType(*t)) return std::nullopt;
    ContentPart p;
    p.Type = t->get<std::string>();
    p.Text = TextOf(el, "text");
    p.MimeType = TextOf(el, "mimeType");
    p.Data = TextOf(el, "data");
    p.URL = TextOf(el, "url");
    p.Name = TextOf(el, "name");
    parts.push_back(std::move(p));
  }
  return parts;
}

bool anyParts(const Messages& messages) {
  for (const Json& m : messages) {
    if (!m.is_object()) continue;
    if (m.contains("parts")) return true;
    auto c = m.find("content");
    if (c == m.end()) continue;
    if (partsOf(*c)) return true;
    if (c->is_array()) {
      for (const Json& block : *c) {
        if (block.is_object() && block.contains("parts")) return true;
      }
    }
  }
  return false;
}

std::string audioFormat(std::string_view mime) {
  if (mime == "audio/mp3" || mime == "audio/mpeg") return "mp3";
  if (mime == "audio/wav" || mime == "audio/wave" || mime == "audio/x-wav") return "wav";
  if (mime.starts_with("audio/")) return std::string(mime.substr(6));
  return std::string(mime);
}

base::Result<Json> encodePart(std::string_view key, const ContentPart& part) {
  const bool withData = !part.Data.empty();
  Json block;
  if (key == "anthropic") {
    if (part.Type == "text") {
      block = Json{{"type", "text"}, {"text", part.Text}};
    } else if (part.Type == "image" || part.Type == "file") {
      Json source =
          withData ? Json{{"type", "base64"}, {"media_type", part.MimeType}, {"data", part.Data}}
                   : Json{{"type", "url"}, {"url", part.URL}};
      block = Json{{"type", part.Type == "image" ? "image" : "document"},
                   {"source", std::move(source)}};
    } else {
      return base::Fail(UnsupportedPartError{part.Type, part.MimeType, "anthropic"}.ToError());
    }
  } else {
    if (part.Type == "text") {
      block = Json{{"type", "text"}, {"text", part.Text}};
    } else if (part.Type == "image") {
      block = Json{{"type", "image_url"},
                   {"image_url", Json{{"url", withData ? part.dataURL() : part.URL}}}};
    } else if (part.Type == "file") {
      if (!withData) {
        return base::Fail(UnsupportedPartError{"file", part.MimeType, "openai"}.ToError());
      }
      block = Json{{"type", "file"},
                   {"file", Json{{"filename", part.Name.empty() ? "file" : part.Name},
                                 {"file_data", part.dataURL()}}}};
    } else if (withData) {
      block =
          Json{{"type", "input_audio"},
               {"input_audio", Json{{"data", part.Data}, {"format", audioFormat(part.MimeType)}}}};
    } else {
      return base::Fail(UnsupportedPartError{part.Type, part.MimeType, "openai"}.ToError());
    }
  }
  std::string blockType = block.value("type", "");
  if (!allowedBlock(key, blockType)) {
    return base::Failf("kestrix: block type {} is not in the {} allowlist for a {} part",
                       base::Quote(blockType), base::Quote(key), base::Quote(part.Type));
  }
  return block;
}

Json unsupportedPlaceholder(const ContentPart& part) {
  return Json{{"type", "text"},
              {"text", fmt::format("[unsupported {} part ({}, {} bytes)]", part.Type, part.MimeType,
                                   part.Bytes())}};
}

base::Result<Json> partEmitter::degrade(const ContentPart& part, const base::Error& cause,
                                        bool fromContent) const {
  bool placeholder = policy == "text" || (policy != "error" && !fromContent);
  if (!placeholder) return base::Fail(cause);
  if (!*warned) {
    *warned = true;
    internal::Warn(cause.message() + " — replaced with a text placeholder");
  }
  return unsupportedPlaceholder(part);
}

base::Result<std::vector<Json>> partEmitter::blocks(const std::vector<ContentPart>& parts,
                                                    bool fromContent) const {
  std::vector<Json> out;
  out.reserve(parts.size());
  for (const ContentPart& part : parts) {
    if (auto err = part.Validate(0)) return base::Fail(*err);
    base::Result<Json> block;
    if (limit > 0 && part.Bytes() > limit) {
      block =
          degrade(part,
                  PartError{"size", fmt::format("part is {} decoded bytes, over the {} byte limit",
                                                part.Bytes(), limit)}
                      .ToError(),
                  fromContent);
    } else {
      block = encodePart(style, part);
      if (!block) block = degrade(part, block.error(), fromContent);
    }
    if (!block) return base::Fail(block.error());
    out.push_back(std::move(*block));
  }
  return out;
}

base::Result<Messages> partEmitter::emitOpenAI(const Messages& messages) const {
  Messages out;
  out.reserve(messages.size() + 1);
  Json pending = Json::array();
  auto flush = [&] {
    if (!pending.empty()) {
      out.push_back(Json{{"role", "user"}, {"content", std::move(pending)}});
      pending = Json::array();
    }
  };
  for (const Json& m : messages) {
    if (!m.is_object()) {
      flush();
      out.push_back(m);
      continue;
    }
    if (TextOf(m, "role") == "tool") {
      Json copy = m;
      copy.erase("parts");
      copy.erase("name");
      std::vector<ContentPart> texts, media;
      if (auto it = m.find("parts"); it != m.end()) {
        if (auto parts = partsOf(*it)) {
          for (auto& p : *parts) (p.Type == "text" ? texts : media).push_back(std::move(p));
        }
      }
      if (!texts.empty()) {
        std::vector<ContentPart> list;
        list.push_back(Text(TextOf(m, "content")));
        list.insert(list.end(), texts.begin(), texts.end());
        auto b = blocks(list, false);
        if (!b) return base::Fail(b.error());
        copy["content"] = Json(std::move(*b));
      }
      out.push_back(std::move(copy));
      if (!media.empty()) {
        pending.push_back(Json{{"type", "text"},
                               {"text", fmt::format("Output of tool {} ({}):", TextOf(m, "name"),
                                                    TextOf(m, "tool_call_id"))}});
        auto b = blocks(media, false);
        if (!b) return base::Fail(b.error());
        for (auto& block : *b) pending.push_back(std::move(block));
      }
      continue;
    }
    flush();
    auto c = m.find("content");
    std::optional<std::vector<ContentPart>> parts;
    if (c != m.end()) parts = partsOf(*c);
    if (parts) {
      auto b = blocks(*parts, true);
      if (!b) return base::Fail(b.error());
      Json copy = m;
      copy["content"] = Json(std::move(*b));
      out.push_back(std::move(copy));
    } else {
      out.push_back(m);
    }
  }
  flush();
  return out;
}

base::Result<Messages> partEmitter::emitAnthropic(const Messages& messages) const {
  Messages out;
  out.reserve(messages.size());
  for (const Json& m : messages) {
    if (!m.is_object()) {
      out.push_back(m);
      continue;
    }
    auto c = m.find("content");
    if (c == m.end()) {
      out.push_back(m);
      continue;
    }
    if (auto parts = partsOf(*c)) {
      auto b = blocks(*parts, true);
      if (!b) return base::Fail(b.error());
      Json copy = m;
      copy["content"] = Json(std::move(*b));
      out.push_back(std::move(copy));
      continue;
    }
    if (!c->is_array()) {
      out.push_back(m);
      continue;
    }
    Json list = Json::array();
    bool changed = false;
    for (const Json& block : *c) {
      if (!block.is_object() || !block.contains("parts")) {
        list.push_back(block);
        continue;
      }
      Json copy = block;
      copy.erase("parts");
      copy.erase("name");
      auto parts = partsOf(block["parts"]);
      if (parts && !parts->empty()) {
        std::vector<ContentPart> all;
        std::string text = TextOf(block, "content");
        if (!text.empty()) all.push_back(Text(text));
        all.insert(all.end(), parts->begin(), parts->end());
        auto b = blocks(all, false);
        if (!b) return base::Fail(b.error());
        copy["content"] = Json(std::move(*b));
      }
      list.push_back(std::move(copy));
      changed = true;
    }
    if (changed) {
      Json copy = m;
      copy["content"] = std::move(list);
      out.push_back(std::move(copy));
    } else {
      out.push_back(m);
    }
  }
  return out;
}

base::Result<std::optional<Messages>> emitMessages(std::string_view style, int64_t maxPartBytes,
                                                   std::string_view onUnsupportedPart,
                                                   const Messages& messages) {
  if (!anyParts(messages)) return std::optional<Messages>();
  partEmitter e;
  e.style = std::string(styleKey(style));
  e.limit = maxPartBytes;
  e.policy = std::string(onUnsupportedPart);
  auto out = e.style == "anthropic" ? e.emitAnthropic(messages) : e.emitOpenAI(messages);
  if (!out) return base::Fail(out.error());
  return std::optional<Messages>(std::move(*out));
}

Json userMessage(Json content) { return Json{{"role", "user"}, {"content", std::move(content)}}; }

void withToolParts(Json& message, const std::vector<ContentPart>& parts,
                   const std::string& toolName) {
  if (parts.empty()) return;
  message["parts"] = parts;
  message["name"] = toolName;
}

}  // namespace kestrix
