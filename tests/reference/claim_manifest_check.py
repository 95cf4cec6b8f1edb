#!/usr/bin/env python3
"""Checks `orvo-devtool claim-manifest` with tools nobody here wrote: Python's
hashlib and json, the sqlite3 CLI and sha256sum, on a store filled through the
real orvo-devtool (notebooks, a chunked source, an image attachment).
Usage: claim_manifest_check.py DEVTOOL"""

import hashlib
import json
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

import devtool_batch

DEVTOOL = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tools/orvo-devtool"


def png_bytes(width, height):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    rows = b"".join(b"\x00" + bytes((x * 5 + y) % 256 for x in range(width * 3)) for y in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")


def devtool(*args, stdin=""):
    return devtool_batch.checked(DEVTOOL, list(args), stdin).stdout


class ClaimManifestCheck(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.store = os.path.join(self.dir.name, "ws.sqlite3")
        devtool("store", "open", self.store)
        for name in ["Zeta", "Alpha", "Mid"]:
            devtool("store", "create-notebook", self.store, name)
        for name in ["b.txt", "a.txt"]:
            source = json.loads(devtool("store", "source", self.store, "create", name, "workspace-knowledge",
                                        stdin="bytes of " + name))
            devtool("store", "source", self.store, "store-chunks", source["id"],
                    stdin="first part\n\nsecond part of " + name)
        inbox = self.sql("SELECT id FROM documents WHERE is_inbox = 1")
        image = os.path.join(self.dir.name, "picture.png")
        with open(image, "wb") as file:
            file.write(png_bytes(9, 7))
        devtool("store", "attach-image", self.store, inbox, image)

    def tearDown(self):
        self.dir.cleanup()

    def sql(self, statement):
        return devtool_batch.sqlite3_cli(self.store, statement).strip()

    def manifest(self):
        text, hash_line, rest = devtool("claim-manifest", self.store).split("\n")
        self.assertEqual(rest, "")
        return text, hash_line

    def test_hash_is_sha256_of_the_text(self):
        text, digest = self.manifest()
        self.assertEqual(hashlib.sha256(text.encode()).hexdigest(), digest)
        path = os.path.join(self.dir.name, "manifest.txt")
        with open(path, "wb") as file:
            file.write(text.encode())
        self.assertEqual(subprocess.run(["sha256sum", path], capture_output=True, text=True,
                                        check=True).stdout.split()[0], digest)

    def test_shape(self):
        text, _ = self.manifest()
        self.assertNotIn("localPath", text)
        manifest = json.loads(text)
        self.assertEqual(list(manifest), ["schemaVersion", "snapshot", "sources", "attachments"])
        self.assertEqual(manifest["schemaVersion"], 3)
        for key in ["notebooks", "documents"]:
            ids = [item["id"] for item in manifest["snapshot"][key]]
            self.assertEqual(ids, sorted(ids, key=str.encode))
        self.assertEqual(len(manifest["snapshot"]["notebooks"]), 3)
        ids = [entry["source"]["id"] for entry in manifest["sources"]]
        self.assertEqual(len(ids), 2)
        self.assertEqual(ids, sorted(ids, key=str.encode))
        for entry in manifest["sources"]:
            self.assertEqual(list(entry), ["source", "chunks"])
            self.assertEqual(list(entry["source"]), sorted(entry["source"], key=str.encode))
            ordinals = [chunk["ordinal"] for chunk in entry["chunks"]]
            self.assertEqual(ordinals, sorted(ordinals))
        self.assertEqual(len(manifest["attachments"]), 1)
        for attachment in manifest["attachments"]:
            self.assertEqual(list(attachment), ["blockId", "byteSize", "contentHash", "documentId", "id",
                                                "mediaType", "workspaceId"])

    def test_what_the_hash_follows(self):
        _, first = self.manifest()
        self.assertEqual(self.manifest()[1], first)
        self.sql("UPDATE source_files SET local_path = local_path || '.moved'; "
                 "UPDATE attachments SET local_path = 'other.attachment'")
        self.assertEqual(self.manifest()[1], first)
        self.sql("UPDATE notebooks SET name = 'Renamed' WHERE name = 'Mid'")
        self.assertNotEqual(self.manifest()[1], first)


if __name__ == "__main__":
    unittest.main()
