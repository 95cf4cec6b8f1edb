"""Saves a PNG of one visible top-level window of the X display, found by its
exact title, as the X server shows it (read back from the root window).
Usage: /usr/bin/python3 window_screenshot.py TITLE OUTPUT.png
"""
import subprocess
import sys

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402
from x_windows import visible_window  # noqa: E402


def window_geometry(title):
    shell = subprocess.run(["xdotool", "getwindowgeometry", "--shell", visible_window(title)],
                           capture_output=True, text=True, check=True).stdout
    values = dict(line.split("=", 1) for line in shell.split())
    return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])


def main():
    title, output = sys.argv[1], sys.argv[2]
    x, y, width, height = window_geometry(title)
    root = Gdk.get_default_root_window()
    pixbuf = Gdk.pixbuf_get_from_window(root, x, y, width, height)
    if pixbuf is None:
        raise SystemExit("the window could not be read back")
    pixbuf.savev(output, "png", [], [])
    print(f"{output} {width}x{height}")


if __name__ == "__main__":
    main()
