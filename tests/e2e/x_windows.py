"""Finding the mapped top-level windows of the X display."""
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
