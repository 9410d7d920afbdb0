/*
 * Turns JSON-lines text into Card values, and cards into JSON or index text. ParseJSONL has
 * internal::ScanLines cut the text; its callback trims each line, decodes it with DecodeCard and
 * fills in source and risk before it keeps the card. Catalog takes the same path over the built-in
 * text. Card::text and ToJSON only read a finished card.
 */
#include "commands/commands.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "base/unicode.h"

namespace ruvo::commands {

namespace {

void ReadArgs(base::json::Fields& f, std::vector<Arg>* out) {
  const nlohmann::ordered_json* member = f.Find("args");
  // An absent key leaves `out` as it was, while a null empties it.
  if (member == nullptr) return;
  out->clear();
  if (member->is_null()) return;
  f.Records("args", "commands.Arg", [&](base::json::Fields& item) {
    Arg arg;
    item.Get("name", &arg.Name);
    item.Get("type", &arg.Type);
    out->push_back(std::move(arg));
  });
}

// One line as a card, or nothing when it does not decode as a card object.
std::optional<Card> DecodeCard(std::string_view line) {
  base::Result<nlohmann::ordered_json> value = base::json::Parse(line);
  if (!value || !value->is_object()) return std::nullopt;
  base::json::Fields f(*value, "commands.Card");
  Card card;
  f.Get("id", &card.ID);
  f.Get("title", &card.Title);
  f.Get("desc", &card.Desc);
  f.Get("category", &card.Category);
  f.Get("examples", &card.Examples);
  ReadArgs(f, &card.Args);
  f.Get("platforms", &card.Platforms);
  f.Get("risk", &card.Risk);
  f.Get("needs", &card.Needs);
  f.Get("jux", &card.JUX);
  f.Get("source", &card.Source);
  // Asked once, after all fields are read: a single member of the wrong type, such as a string for
  // "examples", drops the whole card.
  if (!f.ok()) return std::nullopt;
  return card;
}

}  // namespace

std::string Card::text() const {
  std::string s;
  s.reserve(Title.size() + Desc.size() + ID.size() + 16 * Examples.size() + 8);
  s += Title;
  s += ' ';
  s += Desc;
  s += ' ';
  for (size_t i = 0; i < Examples.size(); i++) {
    if (i > 0) s += ' ';
    s += Examples[i];
  }
  // Written even when there are no examples, so such a card has two blanks before its id.
  s += ' ';
  s += ID;
  return base::ToLower(s);
}

nlohmann::ordered_json ToJSON(const Card& card) {
  // ordered_json keeps keys as they are inserted, so the order of the assignments below is the
  // order of the output.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = card.ID;
  j["title"] = card.Title;
  j["desc"] = card.Desc;
  if (!card.Category.empty()) j["category"] = card.Category;
  if (!card.Examples.empty()) j["examples"] = card.Examples;
  if (!card.Args.empty()) {
    nlohmann::ordered_json args = nlohmann::ordered_json::array();
    for (const Arg& a : card.Args) {
      nlohmann::ordered_json arg = nlohmann::ordered_json::object();
      arg["name"] = a.Name;
      arg["type"] = a.Type;
      args.push_back(std::move(arg));
    }
    j["args"] = std::move(args);
  }
  if (!card.Platforms.empty()) j["platforms"] = card.Platforms;
  j["risk"] = card.Risk;
  if (!card.Needs.empty()) j["needs"] = card.Needs;
  if (!card.JUX.empty()) j["jux"] = card.JUX;
  j["source"] = card.Source;
  return j;
}

std::vector<Card> ParseJSONL(std::string_view data, std::string_view source) {
  std::vector<Card> cards;
  internal::ScanLines(data, kMaxCatalogLine, [&](std::string_view raw) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.front() != '{') return true;
    std::optional<Card> card = DecodeCard(line);
    // True means go on: a bad line is passed over, and only an overlong one ends the scan.
    if (!card || card->ID.empty()) return true;
    if (card->Source.empty() || card->Source.starts_with("http")) card->Source = source;
    if (card->Risk.empty()) card->Risk = "change";
    cards.push_back(std::move(*card));
    return true;
  });
  return cards;
}

std::vector<Card> Catalog() { return ParseJSONL(catalogJSONL, "catalog"); }

namespace internal {

void ScanLines(std::string_view data, size_t max_line,
               const std::function<bool(std::string_view)>& line) {
  std::vector<std::string_view> lines = base::SplitLines(data);
  if (lines.back().empty()) lines.pop_back();  // the text's last line feed starts no line
  for (std::string_view raw : lines) {
    // Measured before the "\r" is dropped, so a "\r" counts towards the limit.
    if (raw.size() > max_line) return;
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    if (!line(raw)) return;
  }
}

}  // namespace internal

}  // namespace ruvo::commands
