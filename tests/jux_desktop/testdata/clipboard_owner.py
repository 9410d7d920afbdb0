# A GTK 4 application that owns the clipboard, for jux's clipboard tests: "text FILE" puts the
# UTF-8 text of FILE on it, "image" a small picture (a texture, which GTK offers in image forms
# only). It keeps the clipboard until the end of its standard input.
import sys

import gi

gi.require_version("Gdk", "4.0")
gi.require_version("Gtk", "4.0")
from gi.repository import Gdk, Gio, GLib, GObject, Gtk  # noqa: E402

kind = sys.argv[1]
app = Gtk.Application(flags=Gio.ApplicationFlags.NON_UNIQUE)


def on_activate(application):
    window = Gtk.ApplicationWindow(application=application, title="Clipboard Owner")
    window.present()
    clipboard = window.get_display().get_clipboard()
    if kind == "text":
        with open(sys.argv[2], encoding="utf-8") as f:
            clipboard.set(f.read())
    else:
        pixels = GLib.Bytes.new(bytes([200, 40, 40, 255]) * (16 * 16))
        texture = Gdk.MemoryTexture.new(16, 16, Gdk.MemoryFormat.R8G8B8A8, pixels, 16 * 4)
        # As a texture (not its subclass), which GTK offers as PNG and the other image forms.
        clipboard.set(GObject.Value(Gdk.Texture, texture))

    def on_input(channel, condition):
        if not sys.stdin.readline():
            application.quit()
            return False
        return True

    GLib.io_add_watch(GLib.IOChannel.unix_new(0), GLib.IO_IN | GLib.IO_HUP, on_input)


app.connect("activate", on_activate)
app.run([])
