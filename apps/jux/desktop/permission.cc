// permission check and permission request. A Linux desktop asks no permission of its own; what
// stands for the two the service asks about is whether jux can do the reading:
//   accessibility          the AT-SPI accessibility bus runs and answers: GTK applications
//                          expose their text on it whenever it does;
//   toolkit accessibility  the desktop's switch that other toolkits (Qt, Chromium and Electron)
//                          wait for before they expose theirs: "granted" when it is on, "off"
//                          when it is off (permission request accessibility turns it on);
//   screen capture         an X11 display, where every client may read the screen.
// The check prints one "name state" row for each.
#include <gio/gio.h>

#include <cstdio>
#include <string>

#include "jux/bus.h"
#include "jux/desktop/desktop.h"
#include "jux/desktop/x11.h"

namespace ruvo::jux::desktop {
namespace {

constexpr char kA11yBus[] = "org.a11y.Bus";
constexpr char kA11yPath[] = "/org/a11y/bus";
constexpr char kA11yStatus[] = "org.a11y.Status";
constexpr char kInterfaceSchema[] = "org.gnome.desktop.interface";
constexpr char kToolkitKey[] = "toolkit-accessibility";

// The desktop's setting for toolkit accessibility, when the schema is installed.
GSettings* InterfaceSettings() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return nullptr;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, kInterfaceSchema, TRUE);
  if (schema == nullptr) return nullptr;
  bool has_key = g_settings_schema_has_key(schema, kToolkitKey) != FALSE;
  g_settings_schema_unref(schema);
  return has_key ? g_settings_new(kInterfaceSchema) : nullptr;
}

// Whether toolkit accessibility is on: the bus launcher's IsEnabled, else the setting.
bool ToolkitAccessibilityOn(GDBusConnection* session) {
  if (session != nullptr) {
    std::string err;
    bus::Variant v =
        bus::Property(session, kA11yBus, kA11yPath, kA11yStatus, "IsEnabled", 1500, &err);
    if (v && g_variant_is_of_type(v.get(), G_VARIANT_TYPE_BOOLEAN)) {
      return g_variant_get_boolean(v.get()) != FALSE;
    }
  }
  GSettings* settings = InterfaceSettings();
  if (settings == nullptr) return false;
  bool on = g_settings_get_boolean(settings, kToolkitKey) != FALSE;
  g_object_unref(settings);
  return on;
}

bool ScreenReadable() {
  std::string err;
  return x11::Display::Open(&err) != nullptr;
}

// Whether the accessibility bus answers: its launcher gives its address, and a connection to
// it gets an answer from the bus itself.
bool AccessibilityBusAnswers(GDBusConnection* session) {
  std::string err;
  bus::Variant reply =
      bus::Call(session, kA11yBus, kA11yPath, kA11yBus, "GetAddress", nullptr, 2000, &err);
  if (!reply || !g_variant_is_of_type(reply.get(), G_VARIANT_TYPE("(s)"))) return false;
  const char* address = nullptr;
  g_variant_get(reply.get(), "(&s)", &address);
  GError* gerr = nullptr;
  GDBusConnection* a11y = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &gerr);
  if (a11y == nullptr) {
    g_error_free(gerr);
    return false;
  }
  bus::Variant id = bus::Call(a11y, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus", "GetId", nullptr, 2000, &err);
  g_object_unref(a11y);
  return id != nullptr;
}

int PermissionCheck(const Args&) {
  std::string err;
  bus::Connection session = bus::Open(G_BUS_TYPE_SESSION, &err);
  bool bus_answers = session && bus::HasOwner(session.get(), kA11yBus, 1500) &&
                     AccessibilityBusAnswers(session.get());
  std::printf("accessibility %s\n", bus_answers ? "granted" : "unavailable");
  std::printf("toolkit accessibility %s\n",
              ToolkitAccessibilityOn(session ? session.get() : nullptr) ? "granted" : "off");
  std::printf("screen capture %s\n", ScreenReadable() ? "granted" : "denied");
  return 0;
}

// Turns toolkit accessibility on: through the bus launcher, which keeps the desktop's setting,
// else through the setting itself. The line to print on failure otherwise.
bool TurnAccessibilityOn(std::string* why) {
  std::string err;
  bus::Connection session = bus::Open(G_BUS_TYPE_SESSION, &err);
  if (!session) {
    *why = err;
    return false;
  }
  if (bus::HasOwner(session.get(), kA11yBus, 1500)) {
    bus::Variant reply = bus::Call(
        session.get(), kA11yBus, kA11yPath, "org.freedesktop.DBus.Properties", "Set",
        g_variant_new("(ssv)", kA11yStatus, "IsEnabled", g_variant_new_boolean(TRUE)), 3000, &err);
    if (reply) return true;
  }
  if (GSettings* settings = InterfaceSettings()) {
    bool ok = g_settings_set_boolean(settings, kToolkitKey, TRUE) != FALSE;
    g_settings_sync();
    g_object_unref(settings);
    if (ok && bus::HasOwner(session.get(), kA11yBus, 1500)) return true;
  }
  *why = "the accessibility bus is not running (install at-spi2-core and log in again)";
  return false;
}

int PermissionRequest(const Args& args) {
  std::string which = args.Joined();
  if (!which.empty() && which != "screen" && which != "accessibility") {
    return Usage("permission request takes screen or accessibility");
  }
  int status = 0;
  if (which.empty() || which == "accessibility") {
    std::string why;
    if (TurnAccessibilityOn(&why)) {
      std::printf("accessibility: on (applications started from now on expose their text)\n");
    } else {
      std::printf("accessibility: cannot turn it on here: %s; or run: gsettings set %s %s true\n",
                  why.c_str(), kInterfaceSchema, kToolkitKey);
      status = 1;
    }
  }
  if (which.empty() || which == "screen") {
    if (ScreenReadable()) {
      std::printf("screen capture: granted (an X11 display needs no permission)\n");
    } else {
      std::printf("screen capture: no X display; log in to an X11 session (or Xwayland)\n");
      status = 1;
    }
  }
  return status;
}

}  // namespace

int RunPermissionCheck(const Args& a) { return PermissionCheck(a); }
int RunPermissionRequest(const Args& a) { return PermissionRequest(a); }

}  // namespace ruvo::jux::desktop
