#include "RuvoMac/App.h"

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/sync.h"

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
  // The files the service reads its shortcut from, in its order: the settings, then the two
  // files older versions of the panel apps kept. Their key is matched without regard to case,
  // as the service matches it.
  struct Source {
    const char* name;
    const char* key;
    const char* type;
  };
  static constexpr Source kSources[] = {{"config.json", "hotkey", "config.Config"},
                                        {"winui.json", "Hotkey", "struct { Hotkey string }"},
                                        {"macui.json", "Hotkey", "struct { Hotkey string }"}};
  const std::string home = client::RuvoClient::ruvoHome(environment);
  for (const Source& source : kSources) {
    // Bounded, and only a regular file: a FIFO or a device in the data home is passed over.
    auto content = base::ReadRegularFile(home + "/" + source.name, kMaxSettingsFile);
    if (!content) continue;
    auto parsed = base::json::Parse(*content);
    if (!parsed || !parsed->is_object()) continue;
    base::json::Fields fields(*parsed, source.type);
    std::string spec;
    if (fields.Get(source.key, &spec) != base::json::Fields::kSet) continue;
    // A shortcut the panel cannot use (written by hand or by an older version) is passed over.
    if (!spec.empty() && HotKey::parse(spec)) return spec;
  }
  return "ctrl+shift+space";
}

Ending::Ending(Options options) : options_(std::move(options)) {
  auto thread = base::StartThread([this] {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return requested_; });
    }
    end();
  });
  // Without a thread of its own the end runs on the thread that asks for it.
  if (thread) {
    thread_ = std::move(*thread);
    threaded_ = true;
  } else {
    base::Logf("ruvo: {}", thread.error().message());
  }
}

Ending::~Ending() {
  finish();
}

void Ending::request(std::string reason, bool displayGone) {
  {
    std::lock_guard lock(mu_);
    if (requested_) return;
    requested_ = true;
    displayGone_ = displayGone;
    reason_ = std::move(reason);
  }
  cv_.notify_all();
  if (!threaded_) end();
}

void Ending::end() {
  const auto asked = std::chrono::steady_clock::now();
  bool displayGone;
  {
    std::lock_guard lock(mu_);
    displayGone = displayGone_;
    if (!reason_.empty()) base::Logf("panel stops: {}", reason_);
  }
  // Harmless when the main thread is held up or has returned already: the task never runs.
  options_.main.async(options_.quitLoop);
  options_.stopService();
  std::unique_lock lock(mu_);
  stopped_ = true;
  cv_.notify_all();
  // The windows of a display that is gone cannot be closed, and a main thread that does not
  // come back within the grace is waiting on a display that no longer answers: either way there
  // is nothing left to wait for.
  if (displayGone ||
      !cv_.wait_until(lock, asked + std::chrono::duration<double>(options_.uiGrace),
                      [&] { return uiDone_; })) {
    options_.exitNow(0);
  }
}

void Ending::finish() {
  {
    std::lock_guard lock(mu_);
    uiDone_ = true;
  }
  cv_.notify_all();
  request("");
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return stopped_; });
  lock.unlock();
  if (thread_.joinable()) thread_.join();
}

// The panel's side of the shortcut for the settings API, which calls it on its own threads: each
// call runs on the main queue and is waited for, until the delegate goes (close), when the calls
// still waiting give up.
class AppDelegate::Registrar : public settings::HotkeyRegistrar,
                               public std::enable_shared_from_this<Registrar> {
 public:
  Registrar(AppDelegate& app, platform::MainQueue& main, std::weak_ptr<bool> life)
      : app_(app), main_(main), life_(std::move(life)) {}

  base::Result<void> Switch(const std::string& spec) override {
    return onMain<base::Result<void>>([this, spec] { return app_.switchHotkey(spec); },
                                      base::Failf("the panel is closing"));
  }
  InUse Current(const std::string& stored) override {
    return onMain<InUse>([this, stored] { return app_.hotkeyInUse(stored); }, InUse{});
  }
  // Main thread, as the delegate goes: the calls still waiting return at once.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  template <typename T>
  T onMain(std::function<T()> fn, T closed) {
    auto result = std::make_shared<std::optional<T>>();
    auto self = shared_from_this();
    main_.async([self, fn, result] {
      // The delegate is there as long as its life is: both go on the main thread.
      if (!self->life_.lock()) return;
      T value = fn();
      std::lock_guard lock(self->mu_);
      *result = std::move(value);
      self->cv_.notify_all();
    });
    // A main thread held up (by a display that stopped answering) gives the caller the closed
    // answer after a while instead of holding the settings request, and the service's stop, for
    // good.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kMainWait, [&] { return result->has_value() || closed_; });
    return result->has_value() ? std::move(**result) : closed;
  }

  static constexpr std::chrono::seconds kMainWait{10};

  AppDelegate& app_;
  platform::MainQueue& main_;
  std::weak_ptr<bool> life_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

AppDelegate::~AppDelegate() {
  if (registrar_) {
    if (settings::CurrentHotkeyRegistrar() == registrar_) settings::SetHotkeyRegistrar(nullptr);
    registrar_->close();
  }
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
  hotkey = makeHotkey(spec);
  if (hotkey) {
    hotkeySpec_ = spec;
  } else {
    refusedSpec_ = spec;
    // Shown after the shortcut's own name on the settings page: the words say only why.
    refusedWhy_ = settings::ParseHotkey(spec) ? "it " + platform_.hotkeys.refusal + "."
                                              : settings::HotkeyFault(spec);
    platform_.writeError("ruvo: cannot register hotkey " + spec + "\n");
  }

  // Ignored first, so that a signal never ends the app, even one whose source cannot watch it.
  platform::ignoreSignal(SIGUSR1);
  sigSource = std::make_unique<platform::SignalSource>(SIGUSR1, platform_.main, [this, life] {
    if (life.lock()) toggle(platform_.main.now());
  });
  platform::ignoreSignal(SIGUSR2);
  peekSource = std::make_unique<platform::SignalSource>(SIGUSR2, platform_.main, [this, life] {
    if (life.lock()) peek();
  });
  for (const auto* source : {sigSource.get(), peekSource.get()}) {
    if (source->error()) platform_.writeError("ruvo: " + source->error()->message() + "\n");
  }

  for (const std::string& a : platform_.arguments) {
    if (a == "--show") {
      controller->show(platform_.main.now());
      break;
    }
  }

  platform_.urls.setHandler([this, life](const std::optional<std::string>& url) {
    if (life.lock()) openURL(url);
  });

  registrar_ = std::make_shared<Registrar>(*this, platform_.main, life_);
  settings::SetHotkeyRegistrar(registrar_);
}

std::unique_ptr<HotKey> AppDelegate::makeHotkey(const std::string& spec) {
  std::weak_ptr<bool> life = life_;
  return HotKey::make(
      spec,
      [this, life](double t) {
        if (life.lock()) toggle(t);
      },
      platform_.hotkeys);
}

bool AppDelegate::hotkeyFromEnvironment() const {
  auto it = platform_.environment.find("RUVO_HOTKEY");
  return it != platform_.environment.end() && !it->second.empty();
}

base::Result<void> AppDelegate::switchHotkey(const std::string& spec) {
  // The variable's shortcut wins over the settings file's for as long as the app runs, as it
  // does at start: the setting is saved for a start without the variable, and the shortcut in
  // use stays (the status then says why the saved one is not in use).
  if (hotkeyFromEnvironment()) return {};
  if (spec.empty()) {
    hotkey.reset();
    hotkeySpec_.clear();
    return {};
  }
  auto wanted = settings::ParseHotkey(spec);
  if (!wanted) return base::Fail(wanted.error());
  // The combination the panel already holds, written another way: nothing to grab.
  if (auto held = HotKey::parse(hotkeySpec_);
      hotkey && held && held->keyCode == wanted->keyCode && held->mods == wanted->mods) {
    hotkeySpec_ = spec;
    return {};
  }
  auto next = makeHotkey(spec);
  if (!next) return base::Failf("{} {}", spec, platform_.hotkeys.refusal);
  hotkey = std::move(next);  // the old combination is let go only now
  hotkeySpec_ = spec;
  return {};
}

settings::HotkeyRegistrar::InUse AppDelegate::hotkeyInUse(const std::string& stored) const {
  settings::HotkeyRegistrar::InUse in{hotkey ? hotkeySpec_ : std::string(), ""};
  const auto held = hotkey ? HotKey::parse(hotkeySpec_) : std::nullopt;
  const auto want = settings::ParseHotkey(stored);
  if (stored.empty() || (held && want && held->keyCode == want->keyCode &&
                         held->mods == want->mods)) {
    return in;
  }
  // The shortcut refused at start, however the file writes it ("Ctrl+Shift+Space" for the
  // default "ctrl+shift+space").
  const auto refused = settings::ParseHotkey(refusedSpec_);
  const bool wasRefused = !refusedSpec_.empty() && want && refused &&
                          want->keyCode == refused->keyCode && want->mods == refused->mods;
  // Each note follows "“<stored>” in your settings is not in use: " on the settings page.
  if (hotkeyFromEnvironment()) {
    in.note = "RUVO_HOTKEY is set when Ruvo starts, and wins over this setting.";
  } else if (!want) {
    in.note = settings::HotkeyFault(stored);
  } else if (wasRefused) {
    in.note = refusedWhy_;
  } else {
    in.note = "it was changed after Ruvo started, and takes effect when Ruvo starts again.";
  }
  return in;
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
