#!/usr/bin/env python3
"""Refuses includes that break the layering. Usage: check_layers.py [ROOT]

- core/ includes neither storage/ nor desktop/; storage/ does not include desktop/.
- desktop/ is split into the targets of desktop/targets.txt: a file may include
  another target's headers only when its target lists that target; the
  includes between desktop targets form no cycle.
- SQLite (<sqlite3.h>, sqlite3_ calls) stays in storage/; GTK, GLib and WebKit
  headers stay in the platform target; curl headers stay in the http target.
- storage/**/*_internal.h (the store's raw connection and the like) is
  included only inside storage/.
- core/ and storage/ are built in floors (core/floors.txt,
  storage/floors.txt): a file includes headers of its own folder and of
  folders on lower floors only; folders on one floor do not include each
  other. storage/profile_store/profile_store.h includes no family.
- SQL stays in storage/: core/ and desktop/ hold no SQL text (a string
  literal that begins with an SQL statement) and desktop/ includes none of
  the SQLite wrapper's headers (storage/sqlite/) nor names its types.
- Heavy headers stay out of headers.

Prints every refusal as "path:line: why" and exits 1 when there is one.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
SQLITE_CALL = re.compile(r"\bsqlite3_\w+")
# A string literal (plain or raw) that begins with an SQL statement's keyword.
SQL_TEXT = re.compile(r'(?:R"\w*\(\s*|")(?:SELECT|INSERT|UPDATE|DELETE|REPLACE|CREATE|DROP|ALTER|PRAGMA|BEGIN|'
                      r'COMMIT|ROLLBACK|SAVEPOINT|RELEASE|WITH|VACUUM|ATTACH|DETACH|ANALYZE|REINDEX|EXPLAIN)[ ;]')
# The SQLite wrapper: its headers and its types, which only storage/ handles.
WRAPPER_HEADER = "storage/sqlite/"
WRAPPER_TYPES = re.compile(r"\bstorage::(Database|Statement|Transaction|ReadTransaction|OpenMode|OpenOptions)\b")
# The layers built in floors, each with its table.
FLOORED_LAYERS = ("core", "storage")
# The profile store's header declares the families it hands out and includes
# nothing above this folder: each caller includes the families it uses.
STORE_HEADER = "storage/profile_store/profile_store.h"
STORE_HEADER_CEILING = "store_handle"
SOURCE_DIRS = ("core", "storage", "desktop", "tools")
SOURCE_SUFFIXES = (".h", ".cpp")

# The desktop files that may still use SQLite directly: none; the store's
# callers go through storage's functions and error kinds.
SQLITE_EXEMPT: set = set()

# Includes of another desktop target that its table row does not allow yet:
# (file, included target). Empty: every include keeps to the table.
TARGET_EXEMPT: set = set()

# Platform libraries and the desktop target that alone may include them.
GUI_HEADERS = re.compile(r"^(gtk/|gdk/|gdk-pixbuf/|glib|gio/|gobject/|webkit2/|jsc/|JavaScriptCore/|libsoup/)")
CURL_HEADERS = re.compile(r"^curl/")
HEAVY_IN_HEADERS = {"nlohmann/json.hpp", "sqlite3.h", "curl/curl.h", "gtk/gtk.h", "webkit2/webkit2.h"}


class Table:
    """desktop/targets.txt: name, folder and allowed targets per row."""

    def __init__(self, path):
        self.rows = []  # (name, folder, allowed set), lowest first
        self.problems = []
        seen = []
        with open(path, encoding="utf-8") as handle:
            for number, line in enumerate(handle, 1):
                fields = line.split("#", 1)[0].split()
                if not fields:
                    continue
                where = "desktop/targets.txt:%d" % number
                if len(fields) < 3:
                    self.problems.append("%s: a row needs a name, a folder and what it may include" % where)
                    continue
                name, folder, allowed = fields[0], fields[1], fields[2:]
                if name in seen:
                    self.problems.append("%s: target %s is listed twice" % (where, name))
                if allowed == ["*"]:
                    allowed = list(seen)
                elif allowed == ["-"]:
                    allowed = []
                for other in allowed:
                    if other not in seen:
                        self.problems.append(
                            "%s: %s may include only targets on earlier lines, not %s" % (where, name, other))
                self.rows.append((name, folder.strip("/"), set(allowed)))
                seen.append(name)

    def target_of(self, path):
        """The target of a path below desktop/: "main" for the process entry,
        None for a folder no row names."""
        inner = path[len("desktop/"):]
        if "/" not in inner:
            return "main" if inner == "main.cpp" else self.name_of_folder(".")
        best = None
        for name, folder, _ in self.rows:
            if folder != "." and (inner == folder or inner.startswith(folder + "/")):
                if best is None or len(folder) > len(best[1]):
                    best = (name, folder)
        return best[0] if best else None

    def name_of_folder(self, folder):
        for name, row_folder, _ in self.rows:
            if row_folder == folder:
                return name
        return None

    def allowed(self, name):
        for row_name, _, allowed in self.rows:
            if row_name == name:
                return allowed
        return set()


class Floors:
    """<layer>/floors.txt: a floor's name and its folders per row, lowest
    first ("." is the files directly in the layer's folder)."""

    def __init__(self, root, layer):
        self.layer = layer
        self.where = "%s/floors.txt" % layer
        self.level = {}  # folder -> (index, floor name)
        self.problems = []
        path = os.path.join(root, layer, "floors.txt")
        if not os.path.exists(path):
            self.problems.append("%s: missing (the floors of %s/, lowest first)" % (self.where, layer))
            return
        with open(path, encoding="utf-8") as handle:
            for number, line in enumerate(handle, 1):
                fields = line.split("#", 1)[0].split()
                if not fields:
                    continue
                if len(fields) < 2:
                    self.problems.append("%s:%d: a row needs a floor's name and its folders" % (self.where, number))
                    continue
                for folder in fields[1:]:
                    folder = folder.strip("/") or "."
                    if folder in self.level:
                        self.problems.append("%s:%d: folder %s is on two floors" % (self.where, number, folder))
                    self.level[folder] = (number, fields[0])

    @staticmethod
    def folder_of(inner):
        return inner.split("/", 1)[0] if "/" in inner else "."


def source_files(root):
    for top in SOURCE_DIRS:
        for directory, folders, files in os.walk(os.path.join(root, top)):
            folders.sort()
            for file in sorted(files):
                if file.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(directory, file), root).replace(os.sep, "/")


def without_comment(line):
    return line.split("//", 1)[0]


def find_cycles(edges):
    """Each elementary cycle's smallest rotation, found by depth-first search
    from every node (the graph has a dozen nodes)."""
    cycles = set()

    def walk(start, node, path):
        for nxt in sorted(edges.get(node, ())):
            if nxt == start:
                cycle = path[:]
                turn = cycle.index(min(cycle))
                cycles.add(tuple(cycle[turn:] + cycle[:turn]))
            elif nxt not in path and nxt > start:
                walk(start, nxt, path + [nxt])

    for start in sorted(edges):
        walk(start, start, [start])
    return sorted(cycles)


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    problems = []
    table = Table(os.path.join(root, "desktop", "targets.txt"))
    problems.extend(table.problems)
    target_edges = {}  # desktop target -> {target: first include that links them}

    floors = {layer: Floors(root, layer) for layer in FLOORED_LAYERS}
    for layer_floors in floors.values():
        problems.extend(layer_floors.problems)
    for path in source_files(root):
        layer = path.split("/", 1)[0]
        target = table.target_of(path) if layer == "desktop" else None
        if layer == "desktop" and target is None:
            problems.append("%s: its folder belongs to no desktop target (add a row to desktop/targets.txt)" % path)
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as handle:
            lines = handle.read().splitlines()
        own_floor = None
        if layer in floors and floors[layer].level:
            folder = Floors.folder_of(path[len(layer) + 1:])
            own_floor = floors[layer].level.get(folder)
            if own_floor is None:
                problems.append("%s: its folder is on no floor of %s (add it to a row)" % (path, floors[layer].where))
        for number, line in enumerate(lines, 1):
            where = "%s:%d" % (path, number)
            match = INCLUDE.match(line)
            if not match:
                code = without_comment(line)
                if layer in ("core", "desktop") and path not in SQLITE_EXEMPT and SQLITE_CALL.search(code):
                    problems.append("%s: SQLite is used only in storage/" % where)
                if layer in ("core", "desktop") and SQL_TEXT.search(code):
                    problems.append("%s: SQL text belongs in storage/ (give the family a typed function)" % where)
                if layer == "desktop" and WRAPPER_TYPES.search(code):
                    problems.append("%s: the SQLite wrapper's types stay in storage/ (%s)"
                                    % (where, WRAPPER_TYPES.search(code).group(0)))
                continue
            header = match.group(2)
            if own_floor is not None and header.startswith(layer + "/"):
                included = Floors.folder_of(header[len(layer) + 1:])
                other = floors[layer].level.get(included)
                if other is not None and included != Floors.folder_of(path[len(layer) + 1:]) and other[0] >= own_floor[0]:
                    problems.append("%s: %s on floor %s may include only lower floors, not %s on floor %s (%s)"
                                    % (where, Floors.folder_of(path[len(layer) + 1:]), own_floor[1], included,
                                       other[1], header))
            if path == STORE_HEADER and header.startswith("storage/"):
                level = floors["storage"].level
                ceiling = level.get(STORE_HEADER_CEILING, (0, ""))[0]
                if level.get(Floors.folder_of(header[len("storage/"):]), (0, ""))[0] > ceiling:
                    problems.append("%s: the profile store declares its families without including them (%s)"
                                    % (where, header))
            if layer == "desktop" and header.startswith(WRAPPER_HEADER):
                problems.append("%s: %s is the SQLite wrapper of storage/; call a family's functions" % (where, header))
            if layer == "core" and header.startswith(("storage/", "desktop/")):
                problems.append("%s: core/ must stay free of the store and the application (%s)" % (where, header))
            if layer == "storage" and header.startswith("desktop/"):
                problems.append("%s: storage/ must not include the application (%s)" % (where, header))
            if header.startswith("storage/") and header.endswith("_internal.h") and layer != "storage":
                problems.append("%s: %s is internal to storage/; call the store's functions" % (where, header))
            if header == "sqlite3.h" and layer in ("core", "desktop") and path not in SQLITE_EXEMPT:
                problems.append("%s: <sqlite3.h> belongs in storage/" % where)
            if GUI_HEADERS.match(header) and not (layer == "desktop" and target == "platform"):
                problems.append("%s: GTK, GLib and WebKit headers belong in desktop/platform/ (%s)" % (where, header))
            if CURL_HEADERS.match(header) and not (layer == "desktop" and target == "http"):
                problems.append("%s: curl headers belong in desktop/http/ (%s)" % (where, header))
            if path.endswith(".h") and header in HEAVY_IN_HEADERS:
                problems.append("%s: %s belongs in a .cpp file (use nlohmann/json_fwd.hpp or an opaque type)"
                                % (where, header))
            if layer != "desktop" or target in (None, "main") or not header.startswith("desktop/"):
                continue
            included = table.target_of(header)
            if included is None or included == target or (path, included) in TARGET_EXEMPT:
                continue
            target_edges.setdefault(target, {}).setdefault(included, where)
            if included == "main" or included not in table.allowed(target):
                problems.append("%s: desktop target %s may not include %s (%s)" % (where, target, included, header))

    for cycle in find_cycles({name: set(others) for name, others in target_edges.items()}):
        steps = list(cycle) + [cycle[0]]
        witnesses = ", ".join(target_edges[a][b] for a, b in zip(steps, steps[1:]))
        problems.append("cycle between desktop targets: %s (%s)" % (" -> ".join(steps), witnesses))

    for problem in problems:
        print(problem)
    if problems:
        return 1
    print("include direction: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
