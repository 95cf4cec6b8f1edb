"""Finding top-level windows of the X display by their exact title."""
import subprocess

from waiting import wait_for


def visible_windows(title):
    """The ids of the mapped windows titled exactly `title` (none when there
    is no such window).

    The xdotool Debian ships ends its search on BadWindow when any other
    window (a tooltip, a popup the web view closes) is destroyed while it
    walks the tree, answering no window at all; such a search is made again."""
    def search():
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                               capture_output=True, text=True)
        return None if found.stderr else (found.stdout.split(),)

    return wait_for(search, f"a whole search for windows titled {title!r}")[0]


def visible_window(title, seconds=10.0):
    """The id of a mapped window titled exactly `title`, waited for."""
    return wait_for(lambda: visible_windows(title), f"a visible window titled {title!r}", seconds)[0]
