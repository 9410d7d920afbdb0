// Libraries that only some commands need, opened when such a command first runs instead of at
// start: libpulse brings some twenty-five libraries of its own (codecs, X11, crypto) and
// fontconfig a handful, whose loading would cost every run of jux, `jux version` included.
#pragma once

#include <dlfcn.h>
#include <fontconfig/fontconfig.h>
#include <pulse/pulseaudio.h>

#include <string>

namespace ruvo::jux::machine {

// clang-format off
#define JUX_PULSE_FUNCTIONS(X)                                              \
  X(pa_mainloop_new) X(pa_mainloop_get_api) X(pa_mainloop_free)             \
  X(pa_mainloop_prepare) X(pa_mainloop_poll) X(pa_mainloop_dispatch)        \
  X(pa_context_new) X(pa_context_connect) X(pa_context_disconnect)          \
  X(pa_context_unref) X(pa_context_errno) X(pa_context_get_state)           \
  X(pa_strerror) X(pa_operation_get_state) X(pa_operation_cancel)           \
  X(pa_operation_unref) X(pa_context_get_server_info)                       \
  X(pa_context_get_sink_info_by_name) X(pa_cvolume_max) X(pa_cvolume_scale) \
  X(pa_context_set_sink_volume_by_name) X(pa_context_set_sink_mute_by_name)

#define JUX_FONTCONFIG_FUNCTIONS(X)                                         \
  X(FcInitLoadConfigAndFonts) X(FcPatternCreate) X(FcObjectSetCreate)       \
  X(FcObjectSetAdd) X(FcFontList) X(FcPatternGetString) X(FcFontSetDestroy) \
  X(FcObjectSetDestroy) X(FcPatternDestroy) X(FcConfigDestroy)
// clang-format on

#define JUX_DECLARE(name) decltype(&::name) name = nullptr;

// The functions of libpulse.so.0, all set, or `error` saying why the library cannot be used.
struct PulseLib {
  std::string error;
  JUX_PULSE_FUNCTIONS(JUX_DECLARE)
};
struct FontconfigLib {
  std::string error;
  JUX_FONTCONFIG_FUNCTIONS(JUX_DECLARE)
};

#undef JUX_DECLARE

// Opened on first use, once; never closed.
const PulseLib& Pulse();
const FontconfigLib& Fontconfig();

}  // namespace ruvo::jux::machine
