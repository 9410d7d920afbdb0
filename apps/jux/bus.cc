#include "jux/bus.h"

#include <algorithm>
#include <chrono>

#include "base/quote.h"
#include "jux/jux.h"

namespace ruvo::jux::bus {
namespace {

// The most characters of a service's error message that an answer carries.
constexpr size_t kMaxMessage = 512;

std::string TakeMessage(GError* err) {
  if (err == nullptr) return "unknown error";
  // Remote errors carry "GDBus.Error:org.foo.Name: text"; the text is what a user can read.
  if (g_dbus_error_is_remote_error(err)) g_dbus_error_strip_remote_error(err);
  // The service's own words: bounded and escaped, ready for a line of an answer.
  std::string msg =
      err->message != nullptr ? base::EscapeLine(err->message, kMaxMessage) : "unknown error";
  g_error_free(err);
  return msg;
}

// Drops a parameter tuple that is not sent (it may be floating).
void Drop(GVariant* params) {
  if (params != nullptr) g_variant_unref(g_variant_ref_sink(params));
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
  GVariant* reply =
      g_dbus_connection_call_sync(bus, name, path, iface, method, params, nullptr,
                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms, nullptr, &err);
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

int Budget(int want_ms, int reserve_ms) {
  using namespace std::chrono;
  steady_clock::time_point deadline = Deadline();
  if (deadline == steady_clock::time_point::max()) return want_ms;
  long long left = duration_cast<milliseconds>(deadline - steady_clock::now()).count() - reserve_ms;
  return static_cast<int>(std::clamp<long long>(left, 1, want_ms));
}

State Classify(const GError* err) {
  if (err == nullptr) return State::kAnswered;
  if (g_error_matches(err, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
      g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
      g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CLOSED) ||
      g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
      g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
      g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT) ||
      g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_DISCONNECTED)) {
    return State::kNoAnswer;
  }
  if (g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
    return State::kAbsent;
  }
  return State::kAnswered;
}

Service::Service(GBusType type, const char* name, std::string label)
    : type_(type), name_(name), label_(std::move(label)) {}

GDBusConnection* Service::connection() {
  if (!opened_) {
    opened_ = true;
    bus_ = Open(type_, &why_);
    if (!bus_) state_ = State::kNoBus;
  }
  return bus_.get();
}

bool Service::Present() {
  if (state_ == State::kAnswered) return true;
  if (Failed()) return false;
  GDBusConnection* c = connection();
  if (c == nullptr) return false;
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(
      c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name_.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
      Budget(kCallMs), nullptr, &err);
  if (r == nullptr) {
    // The bus itself did not answer: that is what the reading must say.
    state_ = State::kNoAnswer;
    why_ = std::string(type_ == G_BUS_TYPE_SYSTEM ? "the system bus" : "the session bus") +
           " does not answer (" + TakeMessage(err) + ")";
    return false;
  }
  gboolean has = FALSE;
  g_variant_get(r, "(b)", &has);
  g_variant_unref(r);
  state_ = has ? State::kAnswered : State::kAbsent;
  return has != FALSE;
}

Variant Service::Call(const char* path, const char* iface, const char* method, GVariant* params,
                      const char* reply_type, std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  GDBusConnection* c = Failed() ? nullptr : connection();
  if (c == nullptr) {
    Drop(params);
    *error = Why();
    return nullptr;
  }
  GError* err = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(c, name_.c_str(), path, iface, method, params,
                                  reply_type != nullptr ? G_VARIANT_TYPE(reply_type) : nullptr,
                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, Budget(kCallMs), nullptr, &err);
  if (reply != nullptr) {
    state_ = State::kAnswered;
    return Variant(reply);
  }
  state_ = Classify(err);
  if (state_ == State::kAnswered) {
    *error = TakeMessage(err);
  } else {
    g_error_free(err);
    *error = Why();
  }
  return nullptr;
}

Variant Service::Property(const char* path, const char* iface, const char* property,
                          std::string* error) {
  Variant reply = Call(path, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", iface, property), "(v)", error);
  if (!reply) return nullptr;
  GVariant* boxed = nullptr;
  g_variant_get(reply.get(), "(v)", &boxed);
  return Variant(boxed);
}

Variant Service::GetAll(const char* path, const char* iface, std::string* error) {
  Variant reply = Call(path, "org.freedesktop.DBus.Properties", "GetAll",
                       g_variant_new("(s)", iface), "(a{sv})", error);
  if (!reply) return nullptr;
  return Variant(g_variant_get_child_value(reply.get(), 0));
}

std::string Service::Why() const {
  switch (state_) {
    case State::kAbsent:
      return label_ + " is not running";
    case State::kNoAnswer:
      return !why_.empty() ? why_ : label_ + " does not answer";
    case State::kNoBus:
      return why_ + " (" + label_ + " cannot be asked)";
    default:
      return "";
  }
}

namespace {

struct Pending {
  Reply* reply;
  int* left;
};

void OnReply(GObject* source, GAsyncResult* res, gpointer data) {
  auto* p = static_cast<Pending*>(data);
  GError* err = nullptr;
  GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
  if (v != nullptr) {
    p->reply->value = Variant(v);
  } else {
    p->reply->state = Classify(err);
    p->reply->error = TakeMessage(err);
  }
  --*p->left;
  delete p;
}

}  // namespace

std::vector<Reply> CallAll(GDBusConnection* bus, std::span<Request> requests, int timeout_ms) {
  std::vector<Reply> replies(requests.size());
  if (requests.empty()) return replies;
  // The replies come to a main context of this call's own, run here until the last one (GDBus
  // ends each call at its timeout, so the loop ends too).
  GMainContext* ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  int left = static_cast<int>(requests.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    Request& r = requests[i];
    g_dbus_connection_call(bus, r.name.c_str(), r.path.c_str(), r.iface.c_str(), r.method.c_str(),
                           r.params,
                           r.reply_type != nullptr ? G_VARIANT_TYPE(r.reply_type) : nullptr,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms, nullptr, OnReply,
                           new Pending{&replies[i], &left});
    r.params = nullptr;
  }
  while (left > 0) g_main_context_iteration(ctx, TRUE);
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
  return replies;
}

}  // namespace ruvo::jux::bus
