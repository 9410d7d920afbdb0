#include "Platform/Gtk.h"

#include <X11/Xlib.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Platform/GtkAnswerText.h"
#include "Platform/GtkMirror.h"
#include "Platform/GtkTheme.h"
#include "Platform/X11Shortcuts.h"
#include "Platform/X11Window.h"

namespace ruvo::platform {

// The wiring of the backend: the theme, the mirror of each window's view tree, the answer's
// height, the window handling of X11 and the global shortcuts, one pass of them per step.
struct GtkBackend::Impl {
  explicit Impl(Platform& p) : platform(p), mirror(std::make_unique<gtk::WidgetMirror>(p)) {}

  Platform& platform;
  std::vector<gtk::Attached> windows;
  std::unique_ptr<gtk::WidgetMirror> mirror;
  GtkCssProvider* css = nullptr;
  std::unique_ptr<gtk::XHotKeys> hotkeys;
  std::unique_ptr<gtk::X11Windows> x11;

  // Tab and Shift+Tab in the panel: the keyboard goes round the field and the shown buttons
  // with a title (an approval's options), in their order, with the focus drawn.
  static gboolean moveFocus(GtkWidget* window, bool forward) {
    std::vector<GtkWidget*> ring;
    std::vector<GtkWidget*> todo{window};
    while (!todo.empty()) {
      GtkWidget* w = todo.back();
      todo.pop_back();
      if (!gtk_widget_get_visible(w)) continue;
      if (gtk_widget_has_css_class(w, "ruvo-field") ||
          (gtk_widget_has_css_class(w, "ruvo-button") && gtk_widget_is_sensitive(w))) {
        ring.push_back(w);
        continue;
      }
      std::vector<GtkWidget*> children;
      for (GtkWidget* c = gtk_widget_get_first_child(w); c != nullptr;
           c = gtk_widget_get_next_sibling(c)) {
        children.push_back(c);
      }
      todo.insert(todo.end(), children.rbegin(), children.rend());
    }
    if (ring.size() < 2) return TRUE;
    GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(window));
    size_t at = 0;
    for (size_t i = 0; i < ring.size(); i++) {
      if (focus != nullptr && (focus == ring[i] || gtk_widget_is_ancestor(focus, ring[i]))) at = i;
    }
    GtkWidget* next = ring[(at + (forward ? 1 : ring.size() - 1)) % ring.size()];
    if (GTK_IS_ENTRY(next)) {
      gtk_entry_grab_focus_without_selecting(GTK_ENTRY(next));
    } else {
      gtk_widget_grab_focus(next);
    }
    gtk_window_set_focus_visible(GTK_WINDOW(window), TRUE);
    return TRUE;
  }

  // True while the keyboard is on one of `window`'s buttons (an approval's option).
  static bool onButton(GtkWidget* window) {
    GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(window));
    return focus != nullptr && gtk_widget_has_css_class(focus, "ruvo-button");
  }

  static int naturalHeight(GtkWidget* w, int width) {
    int min = 0, nat = 0;
    gtk_widget_measure(w, GTK_ORIENTATION_VERTICAL, width, &min, &nat, nullptr, nullptr);
    return nat;
  }

  // The screen the model's window is on: the one holding its top-left point, else the first.
  const Screen* screenOf(const Window& m) const {
    for (const Screen& s : platform.screens) {
      if (s.frame.contains({m.frame.x, m.frame.maxY() - 1})) return &s;
    }
    return platform.screens.empty() ? nullptr : &platform.screens.front();
  }

  void sync(gtk::Attached& a) {
    Window& m = *a.model;
    mirror->begin();
    std::shared_ptr<View> top = m.contentView;
    // The root holds the background and the content; the window draws the background.
    if (auto root = std::dynamic_pointer_cast<StackView>(m.contentView);
        root != nullptr && root->arranged.size() > 1) {
      top = root->arranged.back();
    }
    GtkWidget* content = top ? mirror->update(top) : nullptr;
    gtk::Node* info = mirror->info();
    bool changed = mirror->changed();
    // The key handler copies from the info line's text (see attach).
    g_object_set_data(G_OBJECT(a.window), "ruvo-info",
                      info != nullptr ? info->answer.view : nullptr);
    if (content != a.content) {
      gtk_window_set_child(GTK_WINDOW(a.window), content);
      a.content = content;
      changed = true;
    }
    const int width = static_cast<int>(m.frame.width);
    const std::pair<int, int> frame{static_cast<int>(m.frame.height),
                                    static_cast<int>(m.frame.maxY())};
    if (content != nullptr && (changed || frame != a.frame)) {
      a.frame = frame;
      // The drawn height is the drawn content's, grown downwards from the model's top edge and
      // never past the bottom of the visible screen: the info line gives up lines (they
      // scroll) before the rows and the approval buttons leave the window.
      gtk::AnswerText* shownInfo = info != nullptr ? &info->answer : nullptr;
      if (shownInfo != nullptr) {
        shownInfo->measure();
        gtk::AnswerText::setHeight(
            info->widget,
            shownInfo->cappedHeight >= 0 ? shownInfo->cappedHeight : shownInfo->naturalHeight,
            shownInfo->cappedHeight >= 0);
      }
      // Measured without the height it was given last time, which would hold it at that.
      gtk_widget_set_size_request(content, width, -1);
      int height = naturalHeight(content, width);
      if (const Screen* screen = screenOf(m); screen != nullptr) {
        const int room = static_cast<int>(m.frame.maxY() - screen->visibleFrame.y);
        if (height > room && shownInfo != nullptr) {
          const int infoShown =
              shownInfo->cappedHeight >= 0 ? shownInfo->cappedHeight : shownInfo->naturalHeight;
          gtk::AnswerText::setHeight(
              info->widget, std::max(shownInfo->lineHeight, infoShown - (height - room)), true);
          height = naturalHeight(content, width);
        }
        height = std::min(height, std::max(room, 1));
      }
      height = std::max(height, 1);
      // The request leaves out the content's own margins, which the height above holds.
      gtk_widget_set_size_request(content, width,
                                  std::max(1, height - gtk_widget_get_margin_top(content) -
                                                  gtk_widget_get_margin_bottom(content)));
      gtk_widget_set_valign(content, GTK_ALIGN_START);
      a.size = {width, height};
      gtk_window_set_default_size(GTK_WINDOW(a.window), width, height);
      if (a.nudge == gtk::Attached::Nudge::grown) a.nudge = gtk::Attached::Nudge::done;
    }
    x11->shape(a);
    if (m.visible && !a.shown) {
      x11->beforeShowing(a);
      if (m.key) {
        gtk_window_present(GTK_WINDOW(a.window));
      } else {
        // Shown without the keyboard (a peek): only mapped, not presented (presenting asks the
        // window manager for the keyboard), so the application in front keeps it.
        gtk_widget_set_visible(a.window, TRUE);
      }
      a.shown = true;
      a.focused = false;
      a.raised = false;
    } else if (!m.visible && a.shown) {
      gtk_widget_set_visible(a.window, FALSE);
      a.shown = false;
      a.focused = false;
      a.movedTo.reset();
      x11->hidden(a);
    } else if (a.shown && m.key && !a.wantedKey && !a.focused) {
      // Asked for the keyboard while shown without it.
      gtk_window_present(GTK_WINDOW(a.window));
    }
    a.wantedKey = m.key;
    mirror->applySelections(m.visible);
    x11->place(a);
  }
};

GtkBackend::GtkBackend(Platform& platform)
    : platform_(platform), impl_(std::make_unique<Impl>(platform)) {}

std::unique_ptr<GtkBackend> GtkBackend::open(Platform& platform) {
  if (!gtk_init_check()) return nullptr;
  std::unique_ptr<GtkBackend> b(new GtkBackend(platform));
  // The palette follows the desktop's theme.
  b->impl_->css = gtk::InstallTheme();
  // The global hotkey needs X11; elsewhere registrations are refused by the desktop's absence.
  if (Display* x = XOpenDisplay(nullptr)) {
    b->impl_->hotkeys = std::make_unique<gtk::XHotKeys>(x);
    platform.hotkeys.system = b->impl_->hotkeys.get();
  }
  b->impl_->x11 =
      std::make_unique<gtk::X11Windows>(gdk_display_get_default(), b->impl_->hotkeys.get());
  if (std::vector<Screen> screens = b->impl_->x11->screens(); !screens.empty()) {
    platform.screens = std::move(screens);
  }
  return b;
}

GtkBackend::~GtkBackend() {
  if (platform_.hotkeys.system == impl_->hotkeys.get()) platform_.hotkeys.system = nullptr;
  for (auto& a : impl_->windows) {
    gtk_window_destroy(GTK_WINDOW(a.window));
    gtk_style_context_remove_provider_for_display(gdk_display_get_default(),
                                                  GTK_STYLE_PROVIDER(a.shape));
    g_object_unref(a.shape);
  }
  impl_->mirror.reset();
  if (impl_->css) g_object_unref(impl_->css);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

void GtkBackend::attach(std::shared_ptr<Window> window) {
  gtk::Attached a;
  a.model = window;
  a.window = gtk_window_new();
  gtk_widget_add_css_class(a.window, "ruvo");
  a.cssClass = "ruvo-" + std::to_string(impl_->windows.size());
  gtk_widget_add_css_class(a.window, a.cssClass.c_str());
  a.shape = gtk_css_provider_new();
  gtk_style_context_add_provider_for_display(gdk_display_get_default(), GTK_STYLE_PROVIDER(a.shape),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  gtk_window_set_decorated(GTK_WINDOW(a.window), FALSE);
  gtk_window_set_resizable(GTK_WINDOW(a.window), FALSE);
  gtk_window_set_title(GTK_WINDOW(a.window), "Ruvo");
  Window* model = window.get();
  // The keyboard of the whole window: the field's commands and the key equivalents.
  GtkEventController* keys = gtk_event_controller_key_new();
  gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
  g_signal_connect(
      keys, "key-pressed",
      G_CALLBACK(+[](GtkEventControllerKey* controller, guint keyval, guint, GdkModifierType state,
                     gpointer data) -> gboolean {
        auto* m = static_cast<Window*>(data);
        GtkWidget* window = gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(controller));
        if ((state & (GDK_CONTROL_MASK | GDK_ALT_MASK)) == GDK_CONTROL_MASK &&
            (keyval == GDK_KEY_c || keyval == GDK_KEY_C || keyval == GDK_KEY_Insert)) {
          return gtk::AnswerText::copy(window);
        }
        // Return and Space on a focused button (an approval's option) are its own.
        if (Impl::onButton(window) &&
            (keyval == GDK_KEY_Return || keyval == GDK_KEY_KP_Enter || keyval == GDK_KEY_space)) {
          return FALSE;
        }
        if ((keyval == GDK_KEY_Tab || keyval == GDK_KEY_ISO_Left_Tab || keyval == GDK_KEY_KP_Tab) &&
            (state & (GDK_CONTROL_MASK | GDK_ALT_MASK)) == 0) {
          return Impl::moveFocus(window,
                                 (state & GDK_SHIFT_MASK) == 0 && keyval != GDK_KEY_ISO_Left_Tab);
        }
        if ((state & GDK_CONTROL_MASK) != 0 && keyval == GDK_KEY_comma) {
          return m->performKeyEquivalent({kCommandKey, ","});
        }
        TextField::Command c = TextField::Command::other;
        switch (keyval) {
          case GDK_KEY_Escape:
            c = TextField::Command::cancel;
            break;
          case GDK_KEY_Up:
            c = TextField::Command::moveUp;
            break;
          case GDK_KEY_Down:
            c = TextField::Command::moveDown;
            break;
          case GDK_KEY_Return:
          case GDK_KEY_KP_Enter:
            c = TextField::Command::insertNewline;
            break;
          default:
            return FALSE;
        }
        // The command goes to the first field of the window.
        std::vector<View*> todo{m->contentView.get()};
        while (!todo.empty()) {
          View* v = todo.back();
          todo.pop_back();
          if (auto* f = dynamic_cast<TextField*>(v)) return f->perform(c);
          if (auto* s = dynamic_cast<StackView*>(v)) {
            for (auto it = s->arranged.rbegin(); it != s->arranged.rend(); ++it) {
              todo.push_back(it->get());
            }
          }
        }
        return FALSE;
      }),
      model);
  gtk_widget_add_controller(a.window, keys);
  // GTK hides the focus ring a few seconds after the last key. While an approval's option holds
  // the keyboard the ring stays, for Return then chooses that option and not the default one.
  // It is shown again once GTK is done hiding it (from the main loop: GTK updates the widgets'
  // states after telling of the change).
  g_signal_connect(
      a.window, "notify::focus-visible", G_CALLBACK(+[](GObject* w, GParamSpec*, gpointer) {
        if (gtk_window_get_focus_visible(GTK_WINDOW(w)) || !Impl::onButton(GTK_WIDGET(w))) return;
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            +[](gpointer data) -> gboolean {
              auto* window = static_cast<GtkWidget*>(data);
              if (gtk_widget_get_visible(window) && Impl::onButton(window)) {
                gtk_window_set_focus_visible(GTK_WINDOW(window), TRUE);
              }
              return G_SOURCE_REMOVE;
            },
            g_object_ref(w), g_object_unref);
      }),
      nullptr);
  // Focus changes come from the X server (followFocus), where a key grab is told apart from the
  // user moving to another window; without X, GTK's own notion is all there is.
  if (impl_->x11->display() == nullptr) {
    g_signal_connect(a.window, "notify::is-active",
                     G_CALLBACK(+[](GObject* w, GParamSpec*, gpointer data) {
                       auto* m = static_cast<Window*>(data);
                       if (gtk_window_is_active(GTK_WINDOW(w))) {
                         m->becomeKey();
                       } else {
                         m->resignKey();
                       }
                     }),
                     model);
  }
  g_signal_connect(a.window, "close-request",
                   G_CALLBACK(+[](GtkWindow*, gpointer data) -> gboolean {
                     static_cast<Window*>(data)->orderOut();
                     return TRUE;
                   }),
                   model);
  impl_->windows.push_back(std::move(a));
}

void GtkBackend::step() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  if (impl_->hotkeys) impl_->hotkeys->poll(platform_.hotkeys, platform_.main.now());
  impl_->x11->followFocus(impl_->windows);
  if (Display* x = impl_->x11->display()) {
    ::Window root, child;
    int rx, ry, wx, wy;
    unsigned mask;
    if (XQueryPointer(x, DefaultRootWindow(x), &root, &child, &rx, &ry, &wx, &wy, &mask)) {
      platform_.mouse = {static_cast<double>(rx), impl_->x11->flipY(ry)};
    }
  }
  platform_.main.drain();
  for (auto& a : impl_->windows) impl_->sync(a);
  impl_->mirror->sweep();
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  impl_->mirror->scrollLists();
}

void GtkBackend::run() {
  while (!quit_) {
    step();
    // Wakes for window-system events, or after a short while for the main queue's tasks.
    guint timer = g_timeout_add(
        10, +[](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr);
    g_main_context_iteration(nullptr, TRUE);
    if (g_main_context_find_source_by_id(nullptr, timer)) g_source_remove(timer);
  }
}

}  // namespace ruvo::platform
