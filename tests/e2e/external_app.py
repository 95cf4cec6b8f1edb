#!/usr/bin/env python3
"""Another application for the end-to-end scenarios, as a person's desktop has
them: a small GTK window that offers files to drag away as a file manager
does ("text/uri-list" of file: URIs), or a process that puts a picture on the
clipboard (gtk_clipboard_set_image) and owns it until it is ended.

Usage: external_app.py drag TITLE X Y FILE...  (a 160 x 120 window at X, Y)
       external_app.py link TITLE X Y URL       (a web link, as a browser offers one)
       external_app.py clipboard PNG
Prints "ready" once its window is mapped or the clipboard is set."""

import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GdkPixbuf, GLib, Gtk  # noqa: E402


def ready(*_args):
    print("ready", flush=True)
    return False


def drag(title, x, y, uris, text=None):
    """A window whose label drags `uris` away as "text/uri-list" (and, with `text`, as "text/plain")."""
    window = Gtk.Window(title=title)
    window.set_default_size(160, 120)
    window.move(int(x), int(y))
    source = Gtk.EventBox()
    source.add(Gtk.Label(label="拖动"))
    window.add(source)
    targets = [Gtk.TargetEntry.new("text/uri-list", 0, 0)]
    if text is not None:
        targets.append(Gtk.TargetEntry.new("text/plain", 0, 1))
    source.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, targets, Gdk.DragAction.COPY | Gdk.DragAction.LINK)

    def data_get(_widget, _context, data, info, _time):
        if info == 0:
            data.set_uris(uris)
        else:
            data.set_text(text, -1)

    source.connect("drag-data-get", data_get)
    window.connect("map-event", ready)
    window.connect("destroy", Gtk.main_quit)
    window.show_all()


def clipboard(png):
    picture = GdkPixbuf.Pixbuf.new_from_file(png)
    Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).set_image(picture)
    GLib.idle_add(ready)


def main():
    mode = sys.argv[1]
    if mode == "drag":
        drag(sys.argv[2], sys.argv[3], sys.argv[4], [GLib.filename_to_uri(path, None) for path in sys.argv[5:]])
    elif mode == "link":
        drag(sys.argv[2], sys.argv[3], sys.argv[4], [sys.argv[5]], text=sys.argv[5])
    elif mode == "clipboard":
        clipboard(sys.argv[2])
    else:
        sys.exit(f"unknown mode {mode}")
    Gtk.main()


if __name__ == "__main__":
    main()
