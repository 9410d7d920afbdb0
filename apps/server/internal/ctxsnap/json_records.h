// Small pieces of the JSON forms of records that hold lists, times and optional members, shared
// by the snapshot and by the records that embed one (core). All are plain functions over the
// caller's values; the readers work on one base::json::Fields, which is not thread-safe.
#ifndef RUVO_CTXSNAP_JSON_RECORDS_H_
#define RUVO_CTXSNAP_JSON_RECORDS_H_

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace ruvo::ctxsnap {

// The list of the records' JSON values (each element's ToJSON, found next to its type).
template <typename T>
nlohmann::ordered_json ListJSON(const std::vector<T>& items) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const T& item : items) list.push_back(ToJSON(item));
  return list;
}

// Like the above, but null for an absent list.
template <typename T>
nlohmann::ordered_json ListJSON(const std::optional<std::vector<T>>& items) {
  if (!items) return nullptr;
  return ListJSON(*items);
}

// Reads the list of records of type `type` under `key` into `*out`, each element with
// `read(fields, &element)`: missing leaves `*out` as it is, null empties it.
template <typename T, typename ReadFn>
void ReadList(base::json::Fields& f, std::string_view key, std::string_view type,
              std::vector<T>* out, ReadFn read) {
  const nlohmann::ordered_json* member = f.Find(key);
  if (member == nullptr) return;
  out->clear();
  if (member->is_null()) return;
  f.Records(key, type, [&](base::json::Fields& item) {
    T value;
    read(item, &value);
    out->push_back(std::move(value));
  });
}

// Like ReadList, but keeps null (absent) apart from an empty list: null resets `*out`.
template <typename T, typename ReadFn>
void ReadOptionalList(base::json::Fields& f, std::string_view key, std::string_view type,
                      std::optional<std::vector<T>>* out, ReadFn read) {
  const nlohmann::ordered_json* member = f.Find(key);
  if (member == nullptr) return;
  if (member->is_null()) {
    out->reset();
    return;
  }
  std::vector<T> items;
  ReadList(f, key, type, &items, read);
  *out = std::move(items);
}

// Reads an RFC 3339 time under `key`; missing or null leave `*out` as it is. A time that does
// not parse is stored into `*time_err` when that is still empty.
void ReadTime(base::json::Fields& f, std::string_view key, base::Time* out,
              std::optional<base::Error>* time_err);

// The outcome of a finished read: the decoder's first error, else a time that did not parse,
// else success.
base::Result<void> FinishRead(const base::json::Fields& f,
                              const std::optional<base::Error>& time_err);

}  // namespace ruvo::ctxsnap

#endif  // RUVO_CTXSNAP_JSON_RECORDS_H_
