// JSON dot paths and the value helpers of the media client: a media style says with dot paths
// ("data.0.url") where each tool argument goes in a request body and where job ids, statuses,
// error codes and results are found in a response, whatever the provider's JSON looks like.
//
// Values are kestrix::Json. JSON null and a missing member are the same thing, absent. Responses
// are decoded with their numbers kept as the exact text they had (parseKeepingNumbers), so a job
// id 007 stays 007; such a number is a tagged value (isKeptNumber / keptNumberText) that only
// these helpers look into.
//
// A dot path is segments joined by "."; there is no escaping. A segment names an object member
// by its exact key, or, at an array, an element by index: an index segment is one or more ASCII
// digits and nothing else (leading zeros allowed). The empty path denotes the whole document.
//
// Everything here is a pure function of its arguments and safe from any thread.
#ifndef RUVO_KESTRIX_MEDIA_MEDIA_JSON_H_
#define RUVO_KESTRIX_MEDIA_MEDIA_JSON_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "kestrix/types.h"

namespace kestrix {

// The largest array index a written path may name; a write past it is skipped, so a style's
// path can never make the client reserve unbounded memory.
inline constexpr uint64_t kMaxDotIndex = 65536;

// A number kept as its text, as the responses' decoder makes them.
Json keptNumber(std::string_view text);
bool isKeptNumber(const Json& value);
// The text of a kept number; "" for any other value.
std::string keptNumberText(const Json& value);

// Exactly one JSON value with nothing after it but white space, numbers kept as their text;
// strings follow Go's decoding rules. Fails on anything else.
base::Result<Json> parseKeepingNumbers(std::string_view text);

// Compact JSON of a value that may hold kept numbers: they are written as their text.
std::string marshalKeepingNumbers(const Json& value);

// Whether `segment` is an index segment (one or more ASCII digits).
bool isIndexSegment(std::string_view segment);

// The value at `path` in `doc`, or nullptr when absent (a missing member, null, an index past
// the end, a key at an array, a scalar in the middle of the path).
const Json* dotGet(const Json& doc, std::string_view path);

// Writes `value` at `path` inside the object `root`, making missing levels: an array where the
// next segment is an index, else an object. An object on the way is kept (an index segment then
// names a member); an array is kept only when the next segment is an index; anything else is
// replaced. A root that is not an object, or an index above kMaxDotIndex, leaves it unchanged.
void dotSet(Json& root, std::string_view path, Json value);

// Pads the array `value` with nulls so that the index segment fits; anything else is left as it
// is. Indexes above kMaxDotIndex are not padded for.
void growFor(Json& value, std::string_view segment);

// An independent copy (values are copied deeply in C++ anyway; kept for the callers' clarity).
inline Json deepCopyJSON(const Json& value) { return value; }

// The value after a JSON round trip: every number a 64-bit float, object members in key order.
nlohmann::json normJSON(const Json& value);

// True when `value` equals some element of `list` as JSON after normJSON; a string never equals
// a number.
bool jsonEqualAny(const Json& value, const std::vector<Json>& list);

// The text of a scalar: a non-empty string itself; a kept number through numberText; an integer
// in decimal; a float in its plain decimal form through numberText. Anything else (absent,
// boolean, array, object, the empty string) gives {"", false}.
std::pair<std::string, bool> scalarText(const Json* value);

// The canonical text of a number given as text: an int64 as written ("007"), else an integral
// float below 1e18 as an integer ("2.5e3" gives "2500"), else the shortest %g-style form ("2.5",
// "1e+20", "1e-05"); text that is no number is returned as it is.
std::string numberText(std::string_view text);

// The text of a job id: like scalarText, but a number that is not integral is no job id.
std::pair<std::string, bool> jobIDText(const Json* value);

// The URLs of a result: a non-empty string, or the strings of nested arrays in order. Objects
// and empty strings give none.
std::vector<std::string> flattenURLs(const Json* value);

}  // namespace kestrix

#endif  // RUVO_KESTRIX_MEDIA_MEDIA_JSON_H_
