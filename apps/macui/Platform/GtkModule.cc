// The entry point of the desktop module: the GTK backend behind the Desktop interface.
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

}  // namespace
}  // namespace ruvo::platform

extern "C" __attribute__((visibility("default"))) ruvo::platform::Desktop* ruvo_desktop_open(
    ruvo::platform::Platform* platform) {
  auto backend = ruvo::platform::GtkBackend::open(*platform);
  if (!backend) return nullptr;
  return new ruvo::platform::GtkDesktop(std::move(backend));
}
