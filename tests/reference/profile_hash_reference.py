#!/usr/bin/env python3
"""Profile content hashes computed with Python's hashlib alone, as the
independent reference of the profile-hashing tests.

Usage: profile_hash_reference.py DIRECTORY
Prints one line per regular file directly in DIRECTORY ("file NAME HEX"),
then "tree HEX" for the whole tree fed as a source tree: per entry in byte
order of names, a tag byte (d or f), the label's length as 8 bytes
little-endian and the UTF-8 label ("sources", "sources/<relative path>");
a file's header is followed by its size (8 bytes little-endian) and its bytes.
"""
import hashlib
import os
import struct
import sys


def header(digest, tag, label):
    encoded = label.encode("utf-8")
    digest.update(tag + struct.pack("<Q", len(encoded)) + encoded)


def feed_tree(digest, directory, relative):
    header(digest, b"d", "sources" if not relative else "sources/" + relative)
    names = sorted(os.listdir(directory), key=lambda n: n.encode("utf-8"))
    for name in names:
        path = os.path.join(directory, name)
        child = name if not relative else relative + "/" + name
        if os.path.isdir(path) and not os.path.islink(path):
            feed_tree(digest, path, child)
        else:
            with open(path, "rb") as f:
                data = f.read()
            header(digest, b"f", "sources/" + child)
            digest.update(struct.pack("<Q", len(data)))
            digest.update(data)


def main():
    top = sys.argv[1]
    for name in sorted(os.listdir(top), key=lambda n: n.encode("utf-8")):
        path = os.path.join(top, name)
        if os.path.isfile(path) and not os.path.islink(path):
            with open(path, "rb") as f:
                print("file", name, hashlib.sha256(f.read()).hexdigest())
    digest = hashlib.sha256()
    feed_tree(digest, top, "")
    print("tree", digest.hexdigest())


if __name__ == "__main__":
    main()
