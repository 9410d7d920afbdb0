// Fields: reading a record's members one by one with Go's decoding rules and error texts.
#include <cmath>
#include <limits>
#include <memory>

#include "base/json.h"
#include "base/json_internal.h"
#include "base/text.h"

namespace base::json {
namespace {

using nlohmann::ordered_json;

// Names the JSON kind of a value as the error texts spell it. Signed, unsigned and floating-point
// values all read "number", and binary reads "string" because Marshal prints it as one. Callers
// have dealt with null before they ask.
const char* KindOf(const ordered_json& v) {
  switch (v.type()) {
    case nlohmann::detail::value_t::string:
    case nlohmann::detail::value_t::binary:
      return "string";
    case nlohmann::detail::value_t::boolean:
      return "bool";
    case nlohmann::detail::value_t::number_integer:
    case nlohmann::detail::value_t::number_unsigned:
    case nlohmann::detail::value_t::number_float:
      return "number";
    case nlohmann::detail::value_t::array:
      return "array";
    case nlohmann::detail::value_t::object:
      return "object";
    default:
      return "null";
  }
}

// Keeps what follows the last dot, so "core.Query" gives "Query"; a name without a dot stays
// whole.
std::string ShortTypeName(std::string_view type) {
  size_t dot = type.rfind('.');
  return std::string(dot == std::string_view::npos ? type : type.substr(dot + 1));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Fields

Fields::Fields(const nlohmann::ordered_json& value, std::string_view type)
    : object_(nullptr), type_(ShortTypeName(type)), state_(std::make_shared<ErrorState>()) {
  if (value.is_object()) {
    object_ = &value;
  } else if (!value.is_null()) {
    // object_ stays nullptr here, so later lookups report kMissing and nothing can displace this
    // error. The text takes the full type name, while Mismatch starts its path with the short one
    // in type_.
    state_->error =
        Errorf("json: cannot unmarshal {} into Go value of type {}", KindOf(value), type);
  }
}

// `*index` is written only when a member is found, so callers must not use it after kMissing
// unless they set it themselves. The pointer subtraction relies on ordered_json keeping its
// members in one contiguous vector.
Fields::Found Fields::Lookup(std::string_view key, const nlohmann::ordered_json** member,
                             size_t* index) const {
  *member = nullptr;
  if (object_ == nullptr) return kMissing;
  const auto& members = object_->get_ref<const nlohmann::ordered_json::object_t&>();
  const auto* found = internal::FindMember(members, key);
  if (found == nullptr) return kMissing;
  *member = &found->second;
  *index = static_cast<size_t>(found - &*members.begin());
  return found->second.is_null() ? kNull : kSet;
}

std::string Fields::PathTo(std::string_view key) const {
  if (path_.empty()) return std::string(key);
  std::string path = path_;
  path += '.';
  path += key;
  return path;
}

std::vector<size_t> Fields::AtMember(size_t index) const {
  std::vector<size_t> at = at_;
  at.push_back(index);
  return at;
}

// Positions compare lexicographically, so a member of an earlier nested record, {0,3}, comes
// before the top-level member {1}. For {"n":"x","text":5} with "text" read first, {1} is recorded,
// then "n" arrives with {0} and replaces it. At an equal position the earlier error stays.
Fields::Found Fields::Mismatch(size_t index, std::string_view key, std::string_view what,
                               std::string_view go_type, size_t element) {
  std::vector<size_t> at = AtMember(index);
  if (element != static_cast<size_t>(-1)) at.push_back(element);
  // Go decodes in document order and keeps the first error; Get calls may come in any order.
  if (!state_->error || at < state_->at) {
    state_->error = Errorf("json: cannot unmarshal {} into Go struct field {}.{} of type {}", what,
                           type_, PathTo(key), go_type);
    state_->at = std::move(at);
  }
  return kWrongType;
}

// The json:: qualifier is needed, since a plain Find would name this member function. A null
// member gives a pointer to a null value, a missing one gives nullptr.
const nlohmann::ordered_json* Fields::Find(std::string_view key) const {
  return object_ == nullptr ? nullptr : json::Find(*object_, key);
}

// The typed overloads share this shape: Lookup settles missing and null, the type check comes
// next, and `out` is written last, so a mismatch leaves it alone.
Fields::Found Fields::Get(std::string_view key, std::string* out) {
  const nlohmann::ordered_json* m;
  size_t i;
  Found found = Lookup(key, &m, &i);
  if (found != kSet) return found;
  if (!m->is_string()) return Mismatch(i, key, KindOf(*m), "string");
  *out = m->get_ref<const std::string&>();
  return kSet;
}

Fields::Found Fields::Get(std::string_view key, bool* out) {
  const nlohmann::ordered_json* m;
  size_t i;
  Found found = Lookup(key, &m, &i);
  if (found != kSet) return found;
  if (!m->is_boolean()) return Mismatch(i, key, KindOf(*m), "bool");
  *out = m->get<bool>();
  return kSet;
}

Fields::Found Fields::Get(std::string_view key, int64_t* out) {
  const nlohmann::ordered_json* m;
  size_t i;
  Found found = Lookup(key, &m, &i);
  if (found != kSet) return found;
  // Unsigned has to be tested first, because is_number_integer() is also true for unsigned values.
  // 9223372036854775807 passes; one more is refused with its digits instead of turning negative in
  // the cast.
  if (m->is_number_unsigned()) {
    uint64_t u = m->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Mismatch(i, key, "number " + std::to_string(u), "int64");
    }
    *out = static_cast<int64_t>(u);
    return kSet;
  }
  if (m->is_number_integer()) {
    *out = m->get<int64_t>();
    return kSet;
  }
  // A value stored as a double is refused even when it has no fraction.
  if (m->is_number_float()) {
    return Mismatch(i, key, "number " + internal::GoFloat(m->get<double>()), "int64");
  }
  return Mismatch(i, key, KindOf(*m), "int64");
}

Fields::Found Fields::Get(std::string_view key, double* out) {
  const nlohmann::ordered_json* m;
  size_t i;
  Found found = Lookup(key, &m, &i);
  if (found != kSet) return found;
  if (!m->is_number()) return Mismatch(i, key, KindOf(*m), "float64");
  *out = m->get<double>();
  return kSet;
}

Fields::Found Fields::Get(std::string_view key, std::vector<std::string>* out) {
  const nlohmann::ordered_json* m;
  size_t i;
  Found found = Lookup(key, &m, &i);
  if (found == kNull) out->clear();
  if (found != kSet) return found;
  if (!m->is_array()) return Mismatch(i, key, KindOf(*m), "[]string");
  // Built aside so that a bad element later in the array leaves the caller's list as it was.
  std::vector<std::string> list;
  list.reserve(m->size());
  for (const auto& element : *m) {
    if (element.is_null()) {
      list.emplace_back();
    } else if (element.is_string()) {
      list.push_back(element.get_ref<const std::string&>());
    } else {
      // Each earlier element added one entry, so list.size() is the index of the failing one: 1
      // for ["a",1].
      return Mismatch(i, key, KindOf(element), "string", list.size());
    }
  }
  *out = std::move(list);
  return kSet;
}

// No type check, so this overload never returns kWrongType.
Fields::Found Fields::Get(std::string_view key, nlohmann::ordered_json* out) {
  const nlohmann::ordered_json* m;
  size_t i;
  Found found = Lookup(key, &m, &i);
  if (found == kNull) *out = nullptr;
  if (found == kSet) *out = *m;
  return found;
}

Fields Fields::Object(std::string_view key, std::string_view type) {
  const nlohmann::ordered_json* m;
  size_t i = 0;
  Found found = Lookup(key, &m, &i);
  if (found != kSet) m = nullptr;
  if (m != nullptr && !m->is_object()) {
    Mismatch(i, key, KindOf(*m), type);
    m = nullptr;
  }
  // For a missing key `i` is still 0, which does no harm: a record without members never reaches
  // Mismatch. Sharing state_ is what lets the parent report the errors of the nested record.
  return Fields(m, ShortTypeName(type), PathTo(key), AtMember(i), state_);
}

Fields::Found Fields::Records(std::string_view key, std::string_view type,
                              const std::function<void(Fields&)>& each) {
  const nlohmann::ordered_json* m;
  size_t i;
  Found found = Lookup(key, &m, &i);
  if (found != kSet) return found;
  if (!m->is_array()) return Mismatch(i, key, KindOf(*m), "[]" + std::string(type));
  // A separate pass checks the whole list before the first callback, so `each` never sees part of
  // a bad list.
  size_t n = 0;
  for (const auto& element : *m) {
    if (!element.is_object() && !element.is_null()) {
      return Mismatch(i, key, KindOf(element), type, n);
    }
    ++n;
  }
  std::string short_type = ShortTypeName(type);
  std::string path = PathTo(key);
  n = 0;
  for (const auto& element : *m) {
    std::vector<size_t> at = AtMember(i);
    at.push_back(n++);
    // The element index goes into `at` for ordering but not into the path, so errors read
    // "citations.source" without a number.
    Fields fields(element.is_object() ? &element : nullptr, short_type, path, std::move(at),
                  state_);
    each(fields);
  }
  return kSet;
}

}  // namespace base::json
