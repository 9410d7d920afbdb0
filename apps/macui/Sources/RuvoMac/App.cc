#include "RuvoMac/App.h"

#include <signal.h>

#include <nlohmann/json.hpp>
#include <set>

#include "base/files.h"

namespace ruvo::mac {
namespace {

// The largest settings file read for the shortcut; a real one holds a few hundred bytes.
constexpr size_t kMaxSettingsFile = size_t{1} << 20;

}  // namespace

bool isCommandLine(const std::vector<std::string>& arguments) {
  static const std::set<std::string> cliVerbs = {"ctx",    "ask",     "serve",
                                                 "daemon", "version", "--version"};
  if (arguments.empty()) return false;
  const std::string& path = arguments[0];
  const auto slash = path.rfind('/');
  const std::string invokedAs = slash == std::string::npos ? path : path.substr(slash + 1);
  if (invokedAs == "ruvo") return true;
  return arguments.size() >= 2 && cliVerbs.contains(arguments[1]);
}

std::string configuredHotkey(const std::map<std::string, std::string>& environment) {
  if (auto it = environment.find("RUVO_HOTKEY"); it != environment.end() && !it->second.empty()) {
    return it->second;
  }
  const std::string home = client::RuvoClient::ruvoHome(environment);
  for (const char* name : {"config.json", "macui.json"}) {
    // Bounded, and only a regular file: a FIFO or a device in the data home is passed over.
    auto content = base::ReadRegularFile(home + "/" + name, kMaxSettingsFile);
    if (!content) continue;
    auto parsed = nlohmann::json::parse(*content, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) continue;
    auto hk = parsed.find("hotkey");
    if (hk == parsed.end() || !hk->is_string()) continue;
    const std::string spec = hk->get<std::string>();
    if (!spec.empty() && HotKey::parse(spec)) return spec;
  }
  return "ctrl+shift+space";
}

AppDelegate::~AppDelegate() {
  life_.reset();
  hotkey.reset();
  sigSource.reset();
  peekSource.reset();
  if (platform_.urls.hasHandler()) platform_.urls.setHandler(nullptr);
}

void AppDelegate::applicationDidFinishLaunching() {
  controller = std::make_unique<PanelController>(
      client::RuvoClient::fromEnvironment(platform_.environment), platform_);

  const std::string spec = configuredHotkey(platform_.environment);
  std::weak_ptr<bool> life = life_;
  hotkey = HotKey::make(
      spec,
      [this, life](double t) {
        if (life.lock()) toggle(t);
      },
      platform_.hotkeys);
  if (!hotkey) platform_.writeError("ruvo: cannot register hotkey " + spec + "\n");

  platform::ignoreSignal(SIGUSR1);
  sigSource = std::make_unique<platform::SignalSource>(SIGUSR1, platform_.main, [this, life] {
    if (life.lock()) toggle(platform_.main.now());
  });
  platform::ignoreSignal(SIGUSR2);
  peekSource = std::make_unique<platform::SignalSource>(SIGUSR2, platform_.main, [this, life] {
    if (life.lock()) peek();
  });

  for (const std::string& a : platform_.arguments) {
    if (a == "--show") {
      controller->show(platform_.main.now());
      break;
    }
  }

  platform_.urls.setHandler([this, life](const std::optional<std::string>& url) {
    if (life.lock()) openURL(url);
  });
}

void AppDelegate::toggle(double eventTime) {
  if (controller->panel->visible) {
    controller->panel->orderOut();
  } else {
    controller->show(eventTime);
  }
}

void AppDelegate::peek() {
  if (controller->panel->visible) {
    controller->panel->orderOut();
    return;
  }
  controller->position();
  controller->panel->orderFrontRegardless();
  controller->refreshContext();
}

void AppDelegate::openURL(const std::optional<std::string>& text) {
  if (!text) return;
  auto url = platform::URLComponents::parse(*text);
  if (!url || url->scheme != "ruvo") return;
  if (!url->host || *url->host != "ask") {
    controller->show(platform_.main.now());
    return;
  }
  if (!url->query) return;
  for (const auto& item : *url->query) {
    if (item.name != "q") continue;
    if (!item.value) return;
    std::string_view v = *item.value;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    if (v.empty()) return;
    controller->typeAndAsk(std::string(v), 0.045);
    return;
  }
}

}  // namespace ruvo::mac
