#!/usr/bin/env python3
"""What the system refuses anyway is refused before a tree is built for it:
`orvo-devtool md-import` of a 50 MB single-paragraph line fails with the block
limit's error at a peak resident size under four times the input.
Usage: large_input_check.py DEVTOOL"""

import os
import subprocess
import sys
import tempfile
import unittest

DEVTOOL = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tools/orvo-devtool"
INPUT_BYTES = 50_000_000


def run_measured(args, input_path):
    """Runs the command with the file on stdin; answers (status, stderr, peak RSS in bytes)."""
    with open(input_path, "rb") as stdin, tempfile.TemporaryFile() as stderr:
        process = subprocess.Popen(args, stdin=stdin, stdout=subprocess.DEVNULL, stderr=stderr)
        # wait4 reports this child's own peak, not the largest of all children.
        _, status, usage = os.wait4(process.pid, 0)
        process.returncode = os.waitstatus_to_exitcode(status)
        stderr.seek(0)
        return process.returncode, stderr.read().decode(), usage.ru_maxrss * 1024


class LargeInputCheck(unittest.TestCase):
    def test_a_50_mb_paragraph_is_refused_before_its_inlines_are_parsed(self):
        words = "ordinary *words* with **strong** text, `code` and a [link](https://example.com) "
        with tempfile.NamedTemporaryFile(suffix=".md") as document:
            document.write((words * (INPUT_BYTES // len(words) + 1))[:INPUT_BYTES].encode())
            document.flush()
            status, stderr, peak = run_measured([DEVTOOL, "md-import"], document.name)
        self.assertEqual(status, 1, stderr)
        self.assertEqual(stderr.strip(), "block schema is invalid: content exceeds the one MiB block limit")
        print(f"md-import of a {INPUT_BYTES:,}-byte paragraph: refused at a peak of {peak / 2**20:.0f} MiB")
        if os.environ.get("ORVO_SANITIZED") != "1":
            self.assertLess(peak, 4 * INPUT_BYTES)


if __name__ == "__main__":
    unittest.main()
