// open, launch and notify, through GIO: the default handler of a URL or file, the .desktop
// application of a name, and the desktop's notification service. Applications are started
// detached (a session of their own, standard streams on the null device) and not waited for.
#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/quote.h"
#include "base/text.h"
#include "jux/bus.h"
#include "jux/desktop/desktop.h"

namespace ruvo::jux::desktop {
namespace {

std::string TakeError(GError* err) {
  std::string msg = err != nullptr && err->message != nullptr ? err->message : "unknown error";
  if (err != nullptr) g_error_free(err);
  return msg;
}

extern "C" void DetachChild(gpointer) { setsid(); }

// Starts `app` with `uris` (may be empty) and returns at once; the error text on failure.
bool LaunchDetached(GAppInfo* app, const std::vector<std::string>& uris, std::string* error) {
  GList* list = nullptr;
  for (auto it = uris.rbegin(); it != uris.rend(); ++it) {
    list = g_list_prepend(list, const_cast<char*>(it->c_str()));
  }
  GError* err = nullptr;
  bool ok = false;
  if (G_IS_DESKTOP_APP_INFO(app)) {
    // The application must not hold jux's output pipes: whoever reads them waits for their end.
    int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ok = g_desktop_app_info_launch_uris_as_manager_with_fds(
             G_DESKTOP_APP_INFO(app), list, nullptr, G_SPAWN_SEARCH_PATH, DetachChild, nullptr,
             nullptr, nullptr, null_fd, null_fd, null_fd, &err) != FALSE;
    if (null_fd >= 0) ::close(null_fd);
  } else {
    ok = g_app_info_launch_uris(app, list, nullptr, &err) != FALSE;
  }
  g_list_free(list);
  if (!ok) *error = TakeError(err);
  return ok;
}

// Another program's text (a URL or path given, an application's name, an error) as one field
// of jux's line: bounded and escaped.
std::string Shown(std::string_view s) { return base::EscapeLine(s, 1024); }

// The browser a web address goes to when no application is registered for its scheme, chosen
// as the desktop's own xdg-open chooses one on a desktop it does not know: the programs of
// $BROWSER (colon-separated, "%s" standing for the address), else, on a display, the system's
// web browser and the usual graphical ones, the first that is installed. Null when there is
// none; the text-mode browsers xdg-open also tries need a terminal, which jux does not have.
// `*with_uri` says whether the address is still to be handed to it (not when "%s" took it).
GAppInfo* FallbackBrowser(const std::string& uri, bool* with_uri) {
  std::vector<std::string> candidates;
  const char* env = std::getenv("BROWSER");
  if (env != nullptr && *env != '\0') {
    for (const std::string& c : base::Split(env, ":")) {
      if (!c.empty()) candidates.push_back(c);
    }
  } else {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') return nullptr;
    candidates = {"x-www-browser", "firefox",   "iceweasel", "seamonkey",        "mozilla",
                  "epiphany",      "konqueror", "chromium",  "chromium-browser", "google-chrome"};
  }
  for (const std::string& c : candidates) {
    // An entry's first word is the program; "%s" in it stands for the address.
    std::string program = c.substr(0, c.find(' '));
    char* found = g_find_program_in_path(program.c_str());
    if (found == nullptr) continue;
    g_free(found);
    std::string line = c;
    *with_uri = true;
    if (size_t at = line.find("%s"); at != std::string::npos) {
      char* quoted = g_shell_quote(uri.c_str());
      // A "%" of the address would read as one of GIO's field codes: "%%" stands for it.
      std::string escaped;
      for (const char* q = quoted; *q != '\0'; ++q)
        escaped += *q == '%' ? "%%" : std::string(1, *q);
      g_free(quoted);
      line.replace(at, 2, escaped);
      *with_uri = false;
    }
    // GIO adds the field code that takes the address ("%u") to the command line.
    GAppInfo* app = g_app_info_create_from_commandline(line.c_str(), program.c_str(),
                                                       G_APP_INFO_CREATE_SUPPORTS_URIS, nullptr);
    if (app != nullptr) return app;
  }
  return nullptr;
}

int Open(const Args& args) {
  if (args.positional.size() != 1) return Usage("open takes one URL or path");
  const std::string& target = args.positional[0];
  char* scheme = g_uri_parse_scheme(target.c_str());
  std::string uri;
  bool with_uri = true;
  GAppInfo* app = nullptr;
  GError* err = nullptr;
  if (scheme != nullptr && base::ToLowerASCII(scheme) != "file") {
    uri = target;
    std::string lower = base::ToLowerASCII(scheme);
    app = g_app_info_get_default_for_uri_scheme(scheme);
    g_free(scheme);
    // A fresh machine registers no handler of web addresses: their browser is still there.
    if (app == nullptr && (lower == "http" || lower == "https")) {
      app = FallbackBrowser(uri, &with_uri);
    }
    if (app == nullptr) return Fail("open", "no application opens " + Shown(uri));
  } else {
    g_free(scheme);
    GFile* file = g_file_new_for_commandline_arg(target.c_str());
    char* u = g_file_get_uri(file);
    uri = u;
    g_free(u);
    app = g_file_query_default_handler(file, nullptr, &err);
    g_object_unref(file);
    if (app == nullptr) return Fail("open " + Shown(target), Shown(TakeError(err)));
  }
  std::string error;
  bool ok = LaunchDetached(
      app, with_uri ? std::vector<std::string>{uri} : std::vector<std::string>{}, &error);
  std::string name = g_app_info_get_name(app);
  g_object_unref(app);
  if (!ok) return Fail("open " + Shown(target), Shown(error));
  std::printf("opened %s with %s\n", Shown(target).c_str(), Shown(name).c_str());
  return 0;
}

// How well `app` answers to `name`: 3 for its name, 2 for its desktop id, 1 for its program,
// 0 for no match.
int MatchScore(GAppInfo* app, const std::string& name) {
  auto same = [&](const char* s) { return s != nullptr && base::ToLowerASCII(s) == name; };
  if (same(g_app_info_get_name(app)) || same(g_app_info_get_display_name(app))) return 3;
  if (const char* id = g_app_info_get_id(app)) {
    std::string stem(id);
    if (stem.ends_with(".desktop")) stem.resize(stem.size() - 8);
    if (base::ToLowerASCII(stem) == name) return 2;
    if (size_t dot = stem.rfind('.');
        dot != std::string::npos && base::ToLowerASCII(stem.substr(dot + 1)) == name) {
      return 2;
    }
  }
  if (const char* exe = g_app_info_get_executable(app)) {
    std::string e(exe);
    if (base::ToLowerASCII(e.substr(e.rfind('/') + 1)) == name) return 1;
  }
  return 0;
}

int Launch(const Args& args) {
  std::string wanted = args.Joined();
  if (wanted.empty()) return Usage("launch takes an application name");
  std::string key = base::ToLowerASCII(wanted);
  GList* all = g_app_info_get_all();
  GAppInfo* best = nullptr;
  int best_score = 0;
  for (GList* l = all; l != nullptr; l = l->next) {
    auto* app = G_APP_INFO(l->data);
    int score = MatchScore(app, key);
    if (score > best_score) {
      best = app;
      best_score = score;
    }
  }
  int status = 0;
  if (best == nullptr) {
    status = Fail("launch", "no application named " + Shown(wanted));
  } else {
    std::string error;
    if (!LaunchDetached(best, {}, &error)) {
      status = Fail("launch " + Shown(wanted), Shown(error));
    } else {
      // A .desktop entry's name and id are whatever the file that installed it says.
      const char* name = g_app_info_get_name(best);
      const char* id = g_app_info_get_id(best);
      std::printf("launched %s (%s)\n", Shown(name != nullptr ? name : "").c_str(),
                  Shown(id != nullptr ? id : "").c_str());
    }
  }
  g_list_free_full(all, g_object_unref);
  return status;
}

int Notify(const Args& args) {
  if (args.positional.size() < 2) return Usage("notify takes a title and a text");
  const std::string& title = args.positional[0];
  std::string body;
  for (size_t i = 1; i < args.positional.size(); ++i) {
    if (i > 1) body += ' ';
    body += args.positional[i];
  }
  std::string error;
  bus::Connection session = bus::Open(G_BUS_TYPE_SESSION, &error);
  if (!session) return Fail("notify", error);
  GError* err = nullptr;
  // Auto-start allowed: notification daemons are often started on their first message.
  GVariant* reply = g_dbus_connection_call_sync(
      session.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.Notifications", "Notify",
      g_variant_new("(susssasa{sv}i)", title.c_str(), 0u, "", title.c_str(), body.c_str(), nullptr,
                    nullptr, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &err);
  if (reply == nullptr) {
    if (err != nullptr && g_dbus_error_is_remote_error(err)) g_dbus_error_strip_remote_error(err);
    return Fail("notify", "no notification service: " + TakeError(err));
  }
  guint32 id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  std::printf("notified (%u)\n", id);
  return 0;
}

}  // namespace

int RunOpen(const Args& a) { return Open(a); }
int RunLaunch(const Args& a) { return Launch(a); }
int RunNotify(const Args& a) { return Notify(a); }

}  // namespace ruvo::jux::desktop
