"""Drives the application's own GTK file dialog as a person would and reads
what it shows through the accessibility tree (AT-SPI): the dialog titled
TITLE goes to FOLDER through its location field (Ctrl+L, the path typed,
Enter), the names its file list shows are printed as one JSON line once the
list is whole (and the dialog saved as SCREENSHOT.png when given), then the
file NAME is clicked in the list and the dialog's "打开" button. Needs the
session bus the application registered its accessibility with, and xdotool
for the keys and clicks. Exits non-zero with what it saw when a step does not
come within its deadline.

Usage: /usr/bin/python3 file_dialog.py TITLE FOLDER NAME [SCREENSHOT.png]"""
import json
import os
import subprocess
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402
from waiting import scaled  # noqa: E402


def poll(probe, seconds):
    """The first true answer of probe(), polled for at most the scaled
    number of seconds; the last answer when none came."""
    end = time.monotonic() + scaled(seconds)
    last = None
    while time.monotonic() < end:
        try:
            last = probe()
        except GLib.Error:
            last = None  # a node went away while it was read
        if last:
            break
        time.sleep(0.1)
    return last


def until(what, probe, seconds=30.0):
    """poll(), ending the run with what was last seen when nothing came."""
    last = poll(probe, seconds)
    if not last:
        sys.exit("file_dialog: no %s in time (last seen: %r)" % (what, last))
    return last


def descendants(node, depth=0):
    yield node
    if depth > 40:
        return
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            yield from descendants(child, depth + 1)


def top_windows():
    """Every top-level window of every application on the accessibility bus."""
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        for j in range(app.get_child_count() if app else 0):
            window = app.get_child_at_index(j)
            if window is not None:
                yield window


def dialog_titled(title):
    for window in top_windows():
        if window.get_name() == title and window.get_role_name() == "file chooser":
            return window
    return None


def first(node, role, name=None):
    for found in descendants(node):
        if found.get_role_name() == role and (name is None or found.get_name() == name):
            return found
    return None


def showing(node):
    return node.get_state_set().contains(Atspi.StateType.SHOWING)


def cell_text(cell):
    """A cell's text: its own, or that of the cells it holds (an icon and a
    name)."""
    texts = [cell.get_name()] + [cell.get_child_at_index(i).get_name() for i in range(cell.get_child_count())]
    return "".join(text for text in texts if text)


def listed_names(table):
    """The texts of the Name column, top to bottom."""
    return [cell_text(table.get_accessible_at(row, 0)) for row in range(table.get_n_rows())]


def key(*keys):
    subprocess.run(["xdotool", "key", *keys], check=True, timeout=scaled(10))


def click(node):
    """A click of the first pointer button in the middle of the node."""
    box = node.get_extents(Atspi.CoordType.SCREEN)
    subprocess.run(["xdotool", "mousemove", str(box.x + box.width // 2), str(box.y + box.height // 2), "click", "1"],
                   check=True, timeout=scaled(10))


def main():
    title, folder, name = sys.argv[1], sys.argv[2].rstrip("/") + "/", sys.argv[3]
    dialog = until("dialog titled %s" % title, lambda: dialog_titled(title))
    files = until("file list", lambda: first(dialog, "table", "Files"))

    # The location field: Ctrl+L shows it focused; the path is typed (and typed
    # again should a key have been lost) until it reads exactly so.
    key("ctrl+l")
    header = until("location field", lambda: next(
        (t for t in descendants(dialog) if t.get_role_name() == "text" and showing(t)
         and t.get_state_set().contains(Atspi.StateType.FOCUSED)), None))

    def reads_folder():
        text = header.get_text(0, -1)
        if text == folder and header.get_n_selections() == 0:
            return True
        # The field completes what the folder's shown files have in common
        # ("lower." for lower.jpeg and lower.png), selected: it goes.
        if text.startswith(folder) and header.get_n_selections() == 1:
            chosen = header.get_selection(0)
            if chosen.start_offset == len(folder) and chosen.end_offset == len(text):
                key("Delete")
        return False

    def typed():
        if reads_folder():
            return True
        key("ctrl+a", "BackSpace")
        subprocess.run(["xdotool", "type", "--delay", "30", folder], check=True, timeout=scaled(30))
        return poll(reads_folder, 5)

    until("the folder typed in the location field", typed)
    # Enter goes to the folder; until the list leaves the recent files (whose
    # list has a Location column) it is pressed again.
    def recent_files_shown():
        return "Location" in [files.get_column_description(c) for c in range(files.get_n_columns())]

    for _ in range(5):
        key("Return")
        if poll(lambda: not recent_files_shown(), 5):
            break
    until("the folder shown", lambda: not recent_files_shown())

    # The list is whole once the same names show twice in a row.
    shown = [None]

    def settled():
        names, shown[0] = shown[0], listed_names(files)
        return shown[0] if shown[0] == names and name in names else None

    names = poll(settled, 30)
    if not names:
        sys.exit("file_dialog: %s not listed; the list shows %r" % (name, shown[0]))
    print(json.dumps({"names": names}, ensure_ascii=False), flush=True)
    if len(sys.argv) > 4:
        shot = os.path.join(os.path.dirname(os.path.abspath(__file__)), "window_screenshot.py")
        subprocess.run(["/usr/bin/python3", shot, title, sys.argv[4]], check=True, timeout=scaled(30))

    # A click on the name selects the row; then a click on 打开.
    row = names.index(name)
    click(files.get_accessible_at(row, 0))
    until("%s selected" % name, lambda: files.is_row_selected(row))
    click(until("the 打开 button", lambda: first(dialog, "push button", "打开")))
    until("the dialog closed", lambda: dialog_titled(title) is None)


if __name__ == "__main__":
    main()
