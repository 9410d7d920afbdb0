#include "jux/bus.h"

namespace ruvo::jux::bus {
namespace {

std::string TakeMessage(GError* err) {
  if (err == nullptr) return "unknown error";
  // Remote errors carry "GDBus.Error:org.foo.Name: text"; the text is what a user can read.
  if (g_dbus_error_is_remote_error(err)) g_dbus_error_strip_remote_error(err);
  std::string msg = err->message != nullptr ? err->message : "unknown error";
  g_error_free(err);
  return msg;
}

}  // namespace

Connection Open(GBusType type, std::string* error) {
  GError* err = nullptr;
  GDBusConnection* c = g_bus_get_sync(type, nullptr, &err);
  if (c == nullptr) {
    *error = std::string(type == G_BUS_TYPE_SYSTEM ? "no system bus: " : "no session bus: ") +
             TakeMessage(err);
    return nullptr;
  }
  return Connection(c);
}

Variant Call(GDBusConnection* bus, const char* name, const char* path, const char* iface,
             const char* method, GVariant* params, int timeout_ms, std::string* error) {
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, name, path, iface, method, params, nullptr,
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms,
                                                nullptr, &err);
  if (reply == nullptr) {
    *error = TakeMessage(err);
    return nullptr;
  }
  return Variant(reply);
}

Variant Property(GDBusConnection* bus, const char* name, const char* path, const char* iface,
                 const char* property, int timeout_ms, std::string* error) {
  Variant reply = Call(bus, name, path, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", iface, property), timeout_ms, error);
  if (!reply) return nullptr;
  GVariant* boxed = nullptr;
  g_variant_get(reply.get(), "(v)", &boxed);
  return Variant(boxed);
}

bool HasOwner(GDBusConnection* bus, const char* name, int timeout_ms) {
  std::string ignored;
  Variant reply = Call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                       "NameHasOwner", g_variant_new("(s)", name), timeout_ms, &ignored);
  if (!reply) return false;
  gboolean has = FALSE;
  g_variant_get(reply.get(), "(b)", &has);
  return has != FALSE;
}

}  // namespace ruvo::jux::bus
