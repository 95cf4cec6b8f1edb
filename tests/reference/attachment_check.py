#!/usr/bin/env python3
"""Records an image attachment from a PNG that Python writes (zlib and struct)
through the real orvo-devtool, and checks the stored record against tools
nobody here wrote: sha256sum for the content hash, stat for the byte size,
the sqlite3 CLI for the row. Also checks that a GIF is refused and nothing
is written. Usage: attachment_check.py DEVTOOL"""

import json
import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

import devtool_batch

DEVTOOL = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tools/orvo-devtool"


def devtool(*args, check=True):
    result = devtool_batch.run([DEVTOOL, *args], capture_output=True, text=True, check=False)
    if check and result.returncode != 0:
        raise AssertionError(f"orvo-devtool {' '.join(args)} failed: {result.stderr}")
    return result


def run(*command):
    return subprocess.run(command, capture_output=True, text=True, check=True).stdout


def png_bytes(width, height):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    rows = b"".join(b"\x00" + bytes((x * 7 + y * 13) % 256 for x in range(width * 3)) for y in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")


class AttachmentCheck(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.store = os.path.join(self.dir.name, "workspace.sqlite3")
        devtool("store", "open", self.store)
        self.inbox = run("sqlite3", self.store, "SELECT id FROM documents WHERE is_inbox = 1").strip()

    def tearDown(self):
        self.dir.cleanup()

    def write(self, name, data):
        path = os.path.join(self.dir.name, name)
        with open(path, "wb") as file:
            file.write(data)
        return path

    def test_png_hash_and_size_match_the_file(self):
        image = self.write("picture.png", png_bytes(37, 23))
        attachment = json.loads(devtool("store", "attach-image", self.store, self.inbox, image).stdout)
        self.assertEqual(attachment["contentHash"], run("sha256sum", image).split()[0])
        self.assertEqual(attachment["byteSize"], int(run("stat", "-c", "%s", image)))
        self.assertEqual(attachment["mediaType"], "image/png")
        self.assertEqual(attachment["documentId"], self.inbox)
        self.assertRegex(attachment["localPath"], r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\.attachment$")
        row = run("sqlite3", "-separator", "|", self.store,
                  "SELECT content_hash, byte_size, media_type, local_path FROM attachments").strip()
        self.assertEqual(row, "|".join([attachment["contentHash"], str(attachment["byteSize"]), "image/png",
                                        attachment["localPath"]]))
        document = json.loads(devtool("store", "get-document", self.store, self.inbox).stdout)
        image_block = document["blocks"][-1]
        self.assertEqual(image_block["kind"], "image")
        self.assertEqual(image_block["properties"]["attachmentId"], attachment["id"])

    def test_gif_is_refused_and_nothing_is_written(self):
        gif = self.write("picture.gif", b"GIF89a\x01\x00\x01\x00\x00\x00\x00;")
        result = devtool("store", "attach-image", self.store, self.inbox, gif, check=False)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("document attachment metadata is invalid", result.stderr)
        self.assertEqual(run("sqlite3", self.store, "SELECT count(*) FROM attachments").strip(), "0")
        self.assertEqual(run("sqlite3", self.store, "SELECT count(*) FROM changesets").strip(), "0")

    def test_a_directory_is_refused_with_an_error(self):
        result = devtool("store", "attach-image", self.store, self.inbox, self.dir.name, check=False)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("not a regular file", result.stderr)
        self.assertEqual(run("sqlite3", self.store, "SELECT count(*) FROM attachments").strip(), "0")

    def test_missing_and_special_files_are_refused_with_their_reasons(self):
        fifo = os.path.join(self.dir.name, "pipe")
        os.mkfifo(fifo)
        cases = [(os.path.join(self.dir.name, "missing.png"), "not found"),
                 (fifo, "not a regular file"),
                 ("/dev/zero", "not a regular file"),
                 # A regular file by its type whose reads fail.
                 ("/proc/self/mem", "read mem: Input/output error")]
        for path, reason in cases:
            with self.subTest(path=path):
                result = devtool("store", "attach-image", self.store, self.inbox, path, check=False)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(result.stderr.strip(), "cannot read %s: %s" % (path, reason))
        self.assertEqual(run("sqlite3", self.store, "SELECT count(*) FROM attachments").strip(), "0")


if __name__ == "__main__":
    unittest.main()
