// The panel's look on GTK: the palette, light or dark after the desktop's theme, and the style
// sheet of the panel's widgets made from it. Main thread only.
#ifndef RUVO_PLATFORM_GTKTHEME_H_
#define RUVO_PLATFORM_GTKTHEME_H_

#include <gtk/gtk.h>

#include "Platform/Text.h"

namespace ruvo::platform::gtk {

// Every colour the panel draws, in one place: the text of the markup and the style of each
// widget (window, field, icons, spinner, divider, list, selection, buttons, scroll bar, tool
// tips) come from the palette chosen when the backend opens, light or dark after the desktop's
// theme. Text is readable at 4.5:1 or more on the background and on the selection.
struct Palette {
  const char* background;     // the panel
  const char* label;          // primary text
  const char* secondary;      // secondary text, icons, the spinner
  const char* placeholder;    // the field's hint
  const char* accent;         // the default button
  const char* onAccent;       // text on the accent
  const char* divider;        // the line under the field
  const char* selection;      // the selected row and selected text
  const char* control;        // other buttons
  const char* controlBorder;  // their outline
  const char* edge;           // the panel's outline over the windows behind it
};

// The palette in use (light until the theme is installed).
const Palette& CurrentPalette();

// Chooses the palette after the desktop's theme, looked at once, and gives the display the
// panel's style sheet. Returns the style's provider (ours to unref).
GtkCssProvider* InstallTheme();

// The palette's colour of a colour of the model, as CSS and Pango take it.
const char* ColorName(Color c);

}  // namespace ruvo::platform::gtk

#endif  // RUVO_PLATFORM_GTKTHEME_H_
