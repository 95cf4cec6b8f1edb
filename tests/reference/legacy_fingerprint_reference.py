#!/usr/bin/env python3
"""The fingerprint of a legacy single-database workspace computed with
Python's hashlib alone, as the independent reference of the migration tests.

Usage: legacy_fingerprint_reference.py DIRECTORY
Builds the byte stream: "orvo-plen-legacy-workspace-v1" and a zero byte; for
"orvo-plen.sqlite3", its "-wal" and its "-journal", in this order, the file
(tag f, the name's length as 8 bytes little-endian, the name, the size as 8
bytes little-endian, the bytes) or, when absent, a header with tag m; then the
"sources" tree as profile_hash_reference.py feeds it, or an m header
"sources". Prints the SHA-256 of the stream in hex.
"""
import hashlib
import os
import struct
import sys

root = sys.argv[1]
stream = bytearray(b"orvo-plen-legacy-workspace-v1\0")


def header(tag, label):
    data = label.encode()
    stream.extend(tag + struct.pack("<Q", len(data)) + data)


def named_file(label, path):
    with open(path, "rb") as handle:
        data = handle.read()
    header(b"f", label)
    stream.extend(struct.pack("<Q", len(data)) + data)


def tree(directory, relative):
    header(b"d", "sources" if relative == "" else "sources/" + relative)
    for name in sorted(os.listdir(directory), key=lambda n: n.encode()):
        path = os.path.join(directory, name)
        child = name if relative == "" else relative + "/" + name
        if os.path.isdir(path):
            tree(path, child)
        else:
            named_file("sources/" + child, path)


for name in ("orvo-plen.sqlite3", "orvo-plen.sqlite3-wal", "orvo-plen.sqlite3-journal"):
    path = os.path.join(root, name)
    if os.path.lexists(path):
        named_file(name, path)
    else:
        header(b"m", name)
sources = os.path.join(root, "sources")
if os.path.lexists(sources):
    tree(sources, "")
else:
    header(b"m", "sources")
print(hashlib.sha256(bytes(stream)).hexdigest())
