"""No storage floor's library needs a symbol that only a higher floor defines.

storage/CMakeLists.txt builds one static library per floor of
storage/floors.txt, each linking the floor below it. A lower floor that calls a
function defined on a higher floor (declared low, defined high: the include
check cannot see it) fails the link only when the linker has not already pulled
in the higher object for another reason, which unity batches make likely. This
check reads the libraries' symbol tables with nm instead, so the rule holds
whatever the batching.

Usage: storage_link_floors_check.py [--swapped FLOOR FLOOR] SOURCE_DIR STORAGE_BUILD_DIR
(--swapped: the check's own test; the order with the two floors exchanged must be refused.)
"""
import os
import subprocess
import sys


def floors(source_dir):
    with open(os.path.join(source_dir, "storage", "floors.txt")) as table:
        return [line.split()[0] for line in table if line[:1].isalpha()]


def symbols(library):
    """The external symbols the library defines and the ones it needs, from one nm listing."""
    listed = subprocess.run(["nm", "-C", "-g", library], capture_output=True, text=True, check=True).stdout
    defined = set()
    needed = set()
    for line in listed.splitlines():
        text = line.strip()
        if text.startswith("U "):
            needed.add(text[2:])
            continue
        parts = text.split(" ", 2)
        if len(parts) == 3 and parts[1] in "TWVDBR":
            defined.add(parts[2])
    return defined, needed


def faults_of(names, build_dir):
    defined = {}
    needed = {}
    for name in names:
        defined[name], needed[name] = symbols(os.path.join(build_dir, f"liborvo_storage_{name}.a"))
    faults = []
    for low, name in enumerate(names):
        own_or_lower = set().union(*(defined[n] for n in names[:low + 1]))
        for higher in names[low + 1:]:
            for symbol in sorted((needed[name] & defined[higher]) - own_or_lower):
                faults.append(f"storage floor {name} needs {symbol}, defined on the higher floor {higher}")
    return faults


def main():
    # --swapped A B: the order with floors A and B exchanged must be refused
    # (the check's own test: B uses A, so with A above B it needs a higher floor).
    swapped = None
    arguments = sys.argv[1:]
    if arguments and arguments[0] == "--swapped":
        swapped, arguments = arguments[1:3], arguments[3:]
    source_dir, build_dir = arguments
    names = [name for name in floors(source_dir)
             if os.path.exists(os.path.join(build_dir, f"liborvo_storage_{name}.a"))]
    if len(names) < 2:
        print(f"fewer than two floor libraries in {build_dir}", file=sys.stderr)
        return 1
    if swapped:
        a, b = names.index(swapped[0]), names.index(swapped[1])
        names[a], names[b] = names[b], names[a]
        faults = faults_of(names, build_dir)
        if not faults:
            print(f"the order with {swapped[0]} and {swapped[1]} exchanged was not refused", file=sys.stderr)
            return 1
        print(f"refused as it should be: {faults[0]}")
        return 0
    faults = faults_of(names, build_dir)
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        return 1
    print(f"storage link floors: ok ({len(names)} libraries)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
