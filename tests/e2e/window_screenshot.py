"""Saves a PNG of one visible top-level window of the X display, found by its
exact title, as the X server shows it (read back from the root window). With
--pid, the largest visible window of that process, or the whole screen when
it shows none (a window not mapped yet, a process gone); with --id, the window
of that X id (a dialog titled like its window).
Usage: /usr/bin/python3 window_screenshot.py TITLE OUTPUT.png
       /usr/bin/python3 window_screenshot.py --pid PID OUTPUT.png
       /usr/bin/python3 window_screenshot.py --id WINDOW OUTPUT.png
"""
import subprocess
import sys

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402
from x_windows import visible_window, visible_windows_of, window_geometry  # noqa: E402


def largest_window_of(pid):
    """The geometry of the largest visible window of `pid`, or None."""
    geometries = []
    for window in visible_windows_of(pid) if pid > 0 else []:
        try:
            geometries.append(window_geometry(window))
        except subprocess.CalledProcessError:
            pass  # destroyed since the search
    return max(geometries, key=lambda g: g[2] * g[3], default=None)


def main():
    root = Gdk.get_default_root_window()
    if sys.argv[1] == "--pid":
        output = sys.argv[3]
        geometry = largest_window_of(int(sys.argv[2]))
        if geometry is None:
            geometry = (0, 0, root.get_width(), root.get_height())
    elif sys.argv[1] == "--id":
        output = sys.argv[3]
        geometry = window_geometry(sys.argv[2])
    else:
        output = sys.argv[2]
        geometry = window_geometry(visible_window(sys.argv[1]))
    x, y, width, height = geometry
    pixbuf = Gdk.pixbuf_get_from_window(root, x, y, width, height)
    if pixbuf is None:
        raise SystemExit("the window could not be read back")
    pixbuf.savev(output, "png", [], [])
    print(f"{output} {width}x{height}")


if __name__ == "__main__":
    main()
