// The default output's volume and mute through libpulse (PulseAudio, or PipeWire's pulse
// server), on a plain main loop run by hand within a time limit.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "jux/machine/dl.h"
#include "jux/machine/machine.h"

namespace ruvo::jux::machine {
namespace {

using Clock = std::chrono::steady_clock;

const PulseLib& L() { return machine::Pulse(); }

// One connection to the sound server for the length of a command.
class Server {
 public:
  // The server has 7 seconds, and never more than leaves half a second of the command's own.
  Server()
      : deadline_(std::min(Clock::now() + std::chrono::milliseconds(7000),
                           Deadline() == Clock::time_point::max()
                               ? Clock::time_point::max()
                               : Deadline() - std::chrono::milliseconds(500))) {
    if (!L().error.empty()) return;  // Open reports it
    loop_ = L().pa_mainloop_new();
    if (loop_ != nullptr) ctx_ = L().pa_context_new(L().pa_mainloop_get_api(loop_), "jux");
  }
  ~Server() {
    if (ctx_ != nullptr) {
      L().pa_context_disconnect(ctx_);
      L().pa_context_unref(ctx_);
    }
    if (loop_ != nullptr) L().pa_mainloop_free(loop_);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Connects; "" on success, else why not. After a failure, silent() tells a server that is
  // there but did not answer in time from one that is not there.
  std::string Connect() {
    if (ctx_ == nullptr) return "cannot make a sound-server context";
    // No autospawn: jux reads the server the session runs, it never starts one.
    if (L().pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return L().pa_strerror(L().pa_context_errno(ctx_));
    }
    for (;;) {
      pa_context_state_t s = L().pa_context_get_state(ctx_);
      if (s == PA_CONTEXT_READY) return "";
      if (!PA_CONTEXT_IS_GOOD(s)) return L().pa_strerror(L().pa_context_errno(ctx_));
      if (!Step()) {
        return silent_ ? "the sound server does not answer" : "the connection to it broke";
      }
    }
  }

  // Runs the loop until `op` is done; false when the time limit passed or the loop failed.
  bool Wait(pa_operation* op) {
    if (op == nullptr) return false;
    bool ok = true;
    while (L().pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      if (!Step()) {
        ok = false;
        L().pa_operation_cancel(op);
        break;
      }
    }
    L().pa_operation_unref(op);
    return ok;
  }

  pa_context* ctx() { return ctx_; }
  bool silent() const { return silent_; }
  std::string Error() { return L().pa_strerror(L().pa_context_errno(ctx_)); }

 private:
  bool Step() {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - Clock::now());
    if (left.count() <= 0) {
      silent_ = true;
      return false;
    }
    if (L().pa_mainloop_prepare(loop_, static_cast<int>(left.count())) < 0) return false;
    if (L().pa_mainloop_poll(loop_) < 0) return false;
    return L().pa_mainloop_dispatch(loop_) >= 0;
  }

  pa_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  Clock::time_point deadline_;
  bool silent_ = false;  // the time ran out waiting for the server
};

struct Sink {
  bool found = false;
  std::string name;
  pa_cvolume volume{};
  bool mute = false;
};

// The default sink's name, volume and mute; `*why` says what failed.
bool DefaultSink(Server& p, Sink* sink, std::string* why) {
  std::string name;
  auto on_server = [](pa_context*, const pa_server_info* i, void* data) {
    if (i != nullptr && i->default_sink_name != nullptr)
      *static_cast<std::string*>(data) = i->default_sink_name;
  };
  if (!p.Wait(L().pa_context_get_server_info(p.ctx(), on_server, &name))) {
    *why = p.silent() ? "the sound server does not answer"
                      : "the sound server did not answer: " + p.Error();
    return false;
  }
  if (name.empty()) {
    *why = "the sound server has no output device";
    return false;
  }
  auto on_sink = [](pa_context*, const pa_sink_info* i, int eol, void* data) {
    if (eol != 0 || i == nullptr) return;
    auto* s = static_cast<Sink*>(data);
    s->found = true;
    s->name = i->name;
    s->volume = i->volume;
    s->mute = i->mute != 0;
  };
  if (!p.Wait(L().pa_context_get_sink_info_by_name(p.ctx(), name.c_str(), on_sink, sink)) ||
      !sink->found) {
    *why = "the output device " + Field(name) + " cannot be read";
    return false;
  }
  return true;
}

int Level(const pa_cvolume& v) {
  return static_cast<int>(
      std::lround(static_cast<double>(L().pa_cvolume_max(&v)) * 100.0 / PA_VOLUME_NORM));
}

// Opens the connection and reads the default sink, or reports why it cannot.
int Open(Server& p, Sink* sink, std::string_view what) {
  if (!L().error.empty()) return Fail(what, "no sound library (" + L().error + ")");
  std::string why = p.Connect();
  if (!why.empty()) {
    // One that is there but silent is not one that is absent.
    if (p.silent()) return Fail(what, why);
    return Fail(what, "no sound server to talk to (" + why + ")");
  }
  if (!DefaultSink(p, sink, &why)) return Fail(what, why);
  return 0;
}

void OnSuccess(pa_context*, int ok, void* data) { *static_cast<bool*>(data) = ok != 0; }

}  // namespace

int AudioVolume(const Args& args) {
  if (args.positional.size() > 1) return Usage("audio volume takes one level: 0-100, +n or -n");
  Server p;
  Sink sink;
  if (int rc = Open(p, &sink, "audio volume"); rc != 0) return rc;
  int current = Level(sink.volume);
  if (args.positional.empty()) {
    // A bare integer: the quick commands read it as the current level.
    std::printf("%d\n", current);
    return 0;
  }
  std::optional<int> want = LevelArg(args.positional[0], current);
  if (!want) return Usage("audio volume takes 0-100, +n or -n");
  // The loudest channel takes the level and the others keep their share of it: the balance
  // between the channels stays as the user set it.
  pa_cvolume v = sink.volume;
  L().pa_cvolume_scale(&v, static_cast<pa_volume_t>(std::lround(*want * PA_VOLUME_NORM / 100.0)));
  bool ok = false;
  if (!p.Wait(
          L().pa_context_set_sink_volume_by_name(p.ctx(), sink.name.c_str(), &v, OnSuccess, &ok)) ||
      !ok) {
    return Fail("audio volume", "the sound server did not set the volume: " + p.Error());
  }
  // Asking for a level above zero means wanting to hear it: a muted output is unmuted.
  if (*want > 0 && sink.mute) {
    ok = false;
    if (!p.Wait(
            L().pa_context_set_sink_mute_by_name(p.ctx(), sink.name.c_str(), 0, OnSuccess, &ok)) ||
        !ok) {
      return Fail("audio volume", "the sound server did not unmute: " + p.Error());
    }
  }
  std::printf("%d\n", *want);
  return 0;
}

int AudioMute(const Args& args) {
  if (args.positional.size() > 1) return Usage("audio mute takes on, off or toggle");
  Server p;
  Sink sink;
  if (int rc = Open(p, &sink, "audio mute"); rc != 0) return rc;
  if (args.positional.empty()) {
    std::printf("mute: %s\n", sink.mute ? "on" : "off");
    return 0;
  }
  std::optional<bool> want = Switch(args.positional[0], sink.mute);
  if (!want) return Usage("audio mute takes on, off or toggle");
  bool ok = false;
  if (!p.Wait(L().pa_context_set_sink_mute_by_name(p.ctx(), sink.name.c_str(), *want ? 1 : 0,
                                                   OnSuccess, &ok)) ||
      !ok) {
    return Fail("audio mute", "the sound server did not change mute: " + p.Error());
  }
  std::printf("mute: %s\n", *want ? "on" : "off");
  return 0;
}

}  // namespace ruvo::jux::machine
