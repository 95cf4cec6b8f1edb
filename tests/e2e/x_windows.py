"""Finding the mapped top-level windows of the X display, and where they are."""
import subprocess

from waiting import wait_for


def _search(criteria, what):
    """The ids `xdotool search --onlyvisible` answers for `criteria` (none when
    nothing matches).

    The xdotool Debian ships ends its search on BadWindow when any other
    window (a tooltip, a popup the web view closes) is destroyed while it
    walks the tree, answering no window at all; such a search, which unlike a
    search that matched nothing prints an error, is made again."""
    def search():
        found = subprocess.run(["xdotool", "search", "--onlyvisible", *criteria],
                               capture_output=True, text=True)
        return None if found.stderr else (found.stdout.split(),)

    return wait_for(search, "a whole search for " + what)[0]


def visible_windows(title):
    """The ids of the mapped windows titled exactly `title`."""
    return _search(["--name", f"^{title}$"], f"windows titled {title!r}")


def visible_windows_of(pid):
    """The ids of the mapped windows of process `pid`."""
    return _search(["--pid", str(pid)], f"the windows of process {pid}")


def visible_window(title, seconds=10.0):
    """The id of a mapped window titled exactly `title`, waited for."""
    return wait_for(lambda: visible_windows(title), f"a visible window titled {title!r}", seconds)[0]


def window_geometry(window):
    """(x, y, width, height) of `window` on the screen, from xwininfo's absolute
    position. Under a reparenting window manager (openbox) Debian's
    `xdotool getwindowgeometry` adds the window's offset inside its frame a
    second time."""
    shown = subprocess.run(["xwininfo", "-id", str(window)], capture_output=True, text=True, check=True).stdout
    values = {}
    for line in shown.splitlines():
        label, _, value = line.strip().partition(":")
        values[label] = value.strip()
    return (int(values["Absolute upper-left X"]), int(values["Absolute upper-left Y"]),
            int(values["Width"]), int(values["Height"]))
