// Small synchronous D-Bus calls through GIO, for the commands that ask a desktop or system
// service (notifications, UPower, NetworkManager, BlueZ, logind, MPRIS, the settings portal).
// Every call has a time limit; a service that is absent is an error naming it, never a hang.
//
// Readings ask through Service, which keeps apart the two ways a service can fail to give an
// answer: it is absent (its name has no owner on the bus) or it does not answer (a call ran
// out of time). Only the first is a fact about the machine; the second is said as such.
//
// Every error text these calls give holds a service's message bounded and escaped
// (base::EscapeLine): it can go into a line of an answer as it is.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// The time limit of one call of a reading, before the command's deadline cuts it.
inline constexpr int kCallMs = 2000;
// What a reading keeps of its command's time for after its calls: a fallback and the answer.
inline constexpr int kReserveMs = 500;

// `want_ms`, cut so that `reserve_ms` of the running command's time remain after it (see
// jux::Deadline); at least 1 ms, so a call made too late fails at once as not answering.
int Budget(int want_ms, int reserve_ms = kReserveMs);

// How asking a service ended.
enum class State {
  kUnasked,   // nothing asked yet
  kAnswered,  // it is there and answered (perhaps with an error of its own)
  kAbsent,    // its name has no owner
  kNoAnswer,  // a call ran out of time, or the bus lost the service while it was asked
  kNoBus,     // the bus itself cannot be reached (no bus runs: like absence)
};

// What the failure `err` of a call says of the service: kAbsent (ServiceUnknown,
// NameHasNoOwner), kNoAnswer (timed out, NoReply) or kAnswered (the service answered with an
// error of its own: no such method, object or property, refused...).
State Classify(const GError* err);

// One well-known service on one bus, asked by a reading within its command's time. A call that
// runs out of time marks the service as not answering, and later calls then fail at once
// without asking again, so the command keeps the rest of its time for a fallback. Not safe
// across threads; one per reading.
class Service {
 public:
  // `label`: the name a user knows it by ("UPower", "NetworkManager"), written as it is into
  // Why(): escape one that comes from another program (a media player's identity).
  Service(GBusType type, const char* name, std::string label);

  // Whether the service can be asked: the bus is open and the name has an owner. Asks the bus
  // once; false with state() kAbsent, kNoBus, or kNoAnswer when the bus itself did not answer.
  bool Present();

  // Calls `method` of `iface` on `path` (`params` consumed, may be null) within Budget(kCallMs).
  // The reply tuple, of `reply_type` when that is given ("(ao)"), or null with `*error` (when
  // given) set: Why() when the service is absent or not answering, else the service's own
  // message (a reply of another type is such an error).
  Variant Call(const char* path, const char* iface, const char* method, GVariant* params,
               const char* reply_type, std::string* error = nullptr);
  // One property, unwrapped from its variant.
  Variant Property(const char* path, const char* iface, const char* property,
                   std::string* error = nullptr);
  // Every property of `iface` on `path`: the a{sv} of Properties.GetAll.
  Variant GetAll(const char* path, const char* iface, std::string* error = nullptr);

  State state() const { return state_; }
  // Whether it was found absent, beyond reach, or not answering: nothing more is asked of it,
  // and what it said before cannot be taken as whole.
  bool Failed() const {
    return state_ == State::kAbsent || state_ == State::kNoAnswer || state_ == State::kNoBus;
  }
  // Whether it is there but did not answer (or the bus did not): unlike absence, this says
  // nothing about the machine, and a reading must not answer as if it did.
  bool NoAnswer() const { return state_ == State::kNoAnswer; }
  // One line for the user: "UPower does not answer", "UPower is not running", "no system bus:
  // ... (UPower cannot be asked)"; empty while nothing failed.
  std::string Why() const;
  const std::string& label() const { return label_; }
  const char* name() const { return name_.c_str(); }
  // The bus, opened on first need; null when it cannot be reached.
  GDBusConnection* connection();

 private:
  GBusType type_;
  std::string name_, label_;
  Connection bus_;
  bool opened_ = false;
  State state_ = State::kUnasked;
  std::string why_;  // said instead of the usual line (no bus, the bus not answering)
};

// One call of a batch sent side by side (see CallAll).
struct Request {
  std::string name, path, iface, method;
  GVariant* params = nullptr;        // consumed; may be null
  const char* reply_type = nullptr;  // the reply's type ("(a{sv})"); another is an error
};
// The end of one call of a batch: the reply, or null with how it failed and the message.
struct Reply {
  Variant value;
  State state = State::kAnswered;
  std::string error;
};

// Sends every request at once and waits for all of them, each within `timeout_ms`: a service
// that does not answer costs its batch one timeout, not one per call. The replies in the
// order of the requests.
std::vector<Reply> CallAll(GDBusConnection* bus, std::span<Request> requests, int timeout_ms);

}  // namespace ruvo::jux::bus
