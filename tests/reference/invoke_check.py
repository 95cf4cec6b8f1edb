#!/usr/bin/env python3
"""Runs application commands against real store files through
`orvo-devtool invoke` and checks the result with tools nobody here wrote.
Usage: invoke_check.py DEVTOOL"""

import json
import os
import sys
import tempfile
import unittest

import devtool_batch

DEVTOOL = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tools/orvo-devtool"


def devtool(*args, stdin="", check=True):
    return devtool_batch.checked(DEVTOOL, list(args), stdin=stdin, check=check)


class InvokeCheck(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.store = os.path.join(self.dir.name, "workspace.sqlite3")
        devtool("store", "open", self.store)

    def tearDown(self):
        self.dir.cleanup()

    def test_a_command_without_a_handler_answers_the_shells_error_and_exit_1(self):
        result = devtool("invoke", self.store, "bootstrap_workspace", check=False)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, "")
        self.assertEqual(json.loads(result.stderr.strip().splitlines()[-1]), "Command bootstrap_workspace not found")

    def test_usage(self):
        self.assertEqual(devtool("invoke", self.store, check=False).returncode, 1)


if __name__ == "__main__":
    unittest.main()
