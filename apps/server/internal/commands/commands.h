// The command catalogue: the built-in list of command cards (the things a desktop user asks a
// launcher for), the JSON-lines parser that reads it, and the router test set.
//
// The catalogue and the test set are built into the program (cmake/embed.cmake joins the files
// data/catalog-*.jsonl in name order, and data/eval.jsonl); nothing is read from disk at start.
// The cards fill the keyword index (index.h) and the router (router.h); the quick-command layer
// (quick.h) runs the few cards it has runners for.
//
// Everything here is a plain value or a pure function, safe to use from any thread.
#ifndef RUVO_COMMANDS_COMMANDS_H_
#define RUVO_COMMANDS_COMMANDS_H_

#include <cstddef>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace ruvo::commands {

// One argument a command takes. JSON: "name", "type" ("text", "path", "number", "app", "url",
// "person", "date", "duration").
struct Arg {
  std::string Name{};
  std::string Type{};
};

// One command of the catalogue. JSON keys in field order: "id", "title", "desc", "category"
// (left out when empty), "examples" (idem), "args" (idem), "platforms" (idem), "risk", "needs"
// (left out when empty), "jux" (idem), "source".
//
// Only ID, Title, Desc and Examples take part in ranking; the quick layer picks its runners by
// ID; the other fields travel with the card.
struct Card {
  std::string ID{};        // lower-case words and digits joined by "-"
  std::string Title{};
  std::string Desc{};
  std::string Category{};  // "media", "system", ...
  std::vector<std::string> Examples{};
  std::vector<Arg> Args{};
  std::vector<std::string> Platforms{};  // "mac", "win"
  std::string Risk{};   // "read", "change", "undoable" or "destructive"
  std::string Needs{};  // "none", "network", "llm", "account:google", "app:Spotify", ...
  std::string JUX{};    // the desktop-tool command that carries the card out, if any
  std::string Source{};

  // The text the keyword index splits into terms: the title, a space, the description, a space,
  // the examples joined with single spaces, a space and the id, every character mapped to its
  // simple lower-case form.
  std::string text() const;
};

// The card's JSON value (see Card for keys and omissions).
nlohmann::ordered_json ToJSON(const Card& card);

// Parses JSON-lines text into cards, in line order. Never fails; a line is skipped when, after
// trimming white space, it is empty, does not begin with "{", does not decode as one JSON object
// of the card's shape, or has an empty id. Keys that are not card fields are ignored; keys match
// without regard to case. A card whose source is empty or begins with "http" gets `source`; an
// empty risk becomes "change". A line longer than kMaxCatalogLine bytes (its line end not
// counted) ends the parsing: the cards before it are the result. Ids are not checked for
// uniqueness (the keyword index keeps the first card of an id).
std::vector<Card> ParseJSONL(std::string_view data, std::string_view source);

// The longest catalogue line ParseJSONL reads (the line buffer is 1 MiB).
inline constexpr size_t kMaxCatalogLine = (size_t{1} << 20) - 1;

// The built-in catalogue and router test set, as JSON-lines bytes built into the program.
extern const std::string_view catalogJSONL;
extern const std::string_view evalJSONL;

// The built-in catalogue parsed afresh (source name "catalog"), in catalogue order.
std::vector<Card> Catalog();

namespace internal {

// Calls `line` with each line of `data`: lines end at "\n", a "\r" that ends a line is dropped,
// and a last line without "\n" counts too. Stops before a line longer than `max_line` bytes (its
// "\n" not counted), or when `line` returns false.
void ScanLines(std::string_view data, size_t max_line,
               const std::function<bool(std::string_view)>& line);

}  // namespace internal

}  // namespace ruvo::commands

#endif  // RUVO_COMMANDS_COMMANDS_H_
