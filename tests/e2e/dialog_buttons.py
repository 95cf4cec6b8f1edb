"""Prints, as one JSON line, the two push buttons of the shown confirmation
(a message dialog, AT-SPI role "alert") whose text is MESSAGE, read through the accessibility
tree: each button's name, whether it holds the keyboard focus, and where it
is on the screen ({name, focused, x, y, width, height}, left to right). Needs
the session bus the application registered its accessibility with. Exits
non-zero when no such dialog shows within its deadline.

Usage: /usr/bin/python3 dialog_buttons.py MESSAGE"""
import json
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402
from file_dialog import descendants, top_windows  # noqa: E402
from waiting import scaled  # noqa: E402


def shown_alert(message):
    for window in top_windows():
        if window.get_role_name() != "alert" or not window.get_state_set().contains(Atspi.StateType.SHOWING):
            continue
        if any(node.get_role_name() == "label" and node.get_name() == message for node in descendants(window)):
            return window
    return None


def buttons(dialog):
    found = []
    for node in descendants(dialog):
        if node.get_role_name() != "push button":
            continue
        box = node.get_extents(Atspi.CoordType.SCREEN)
        found.append({"name": node.get_name(),
                      "focused": node.get_state_set().contains(Atspi.StateType.FOCUSED),
                      "x": box.x, "y": box.y, "width": box.width, "height": box.height})
    return sorted(found, key=lambda button: button["x"])


def main():
    message = sys.argv[1]
    end = time.monotonic() + scaled(30)
    while True:
        try:
            dialog = shown_alert(message)
            # The focus is set as the dialog is shown: read once both buttons are laid out.
            found = buttons(dialog) if dialog else []
            if len(found) == 2 and all(button["width"] > 0 for button in found):
                print(json.dumps(found, ensure_ascii=False), flush=True)
                return
        except GLib.Error:
            pass  # a node went away while it was read
        if time.monotonic() > end:
            sys.exit("dialog_buttons: no dialog showing %r in time" % message)
        time.sleep(0.1)


if __name__ == "__main__":
    main()
