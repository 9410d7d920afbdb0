/*
 * Keeps the fields in one vector and finds names by scanning it with a single case-folding
 * comparison, so "Content-Type" and "content-type" match in every lookup. Set hands over to Add
 * when the name is new. Get and Values return copies, which stay valid after the list changes.
 */
#include "base/http_header.h"

#include <algorithm>

namespace base::http {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

void Header::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Header::Set(std::string_view name, std::string_view value) {
  auto same = [&](const Field& f) { return EqualFold(f.first, name); };
  auto first = std::find_if(fields_.begin(), fields_.end(), same);
  if (first == fields_.end()) {
    Add(name, value);
    return;
  }
  first->second = std::string(value);
  // Starting at first + 1 spares the field just updated, which also keeps its old spelling: A=1,
  // B=2, a=3 after Set("a", "9") is A=9, B=2.
  fields_.erase(std::remove_if(first + 1, fields_.end(), same), fields_.end());
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

std::string Header::Get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (EqualFold(f.first, name)) return f.second;
  }
  return "";
}

// Tells a missing field from one with an empty value, which Get answers alike.
bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualFold(f.first, name); });
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const Field& f : fields_) {
    if (EqualFold(f.first, name)) out.push_back(f.second);
  }
  return out;
}

}  // namespace base::http
