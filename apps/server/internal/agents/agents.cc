// Agent definitions: the AGENT.md parser, the folder loader, the registry and the JSON form.
#include "agents/agents.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>

#include "base/files.h"
#include "base/text.h"

namespace ruvo::agents {

namespace {

using Json = nlohmann::ordered_json;

// ---------------------------------------------------------------------------------------------
// Reading YAML nodes into the records. Each reader returns the text of the first problem, or
// nullopt; the caller stops at the first one.

using Problem = std::optional<std::string>;

int lineOf(const YAML::Node& n) { return n.Mark().is_null() ? 0 : n.Mark().line + 1; }

bool isNull(const YAML::Node& n) {
  return !n.IsDefined() || n.IsNull() || n.Tag() == "tag:yaml.org,2002:null";
}

// How a node is named in a type error: "!!map", "!!seq" or the scalar with its kind.
std::string describe(const YAML::Node& n) {
  if (n.IsMap()) return "!!map";
  if (n.IsSequence()) return "!!seq";
  return "!!str `" + n.Scalar() + "`";
}

std::string typeError(const YAML::Node& n, std::string_view into) {
  return fmt::format("yaml: line {}: cannot unmarshal {} into {}", lineOf(n), describe(n), into);
}

// Calls `each` for every key of mapping `n` with the key's text, in document order; a key given
// twice is a problem, as YAML wants unique keys.
template <typename Fn>
Problem forEachKey(const YAML::Node& n, Fn each) {
  std::set<std::string> seen;
  for (auto it = n.begin(); it != n.end(); ++it) {
    const YAML::Node key = it->first;  // copies: the iterator hands out temporaries
    const YAML::Node value = it->second;
    std::string name = key.IsScalar() ? key.Scalar() : std::string();
    if (!seen.insert(name).second) {
      return fmt::format("yaml: line {}: mapping key \"{}\" already defined", lineOf(key), name);
    }
    if (Problem p = each(name, value)) return p;
  }
  return std::nullopt;
}

// A text field: any scalar as written; null leaves the field as it is.
Problem readString(const YAML::Node& n, std::string* out) {
  if (isNull(n)) return std::nullopt;
  if (!n.IsScalar()) return typeError(n, "string");
  *out = n.Scalar();
  return std::nullopt;
}

Problem readStrings(const YAML::Node& n, std::vector<std::string>* out) {
  if (isNull(n)) {
    out->clear();
    return std::nullopt;
  }
  if (!n.IsSequence()) return typeError(n, "[]string");
  std::vector<std::string> items;
  for (const YAML::Node& item : n) {
    std::string s;
    if (Problem p = readString(item, &s)) return p;
    items.push_back(std::move(s));
  }
  *out = std::move(items);
  return std::nullopt;
}

bool allOf(std::string_view s, bool (*pred)(char)) {
  return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A plain scalar typed by the YAML 1.2 core schema: null, booleans, integers (decimal, 0x, 0o),
// floating-point numbers (.inf and .nan included), anything else text.
Json plainScalar(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  std::string_view v = s;
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'o')) {
    uint64_t n = 0;
    std::string_view digits = v.substr(2);
    auto [end, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), n, v[1] == 'x' ? 16 : 8);
    if (ec == std::errc() && end == digits.data() + digits.size()) {
      if (n <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return static_cast<int64_t>(n);
      }
      return n;
    }
    return s;
  }
  std::string_view unsigned_part = v;
  bool negative = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    negative = v[0] == '-';
    unsigned_part = v.substr(1);
  }
  if (allOf(unsigned_part, isDigit)) {
    std::string digits = (negative ? "-" : "") + std::string(unsigned_part);
    int64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec == std::errc() && end == digits.data() + digits.size()) return n;
    uint64_t u = 0;
    auto [uend, uec] =
        std::from_chars(unsigned_part.data(), unsigned_part.data() + unsigned_part.size(), u);
    if (!negative && uec == std::errc() && uend == unsigned_part.data() + unsigned_part.size()) {
      return u;
    }
  }
  if (unsigned_part == ".inf" || unsigned_part == ".Inf" || unsigned_part == ".INF") {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (v == ".nan" || v == ".NaN" || v == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  // [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  size_t i = 0, int_digits = 0, frac_digits = 0;
  std::string_view u = unsigned_part;
  while (i < u.size() && isDigit(u[i])) ++i, ++int_digits;
  if (i < u.size() && u[i] == '.') {
    ++i;
    while (i < u.size() && isDigit(u[i])) ++i, ++frac_digits;
  }
  bool ok = int_digits + frac_digits > 0;
  if (ok && i < u.size() && (u[i] == 'e' || u[i] == 'E')) {
    ++i;
    if (i < u.size() && (u[i] == '+' || u[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < u.size() && isDigit(u[i])) ++i, ++exp_digits;
    ok = exp_digits > 0;
  }
  if (ok && i == u.size()) {
    double d = 0;
    auto [end, ec] = std::from_chars(u.data(), u.data() + u.size(), d);
    if (ec == std::errc() && end == u.data() + u.size()) return negative ? -d : d;
  }
  return s;
}

// Any YAML value as JSON: mappings as objects (keys as their text, in sorted order, as the list
// shows maps), sequences as arrays, scalars typed by the core schema unless quoted or tagged.
Problem toJSON(const YAML::Node& n, Json* out) {
  if (isNull(n)) {
    *out = nullptr;
    return std::nullopt;
  }
  if (n.IsScalar()) {
    const std::string& tag = n.Tag();
    if (tag == "?") {
      *out = plainScalar(n.Scalar());
    } else if (tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float" ||
               tag == "tag:yaml.org,2002:bool") {
      *out = plainScalar(n.Scalar());
    } else {
      *out = n.Scalar();  // quoted, block or tagged text
    }
    return std::nullopt;
  }
  if (n.IsSequence()) {
    Json arr = Json::array();
    for (const YAML::Node& item : n) {
      Json v;
      if (Problem p = toJSON(item, &v)) return p;
      arr.push_back(std::move(v));
    }
    *out = std::move(arr);
    return std::nullopt;
  }
  std::map<std::string, Json> members;
  Problem p = forEachKey(n, [&](const std::string& key, const YAML::Node& value) -> Problem {
    Json v;
    if (Problem q = toJSON(value, &v)) return q;
    members[key] = std::move(v);
    return std::nullopt;
  });
  if (p) return p;
  // The keys are unique and sorted already: appended as they are, without the object's own
  // search for an equal key (which would make a mapping of n keys cost n * n).
  Json obj = Json::object();
  auto& pairs = obj.get_ref<Json::object_t&>();
  pairs.reserve(members.size());
  for (auto& [k, v] : members) pairs.Container::emplace_back(k, std::move(v));
  *out = std::move(obj);
  return std::nullopt;
}

// A mapping of any values; null leaves the field null.
Problem readMapping(const YAML::Node& n, Json* out) {
  if (isNull(n)) {
    *out = nullptr;
    return std::nullopt;
  }
  if (!n.IsMap()) return typeError(n, "map[string]interface {}");
  return toJSON(n, out);
}

// A record: calls `field` for every key of the mapping; null reads as an empty record.
template <typename Fn>
Problem readRecord(const YAML::Node& n, std::string_view type, Fn field) {
  if (isNull(n)) return std::nullopt;
  if (!n.IsMap()) return typeError(n, type);
  return forEachKey(n, field);
}

Problem readTrigger(const YAML::Node& n, Trigger* t) {
  std::string heartbeat;
  bool mail_given = false;
  std::string from;
  Problem p = readRecord(n, "agents.Trigger", [&](const std::string& key,
                                                  const YAML::Node& v) -> Problem {
    if (key == "hotkey") return readString(v, &t->Hotkey);
    if (key == "schedule") return readString(v, &t->Schedule);
    if (key == "heartbeat") return readString(v, &heartbeat);
    if (key == "channel") return readMapping(v, &t->Channel);
    if (key == "event") {
      return readRecord(v, "agents.eventCfg", [&](const std::string& k,
                                                  const YAML::Node& ev) -> Problem {
        if (k == "window") return readString(ev, &t->Window);
        if (k != "mail" || isNull(ev)) return std::nullopt;
        mail_given = true;
        return readRecord(ev, "agents.mailCfg", [&](const std::string& mk,
                                                    const YAML::Node& mv) -> Problem {
          return mk == "from" ? readString(mv, &from) : std::nullopt;
        });
      });
    }
    return std::nullopt;
  });
  if (p) return p;
  if (!t->Schedule.empty()) {
    base::Result<Cron> c = ParseCron(t->Schedule);
    if (!c) return c.error().message();
    t->sched = *c;
  }
  if (!heartbeat.empty()) {
    base::Result<std::chrono::nanoseconds> d = base::ParseDuration(heartbeat);
    if (!d || d->count() <= 0) return fmt::format("heartbeat {}: invalid duration", base::Quote(heartbeat));
    t->Heartbeat = *d;
  }
  if (mail_given) {
    t->Mail = true;
    t->MailFrom = from.empty() ? "*" : from;
  }
  return std::nullopt;
}

Problem readAgent(const YAML::Node& n, Agent* a) {
  return readRecord(n, "agents.Agent", [a](const std::string& key, const YAML::Node& v) -> Problem {
    if (key == "name") return readString(v, &a->Name);
    if (key == "model") return readString(v, &a->Model);
    if (key == "skills") return readStrings(v, &a->Skills);
    if (key == "tools") return readMapping(v, &a->Tools);
    if (key == "memory") return readMapping(v, &a->Memory);
    if (key == "context") return readStrings(v, &a->Context);
    if (key == "workflow") return readString(v, &a->Workflow);
    if (key == "huddle") {
      return readRecord(v, "agents.HuddleCfg", [a](const std::string& k, const YAML::Node& h) {
        if (k == "personas") return readStrings(h, &a->Huddle.Personas);
        if (k == "when") return readString(h, &a->Huddle.When);
        return Problem();
      });
    }
    if (key == "approvals") {
      return readRecord(v, "agents.ApprovalsCfg", [a](const std::string& k, const YAML::Node& x) {
        return k == "before" ? readStrings(x, &a->Approvals.Before) : Problem();
      });
    }
    if (key == "gather") {
      return readRecord(v, "agents.GatherCfg", [a](const std::string& k, const YAML::Node& g) {
        if (k == "mail") return readString(g, &a->Gather.Mail);
        if (k == "calendar") return readString(g, &a->Gather.Calendar);
        return Problem();
      });
    }
    if (key == "triggers") {
      if (isNull(v)) {
        a->Triggers.clear();
        return std::nullopt;
      }
      if (!v.IsSequence()) return typeError(v, "[]agents.Trigger");
      std::vector<Trigger> triggers;
      for (const YAML::Node& item : v) {
        if (!item.IsMap() && !isNull(item)) return typeError(item, "agents.Trigger");
        Trigger t;
        if (Problem p = readTrigger(item, &t)) return p;
        triggers.push_back(std::move(t));
      }
      a->Triggers = std::move(triggers);
      return std::nullopt;
    }
    return std::nullopt;
  });
}

// What a front matter may hold once its aliases are expanded. An alias stands for the whole
// value it names, so a few lines can name millions of values (or, by naming a value that holds
// the alias itself, endlessly many); the records are read only after the document has been
// walked within these bounds.
constexpr size_t kMaxValues = 10000;  // a real front matter holds a few dozen
constexpr size_t kMaxNesting = 64;

// Walks `n` as the readers will, counting every value in `*count`; `path` holds the collections
// that enclose `n`. A collection that encloses itself (through an alias) is a problem, and so is
// a walk that goes past kMaxValues values or kMaxNesting levels.
Problem checkSize(const YAML::Node& n, std::vector<YAML::Node>* path, size_t* count) {
  if (++*count > kMaxValues) {
    return fmt::format("yaml: the front-matter holds more than {} values (aliases expanded)",
                       kMaxValues);
  }
  if (!n.IsMap() && !n.IsSequence()) return std::nullopt;
  for (const YAML::Node& outer : *path) {
    if (outer.is(n)) return fmt::format("yaml: line {}: an alias refers to itself", lineOf(n));
  }
  if (path->size() >= kMaxNesting) {
    return fmt::format("yaml: line {}: nested deeper than {} levels", lineOf(n), kMaxNesting);
  }
  path->push_back(n);
  Problem p;
  if (n.IsSequence()) {
    for (auto it = n.begin(); it != n.end() && !p; ++it) p = checkSize(*it, path, count);
  } else {
    for (auto it = n.begin(); it != n.end() && !p; ++it) {
      ++*count;  // the key
      const YAML::Node value = it->second;
      p = checkSize(value, path, count);
    }
  }
  path->pop_back();
  return p;
}

std::string yamlErrorText(const YAML::Exception& e) {
  if (e.mark.is_null()) return "yaml: " + e.msg;
  return fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

base::Result<Agent> Parse(std::string_view content) {
  if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
  if (!content.starts_with("---")) return base::Failf("AGENT.md: missing front-matter");
  std::string_view rest = content.substr(3);
  size_t close = rest.find("\n---");
  if (close == std::string_view::npos) return base::Failf("AGENT.md: unterminated front-matter");

  Agent a;
  Problem problem;
  try {
    // A file with CRLF line ends keeps its last "\r" before the closing line out of the YAML.
    std::string_view yaml = rest.substr(0, close);
    if (yaml.ends_with('\r')) yaml.remove_suffix(1);
    if (yaml.size() > kMaxFrontMatter) {
      return base::Failf("AGENT.md: front-matter too large ({} bytes; at most {})", yaml.size(),
                         kMaxFrontMatter);
    }
    YAML::Node doc = YAML::Load(std::string(yaml));
    std::vector<YAML::Node> path;
    size_t count = 0;
    problem = checkSize(doc, &path, &count);
    if (!problem) problem = readAgent(doc, &a);
  } catch (const YAML::Exception& e) {
    problem = yamlErrorText(e);
  } catch (const std::exception& e) {
    problem = std::string("yaml: ") + e.what();
  }
  if (problem) return base::Failf("AGENT.md: {}", *problem);
  if (a.Name.empty()) return base::Failf("AGENT.md: name is required");

  std::string_view after = rest.substr(close + 4);
  size_t nl = after.find('\n');
  if (nl != std::string_view::npos) a.Body = std::string(base::TrimSpace(after.substr(nl + 1)));
  return a;
}

std::pair<std::vector<AgentPtr>, std::vector<base::Error>> LoadDir(const std::string& dir) {
  std::vector<AgentPtr> agents;
  std::vector<base::Error> errors;
  auto names = base::ReadDirNames(dir);
  if (!names) return {agents, errors};  // a missing folder (or none at all): no agents
  std::vector<std::string> paths;
  for (const std::string& name : *names) {
    std::string path = base::JoinPath({dir, name, "AGENT.md"});
    if (base::Lstat(path)) paths.push_back(std::move(path));
  }
  std::sort(paths.begin(), paths.end());
  for (const std::string& path : paths) {
    auto content = base::ReadRegularFile(path, kMaxAgentFileBytes);
    if (!content) {
      errors.push_back(content.error());
      continue;
    }
    auto parsed = Parse(*content);
    if (!parsed) {
      errors.push_back(base::Wrap(parsed.error(), path + ": " + parsed.error().message()));
      continue;
    }
    parsed->Path = path;
    agents.push_back(std::make_shared<const Agent>(std::move(*parsed)));
  }
  return {agents, errors};
}

Registry::Registry(const std::vector<AgentPtr>& agents) {
  for (const AgentPtr& a : agents) {
    if (!a || byName_.contains(a->Name)) continue;
    byName_.emplace(a->Name, a);
    list_.push_back(a);
  }
}

AgentPtr Registry::Get(std::string_view name) const {
  auto it = byName_.find(name);
  return it == byName_.end() ? nullptr : it->second;
}

std::shared_ptr<Registry> NewRegistry(const std::vector<AgentPtr>& agents) {
  return std::make_shared<Registry>(agents);
}

// ---------------------------------------------------------------------------------------------
// JSON

namespace {

bool nonEmptyMapping(const Json& v) { return v.is_object() && !v.empty(); }

}  // namespace

Json ToJSON(const Trigger& t) {
  Json j = Json::object();
  if (!t.Hotkey.empty()) j["hotkey"] = t.Hotkey;
  if (!t.Schedule.empty()) j["schedule"] = t.Schedule;
  if (t.Heartbeat.count() != 0) j["heartbeat"] = static_cast<int64_t>(t.Heartbeat.count());
  if (!t.MailFrom.empty()) j["mail_from"] = t.MailFrom;
  if (t.Mail) j["mail"] = true;
  if (!t.Window.empty()) j["window"] = t.Window;
  if (nonEmptyMapping(t.Channel)) j["channel"] = t.Channel;
  return j;
}

Json ToJSON(const Agent& a) {
  Json j = Json::object();
  j["name"] = a.Name;
  if (!a.Model.empty()) j["model"] = a.Model;
  if (!a.Skills.empty()) j["skills"] = a.Skills;
  if (nonEmptyMapping(a.Tools)) j["tools"] = a.Tools;
  if (nonEmptyMapping(a.Memory)) j["memory"] = a.Memory;
  if (!a.Context.empty()) j["context"] = a.Context;
  Json huddle = Json::object();
  if (!a.Huddle.Personas.empty()) huddle["personas"] = a.Huddle.Personas;
  if (!a.Huddle.When.empty()) huddle["when"] = a.Huddle.When;
  j["huddle"] = std::move(huddle);
  if (!a.Triggers.empty()) {
    Json triggers = Json::array();
    for (const Trigger& t : a.Triggers) triggers.push_back(ToJSON(t));
    j["triggers"] = std::move(triggers);
  }
  if (!a.Workflow.empty()) j["workflow"] = a.Workflow;
  Json approvals = Json::object();
  if (!a.Approvals.Before.empty()) approvals["before"] = a.Approvals.Before;
  j["approvals"] = std::move(approvals);
  Json gather = Json::object();
  if (!a.Gather.Mail.empty()) gather["mail"] = a.Gather.Mail;
  if (!a.Gather.Calendar.empty()) gather["calendar"] = a.Gather.Calendar;
  j["gather"] = std::move(gather);
  if (!a.Path.empty()) j["path"] = a.Path;
  return j;
}

}  // namespace ruvo::agents
