# A GTK 4 window for jux's desktop tests: the title and a label text from the command line, and a
# notebook with two tabs; with a third argument N, also a scrolled list of N short labels (a
# crowd of elements that no read gets through in its time). Every line read on standard input
# becomes the window's new title; the end of the input closes it.
import sys

import gi

gi.require_version("Gtk", "4.0")
from gi.repository import Gio, GLib, Gtk  # noqa: E402

title, text = sys.argv[1], sys.argv[2]
crowd = int(sys.argv[3]) if len(sys.argv) > 3 else 0
app = Gtk.Application(flags=Gio.ApplicationFlags.NON_UNIQUE)


def on_activate(application):
    window = Gtk.ApplicationWindow(application=application, title=title)
    box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
    box.append(Gtk.Label(label=text))
    notebook = Gtk.Notebook()
    for tab, body in (("First tab", "Body of the first tab"), ("Second tab", "Body of the second tab")):
        notebook.append_page(Gtk.Label(label=body), Gtk.Label(label=tab))
    box.append(notebook)
    if crowd:
        column = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
        for i in range(crowd):
            column.append(Gtk.Label(label=f"item {i}"))
        scrolled = Gtk.ScrolledWindow(vexpand=True)
        scrolled.set_child(column)
        scrolled.set_size_request(300, 400)
        box.append(scrolled)
    window.set_child(box)
    window.present()

    def on_input(channel, condition):
        line = sys.stdin.readline()
        if not line:
            application.quit()
            return False
        window.set_title(line.rstrip("\n"))
        return True

    GLib.io_add_watch(GLib.IOChannel.unix_new(0), GLib.IO_IN | GLib.IO_HUP, on_input)


app.connect("activate", on_activate)
app.run([])
