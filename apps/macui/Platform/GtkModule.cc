// The entry point of the desktop module: the GTK backend behind the Desktop interface.
#include <X11/Xlib.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include "Platform/Desktop.h"
#include "Platform/Gtk.h"

namespace ruvo::platform {
namespace {

class GtkDesktop final : public Desktop {
 public:
  explicit GtkDesktop(std::unique_ptr<GtkBackend> backend) : backend_(std::move(backend)) {}
  void attach(std::shared_ptr<Window> window) override { backend_->attach(std::move(window)); }
  void step() override { backend_->step(); }
  void run() override { backend_->run(); }
  void quit() override { backend_->quit(); }

 private:
  std::unique_ptr<GtkBackend> backend_;
};

// The platform of the one desktop the process opens.
Platform* g_platform = nullptr;

// The display is gone: its connection was lost or closed. The toolkit would end the process
// here (status 1, nothing stopped); instead the app is told, and the thread that found out, which
// is inside a call of the window system's own, never goes back into it (the connection's state
// is undefined from here on) and waits for the app to end the process.
void DisplayClosed() {
  if (g_platform == nullptr || !g_platform->displayClosed) return;
  g_platform->displayClosed();
  for (;;) ::pause();
}

// Xlib's handler of a lost connection, for every connection of the process: GDK's and the
// hotkey's. When it returns, Xlib ends the process.
int OnXConnectionLost(Display*) {
  DisplayClosed();
  return 0;
}

}  // namespace
}  // namespace ruvo::platform

extern "C" __attribute__((visibility("default"))) ruvo::platform::Desktop* ruvo_desktop_open(
    ruvo::platform::Platform* platform) {
  auto backend = ruvo::platform::GtkBackend::open(*platform);
  if (!backend) return nullptr;
  ruvo::platform::g_platform = platform;
  // Installed after GTK has opened its display, so that it replaces the toolkit's own.
  XSetIOErrorHandler(ruvo::platform::OnXConnectionLost);
  g_signal_connect(gdk_display_get_default(), "closed",
                   G_CALLBACK(+[](GdkDisplay*, gboolean, gpointer) {
                     ruvo::platform::DisplayClosed();
                   }),
                   nullptr);
  return new ruvo::platform::GtkDesktop(std::move(backend));
}
