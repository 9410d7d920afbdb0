// Small synchronous D-Bus calls through GIO, for the commands that ask a desktop or system
// service (notifications, UPower, NetworkManager, BlueZ, logind, MPRIS, the settings portal).
// Every call has a time limit; a service that is absent is an error naming it, never a hang.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>
#include <string_view>

namespace ruvo::jux::bus {

// Owning handles for GLib objects.
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;
struct ObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
using Connection = std::unique_ptr<GDBusConnection, ObjectUnref>;

// The session or system bus; null with `*error` set ("no session bus: ...") when it cannot be
// reached.
Connection Open(GBusType type, std::string* error);

// Calls `method` of `iface` on `path` of `name`. `params` is consumed (floating reference) and
// may be null. The reply tuple, or null with `*error` set to the service's own message.
Variant Call(GDBusConnection* bus, const char* name, const char* path, const char* iface,
             const char* method, GVariant* params, int timeout_ms, std::string* error);

// One property through org.freedesktop.DBus.Properties.Get, unwrapped from its variant.
Variant Property(GDBusConnection* bus, const char* name, const char* path, const char* iface,
                 const char* property, int timeout_ms, std::string* error);

// Whether `name` has an owner on the bus right now.
bool HasOwner(GDBusConnection* bus, const char* name, int timeout_ms);

}  // namespace ruvo::jux::bus
