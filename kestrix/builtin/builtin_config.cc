/*
 * Reduces the different forms of a built-ins setting (absent, boolean, record, shared record or
 * JSON) to plain answers: whether the tools are on, which ones are switched individually, and a
 * full record. JSON is read leniently: a key with the wrong type counts as missing and raises no
 * error.
 */
#include "kestrix/builtin_config.h"

#include <cmath>
#include <limits>

namespace kestrix {
namespace {

// The boolean under `key` of a JSON object, or nullopt when it is missing or not a boolean.
std::optional<bool> boolKey(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// Master switch of a record or a JSON object: "disabled" true wins, then "enabled" false.
bool switchedOn(std::optional<bool> enabled, std::optional<bool> disabled) {
  if (disabled.value_or(false)) return false;
  if (enabled.has_value() && !*enabled) return false;
  return true;
}

// Drops entries that are not booleans, so {"bash": "off", "read": false} yields only read=false
// and bash stays unmentioned.
std::map<std::string, bool> boolEntries(const Json& tools) {
  std::map<std::string, bool> out;
  for (const auto& [name, on] : tools.items()) {
    if (on.is_boolean()) out[name] = on.get<bool>();
  }
  return out;
}

// Cuts a JSON number toward zero and clamps it to the int64_t range: 1500.9 gives 1500, -1.5 gives
// -1 and 1e30 gives the maximum.
int64_t integerPart(const Json& number) {
  // The JSON library reports unsigned numbers as integers too, so they are excluded here and
  // clamped below; read as signed, a value above the int64_t maximum would wrap.
  if (number.is_number_integer() && !number.is_number_unsigned()) return number.get<int64_t>();
  if (number.is_number_unsigned()) {
    uint64_t u = number.get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(u);
  }
  double d = std::trunc(number.get<double>());
  // NaN fails both range comparisons below and would reach the cast, which is undefined for it.
  if (std::isnan(d)) return 0;
  // The literal is 2^63, one above the int64_t maximum, which a double cannot hold exactly. Hence
  // >=: 2^63 itself must not reach the cast.
  if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

}  // namespace

bool BuiltinsEnabled(const std::optional<BuiltinsValue>& value) {
  if (!value) return true;
  return std::visit(
      [](const auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          return v;
        } else if constexpr (std::is_same_v<T, BuiltinsConfig>) {
          return switchedOn(v.Enabled, v.Disabled);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const BuiltinsConfig>>) {
          // A null reference counts as no setting, which means on.
          return v == nullptr || switchedOn(v->Enabled, v->Disabled);
        } else {
          if (v.is_boolean()) return v.template get<bool>();
          // JSON text, numbers, lists and null also count as no setting.
          if (!v.is_object()) return true;
          return switchedOn(boolKey(v, "enabled"), boolKey(v, "disabled"));
        }
      },
      *value);
}

std::optional<std::map<std::string, bool>> builtinToolSwitches(
    const std::optional<BuiltinsValue>& value) {
  if (!value) return std::nullopt;
  if (const auto* record = std::get_if<BuiltinsConfig>(&*value)) return record->Tools;
  if (const auto* ref = std::get_if<std::shared_ptr<const BuiltinsConfig>>(&*value)) {
    if (*ref == nullptr) return std::nullopt;
    return (*ref)->Tools;
  }
  if (const auto* json = std::get_if<Json>(&*value)) {
    if (!json->is_object()) return std::nullopt;
    auto tools = json->find("tools");
    if (tools == json->end() || !tools->is_object()) return std::nullopt;
    return boolEntries(*tools);
  }
  // Only a plain boolean gets here; it carries no per-tool switches.
  return std::nullopt;
}

// Input that is not an object gives a default record. Each key is read independently, so one bad
// value does not affect the others.
BuiltinsConfig builtinsConfigFromJSON(const Json& object) {
  BuiltinsConfig config;
  if (!object.is_object()) return config;
  config.Enabled = boolKey(object, "enabled");
  config.Disabled = boolKey(object, "disabled");
  if (auto tools = object.find("tools"); tools != object.end() && tools->is_object()) {
    config.Tools = boolEntries(*tools);
  }
  if (auto shell = object.find("shell"); shell != object.end() && shell->is_array()) {
    // Elements that are not strings are skipped and the rest keep their order.
    for (const Json& element : *shell) {
      if (element.is_string()) config.Shell.push_back(element.get<std::string>());
    }
  }
  if (auto base = object.find("baseDir"); base != object.end() && base->is_string()) {
    config.BaseDir = base->get<std::string>();
  }
  config.ConfineToBaseDir = boolKey(object, "confineToBaseDir").value_or(false);
  if (auto grace = object.find("killGraceMs"); grace != object.end() && grace->is_number()) {
    config.KillGraceMs = integerPart(*grace);
  }
  config.NotebookEdit = boolKey(object, "notebookEdit").value_or(false);
  return config;
}

}  // namespace kestrix
