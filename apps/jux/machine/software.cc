// What is installed and running: packages (dpkg, rpm or pacman, with flatpak and snap apps),
// systemd services over D-Bus, and font families through fontconfig.
#include "jux/machine/software.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "base/context.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "jux/machine/dl.h"
#include "jux/machine/machine.h"
#include "jux/machine/props.h"

namespace ruvo::jux::machine {

// Works stanza by stanza: field lines fill name, version and installed in whatever order they
// come, and a blank line ends the package. PkgList prints the result as it stands.
std::vector<std::string> DpkgInstalled(std::string_view status) {
  std::vector<std::string> out;
  std::string name, version;
  bool installed = false;
  // Emits the package gathered so far if it counts as installed, then clears all three values so
  // that nothing leaks into the next stanza. Calling it twice in a row adds nothing.
  auto flush = [&] {
    if (installed && !name.empty()) out.push_back(version.empty() ? name : name + " " + version);
    name.clear();
    version.clear();
    installed = false;
  };
  for (std::string_view line : base::SplitLines(status)) {
    if (base::TrimSpace(line).empty()) {
      flush();
      continue;
    }
    // Continuation lines start with a blank, so they match none of these prefixes. The blank in "
    // installed" matters: "install ok installed" passes, while "install ok half-installed" and
    // "deinstall ok config-files" do not.
    if (line.starts_with("Package:"))
      name = std::string(base::TrimSpace(line.substr(8)));
    else if (line.starts_with("Version:"))
      version = std::string(base::TrimSpace(line.substr(8)));
    else if (line.starts_with("Status:"))
      installed = base::TrimSpace(line.substr(7)).ends_with(" installed");
  }
  // The last stanza may end without a blank line after it, so it is flushed here.
  flush();
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

// Reads pacman's local database directly, one directory per package, without running pacman.
// Entries with no readable desc file are passed over.
std::vector<std::string> Pacman() {
  std::vector<std::string> out;
  std::string local = Under("/var/lib/pacman/local");
  for (const std::string& d : List(local)) {
    std::optional<std::string> desc = ReadSmall(local + "/" + d + "/desc", 1 << 20);
    if (!desc) continue;
    std::string name, version;
    std::vector<std::string_view> lines = base::SplitLines(*desc);
    // A desc file puts a label on one line and its value on the next, so the loop stops one line
    // early to keep lines[i + 1] in range.
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
      if (lines[i] == "%NAME%") name = std::string(lines[i + 1]);
      if (lines[i] == "%VERSION%") version = std::string(lines[i + 1]);
    }
    if (!name.empty()) out.push_back(name + " " + version);
  }
  return out;
}

// Asks the rpm program for the list, but only where an rpm database directory exists. Having the
// tool installed is not enough. nullopt lets PkgList go on to pacman, whereas an empty list would
// count as an rpm system.
std::optional<std::vector<std::string>> Rpm() {
  if (!base::Exists(Under("/var/lib/rpm")) && !base::Exists(Under("/usr/lib/sysimage/rpm")))
    return std::nullopt;
  base::Result<std::string> prog = base::LookPath("rpm");
  if (!prog) return std::nullopt;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(6));
  // The doubled backslash hands rpm a literal \n, which rpm itself turns into the line break
  // between packages.
  base::Command cmd{.path = *prog, .args = {"-qa", "--qf", "%{NAME} %{VERSION}-%{RELEASE}\\n"}};
  cmd.stderr_sink = base::Sink::Discard();
  base::RunResult r = base::Run(ctx, cmd);
  cancel();
  if (!r.ok()) return std::nullopt;
  std::vector<std::string> out;
  for (std::string_view l : base::SplitLines(r.stdout_data)) {
    if (!l.empty()) out.emplace_back(l);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

int PkgList(const Args&) {
  std::string out;
  // Apps first: they are what a user installed on purpose.
  std::set<std::string> flatpaks;
  // System-wide and per-user installs go into one set, so an app present in both is listed and
  // counted once.
  for (const std::string& dir : {Under("/var/lib/flatpak/app"), DataHome() + "/flatpak/app"}) {
    for (const std::string& app : List(dir)) flatpaks.insert(app);
  }
  if (!flatpaks.empty()) {
    out += fmt::format("flatpak apps ({}):\n", flatpaks.size());
    for (const std::string& a : flatpaks) out += "  " + Field(a) + "\n";
  }
  std::vector<std::string> snaps;
  for (const std::string& s : List(Under("/snap"))) {
    // Only entries with a `current` inside count as snaps, which leaves out helper directories
    // such as /snap/bin.
    if (base::Exists(Under("/snap") + "/" + s + "/current")) snaps.push_back(s);
  }
  if (!snaps.empty()) {
    out += fmt::format("snaps ({}):\n", snaps.size());
    for (const std::string& s : snaps) out += "  " + Field(s) + "\n";
  }
  std::string system_kind;
  std::vector<std::string> pkgs;
  // The first database found wins, in the order dpkg, rpm, pacman, so the output has at most one
  // system package section.
  if (std::optional<std::string> st = ReadSmall(Under("/var/lib/dpkg/status"), 128 << 20)) {
    system_kind = "dpkg";
    pkgs = DpkgInstalled(*st);
  } else if (std::optional<std::vector<std::string>> rpm = Rpm()) {
    system_kind = "rpm";
    pkgs = std::move(*rpm);
  } else if (base::Exists(Under("/var/lib/pacman/local"))) {
    system_kind = "pacman";
    pkgs = Pacman();
  }
  // Tests the kind and not the list: a database that yields no packages is still reported, with a
  // count of 0.
  if (!system_kind.empty()) {
    out += fmt::format("{} packages ({}):\n", system_kind, pkgs.size());
    for (const std::string& p : pkgs) out += "  " + Field(p) + "\n";
  }
  if (out.empty())
    return Fail("pkg list", "no package database found (dpkg, rpm, pacman, flatpak, snap)");
  std::fputs(out.c_str(), stdout);
  return 0;
}

// --- services ---

namespace {

// The loaded service units of one systemd manager; nullopt when it cannot be read (`systemd`
// says whether it is absent or does not answer).
std::optional<std::vector<std::string>> Services(bus::Service& systemd) {
  if (!systemd.Present()) return std::nullopt;
  bus::Variant r = systemd.Call("/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
                                "ListUnits", nullptr, "(a(ssssssouso))");
  if (!r) return std::nullopt;
  std::vector<std::string> rows;
  GVariantIter* it = nullptr;
  // This allocates the iterator, which has to be freed after the loop.
  g_variant_get(r.get(), "(a(ssssssouso))", &it);
  const gchar *name, *desc, *load, *active, *sub, *following, *path, *job_type, *job_path;
  guint32 job = 0;
  // The & formats borrow the strings from r, so skipping a unit with continue leaks nothing, but r
  // has to outlive the loop. Units whose load state is something else, such as "not-found" or
  // "masked", are dropped.
  while (g_variant_iter_next(it, "(&s&s&s&s&s&s&ou&s&o)", &name, &desc, &load, &active, &sub,
                             &following, &path, &job, &job_type, &job_path)) {
    if (!std::string_view(name).ends_with(".service") || std::string_view(load) != "loaded")
      continue;
    rows.push_back(
        fmt::format("{}: {} ({}) - {}", Field(name), Field(active), Field(sub), Field(desc)));
  }
  g_variant_iter_free(it);
  std::sort(rows.begin(), rows.end());
  return rows;
}

}  // namespace

// The user's manager and the system's have the same bus name and differ only in the bus. One
// readable manager is enough for success. When neither can be read, a manager that gave no answer
// is reported before the general message.
int ServiceList(const Args&) {
  bus::Service user_manager(G_BUS_TYPE_SESSION, "org.freedesktop.systemd1", "systemd");
  bus::Service system_manager(G_BUS_TYPE_SYSTEM, "org.freedesktop.systemd1", "systemd");
  std::optional<std::vector<std::string>> user = Services(user_manager);
  std::optional<std::vector<std::string>> sys = Services(system_manager);
  if (!user && !sys) {
    if (user_manager.NoAnswer()) return Fail("service list", user_manager.Why());
    if (system_manager.NoAnswer()) return Fail("service list", system_manager.Why());
    return Fail("service list", "no systemd manager answers on this machine");
  }
  // The tuples hold pointers, so the row lists are not copied and an unreadable manager can still
  // be asked why.
  for (auto [label, rows, manager] : {std::tuple{"user services", &user, &user_manager},
                                      std::tuple{"system services", &sys, &system_manager}}) {
    if (!*rows) {
      // A manager that is there but silent is said; one that is absent is simply not listed.
      if (manager->NoAnswer()) std::printf("%s: %s\n", label, manager->Why().c_str());
      continue;
    }
    std::printf("%s (%zu):\n", label, (*rows)->size());
    for (const std::string& r : **rows) std::printf("  %s\n", r.c_str());
  }
  return 0;
}

// --- fonts ---

int FontList(const Args&) {
  const FontconfigLib& fc = Fontconfig();
  if (!fc.error.empty()) return Fail("font list", "fontconfig cannot be loaded (" + fc.error + ")");
  // The configuration, pattern, object set and font set made from here on are all released by hand
  // below, so an early return in between would leak them.
  FcConfig* config = fc.FcInitLoadConfigAndFonts();
  if (config == nullptr) return Fail("font list", "fontconfig could not load its configuration");
  // An empty pattern matches every font, and the object set limits the answer to the family
  // property.
  FcPattern* pat = fc.FcPatternCreate();
  FcObjectSet* os = fc.FcObjectSetCreate();
  fc.FcObjectSetAdd(os, FC_FAMILY);
  FcFontSet* fs = fc.FcFontList(config, pat, os);
  std::set<std::string> families;
  for (int i = 0; fs != nullptr && i < fs->nfont; ++i) {
    FcChar8* fam = nullptr;
    // The first value is the family's own name; later ones are its translations.
    if (fc.FcPatternGetString(fs->fonts[i], FC_FAMILY, 0, &fam) == FcResultMatch &&
        fam != nullptr) {
      // The string belongs to the font set, so it is copied before that is destroyed. The set also
      // sorts the names and merges repeated ones.
      families.insert(reinterpret_cast<const char*>(fam));
    }
  }
  if (fs != nullptr) fc.FcFontSetDestroy(fs);
  fc.FcObjectSetDestroy(os);
  fc.FcPatternDestroy(pat);
  fc.FcConfigDestroy(config);
  if (families.empty()) return Fail("font list", "no fonts are installed");
  std::printf("%zu font families:\n", families.size());
  for (const std::string& f : families) std::printf("%s\n", Field(f).c_str());
  return 0;
}

}  // namespace ruvo::jux::machine
