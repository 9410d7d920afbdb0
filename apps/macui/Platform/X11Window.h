// The panel's windows on an X11 display, where GTK leaves things to the window system: the
// position the model asks for, the keyboard focus followed from the X server, the request to
// stay above other windows, the shape of the corners, and the settling of a compositor's shadow.
// Without X11 (another GDK backend) each of these does nothing. Main thread only.
#ifndef RUVO_PLATFORM_X11WINDOW_H_
#define RUVO_PLATFORM_X11WINDOW_H_

#include <X11/Xlib.h>
#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Platform.h"
#include "Platform/View.h"
#include "Platform/X11Shortcuts.h"

namespace ruvo::platform::gtk {

// A window of the model, drawn as a GTK window.
struct Attached {
  std::shared_ptr<Window> model;
  GtkWidget* window = nullptr;
  GtkWidget* content = nullptr;
  std::pair<int, int> frame{-1, -1};
  bool shown = false;
  // The model asked for the keyboard at the last look.
  bool wantedKey = false;
  // The window had the X input focus at the last look.
  bool focused = false;
  // Asked the window manager to keep it above the others since it was last mapped.
  bool raised = false;
  // The X window whose focus changes are watched, and the first serial of those that belong
  // to the window's current showing (older ones come from before it was last shown).
  ::Window watched = 0;
  unsigned long focusSince = 0;
  std::optional<std::pair<int, int>> movedTo;
  // The window's own style: its corner radius, or square corners without a compositor.
  GtkCssProvider* shape = nullptr;
  std::string shapeCss;
  std::string cssClass;
  // The size last asked of GTK, and the steps of the one-pixel nudge after the first showing
  // under a compositor (see settleShadow).
  std::pair<int, int> size{0, 0};
  enum class Nudge { pending, grown, done } nudge = Nudge::pending;
  // The screen is to be painted again once the window manager has moved the window to its place
  // or taken it off the screen (see repaintBehind), and the steps left to wait for that.
  enum class Repaint { none, moved, hidden } repaint = Repaint::none;
  int repaintSteps = 0;
};

class X11Windows {
 public:
  // `display` is GDK's default display; `hotkeys` (may be nullptr) reports focus changes.
  X11Windows(GdkDisplay* display, XHotKeys* hotkeys);

  // GDK's X connection, nullptr without X11.
  Display* display() const { return xdisplay_; }
  // The model's y (growing upwards) of the window system's y on the root window.
  double flipY(double y) const { return rootHeight_ - y; }
  // The screens of the display in the model's coordinates, with their work areas; empty
  // without X11.
  std::vector<Screen> screens() const;

  // The X window of a shown GTK window, or 0.
  static ::Window xid(GtkWidget* window);

  // Hands the window system's focus changes of each shown window to its model.
  void followFocus(std::vector<Attached>& windows);
  // The window's corners, after whether a compositor draws.
  void shape(Attached& a);
  // Readies the window for its showing: realized, kept out of the task bar, the focus changes
  // that follow it told apart from older ones, the colour of a part not drawn yet.
  void beforeShowing(Attached& a);
  // Keeps a shown window where the model puts it, above the others when it floats, and its
  // shadow settled; once a moved or hidden window is off its old place, has that painted again.
  void place(Attached& a);
  // Called as a window is hidden.
  void hidden(Attached& a);

 private:
  bool hasFocus(::Window w) const;
  void keepAbove(Attached& a);
  void settleShadow(Attached& a);
  void repaintBehind(Attached& a);

  XHotKeys* hotkeys_;
  // On X11: GDK's connection and the height of the root window, for turning the model's
  // unflipped coordinates (y grows upwards) into the window system's.
  Display* xdisplay_ = nullptr;
  double rootHeight_ = 0;
};

}  // namespace ruvo::platform::gtk

#endif  // RUVO_PLATFORM_X11WINDOW_H_
