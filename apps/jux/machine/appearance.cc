// Desktop preferences: dark mode (the freedesktop colour-scheme preference, read through the
// settings portal and written through the desktop's own setting) and do-not-disturb.
#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include "jux/machine/machine.h"
#include "jux/machine/props.h"

namespace ruvo::jux::machine {
namespace {

constexpr const char* kInterface = "org.gnome.desktop.interface";

// The GSettings of `schema` when it is installed and kept somewhere real; null otherwise
// (g_settings_new would abort on a missing schema, and GLib's in-memory stand-in, used when no
// settings store is found, would only answer its defaults and forget every write).
GSettings* Settings(const char* schema, const char* key) {
  GSettingsBackend* backend = g_settings_backend_get_default();
  bool memory = std::string_view(G_OBJECT_TYPE_NAME(backend)) == "GMemorySettingsBackend";
  g_object_unref(backend);
  if (memory) return nullptr;
  GSettingsSchemaSource* src = g_settings_schema_source_get_default();
  if (src == nullptr) return nullptr;
  GSettingsSchema* s = g_settings_schema_source_lookup(src, schema, TRUE);
  if (s == nullptr) return nullptr;
  bool has = g_settings_schema_has_key(s, key);
  g_settings_schema_unref(s);
  return has ? g_settings_new(schema) : nullptr;
}

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";

// Whether the portal's colour-scheme preference is dark; nullopt when no portal answers it
// (`portal` says whether it is absent or does not answer).
std::optional<bool> PortalDark(bus::Service& portal) {
  if (!portal.Present()) return std::nullopt;
  constexpr const char* kPath = "/org/freedesktop/portal/desktop";
  constexpr const char* kSettings = "org.freedesktop.portal.Settings";
  bus::Variant r =
      portal.Call(kPath, kSettings, "ReadOne",
                  g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), "(v)");
  if (!r && !portal.Failed()) {
    // Older portals only have Read, which wraps the value once more.
    r = portal.Call(kPath, kSettings, "Read",
                    g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), "(v)");
  }
  if (!r) return std::nullopt;
  bus::Variant value(g_variant_get_child_value(r.get(), 0));
  while (value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_VARIANT)) {
    value = bus::Variant(g_variant_get_variant(value.get()));
  }
  if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT32)) return std::nullopt;
  // 0 no preference, 1 prefer dark, 2 prefer light.
  return g_variant_get_uint32(value.get()) == 1;
}

std::optional<bool> SettingDark() {
  GSettings* s = Settings(kInterface, "color-scheme");
  if (s == nullptr) return std::nullopt;
  gchar* v = g_settings_get_string(s, "color-scheme");
  bool dark = std::string_view(v) == "prefer-dark";
  g_free(v);
  g_object_unref(s);
  return dark;
}

}  // namespace

int AppearanceDark(const Args& args) {
  if (args.positional.size() > 1) return Usage("appearance dark takes on, off or toggle");
  bus::Service portal(G_BUS_TYPE_SESSION, kPortal, "the settings portal");
  std::optional<bool> now = PortalDark(portal);
  if (!now) now = SettingDark();
  if (args.positional.empty()) {
    if (!now && portal.NoAnswer()) return Fail("appearance dark", portal.Why());
    if (!now) return Fail("appearance dark", "this desktop publishes no colour-scheme preference");
    std::printf("dark mode: %s\n", *now ? "on" : "off");
    // What applications follow is the portal's word; the desktop's setting stood in for it.
    if (portal.NoAnswer()) {
      std::printf("(%s; read from the desktop's setting instead)\n", portal.Why().c_str());
    }
    return 0;
  }
  std::optional<bool> want = Switch(args.positional[0], now.value_or(false));
  if (!want) return Usage("appearance dark takes on, off or toggle");
  GSettings* s = Settings(kInterface, "color-scheme");
  if (s == nullptr)
    return Fail("appearance dark", "this desktop has no colour-scheme setting jux can change");
  bool ok = g_settings_set_string(s, "color-scheme", *want ? "prefer-dark" : "default");
  // The write goes out through the settings backend (dconf) before the process ends.
  g_settings_sync();
  g_object_unref(s);
  if (!ok) return Fail("appearance dark", "the desktop did not accept the setting");
  std::printf("dark mode: %s\n", *want ? "on" : "off");
  return 0;
}

int FocusStatus(const Args&) {
  GSettings* s = Settings("org.gnome.desktop.notifications", "show-banners");
  if (s == nullptr)
    return Fail("focus status", "this desktop has no do-not-disturb setting jux can read");
  bool banners = g_settings_get_boolean(s, "show-banners");
  g_object_unref(s);
  std::printf("do not disturb: %s\n", banners ? "off" : "on");
  return 0;
}

}  // namespace ruvo::jux::machine
