"""Runs orvo-devtool cases through one `orvo-devtool batch` process instead
of one process per case. `run` takes the arguments subprocess.run takes for
`[DEVTOOL, VERB, ARGS...]` and answers the same CompletedProcess: the exit
status, standard output and standard error the case would have had as its own
process. The cases and answers travel as Base64 fields (Python's base64
module on this side), so any bytes pass unchanged.

A batch process that dies (a crash, a sanitizer report) fails the case that
was running and is started afresh for the next one; a case that runs past its
timeout raises subprocess.TimeoutExpired, as subprocess.run does."""

import atexit
import base64
import os
import select
import subprocess

_batches = {}


class _Batch:
    def __init__(self, program):
        self.program = program
        self.process = None
        self.pending = b""  # read past the last answer

    def start(self):
        # The batch's own standard error (crash reports) goes to the check's.
        self.process = subprocess.Popen([self.program, "batch"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.pending = b""

    def stop(self):
        if self.process is None:
            return None
        process, self.process = self.process, None
        try:
            process.stdin.close()
        except BrokenPipeError:
            pass
        status = process.wait()
        process.stdout.close()
        return status

    def kill(self):
        if self.process is not None:
            self.process.kill()
            self.stop()

    def read_line(self, timeout):
        """The next answer line without its line feed; b"" when the process
        ended, None when nothing came within `timeout` seconds."""
        fd = self.process.stdout.fileno()
        chunks = [self.pending]
        while b"\n" not in chunks[-1]:
            ready, _, _ = select.select([fd], [], [], timeout)
            if not ready:
                self.pending = b"".join(chunks)
                return None
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                return b""
            chunks.append(chunk)
        line, self.pending = b"".join(chunks).split(b"\n", 1)
        return line

    def run(self, words, data, timeout):
        if self.process is None:
            self.start()
        line = b" ".join(base64.b64encode(field) for field in [data, *words]) + b"\n"
        try:
            self.process.stdin.write(line)
            self.process.stdin.flush()
        except BrokenPipeError:
            pass  # the read below reports the ended process
        answer = self.read_line(timeout)
        if answer is None:
            self.kill()
            raise subprocess.TimeoutExpired([self.program, *words], timeout)
        if answer == b"":
            status = self.stop()
            raise AssertionError(f"orvo-devtool batch ended with status {status} during "
                                 f"{[w.decode('utf-8', 'replace') for w in words]}")
        status, out, err = answer.split(b" ")
        return int(status), base64.b64decode(out, validate=True), base64.b64decode(err, validate=True)


def _close_all():
    for batch in _batches.values():
        status = batch.stop()
        if status not in (None, 0):
            print(f"orvo-devtool batch exited with status {status}", flush=True)
            os._exit(1)


atexit.register(_close_all)


def run(command, input=None, capture_output=True, text=False, check=False, timeout=None):
    """subprocess.run for `[DEVTOOL, VERB, ARGS...]`, answered by a batch."""
    assert capture_output, "a batch case always captures its output"
    program, *words = command
    batch = _batches.get(program)
    if batch is None:
        batch = _batches[program] = _Batch(program)
    data = b"" if input is None else input.encode("utf-8") if isinstance(input, str) else input
    encoded = [w.encode("utf-8") if isinstance(w, str) else os.fsencode(w) for w in words]
    status, out, err = batch.run(encoded, data, timeout)
    if text:
        # As subprocess.run(text=True) reads them: UTF-8 with universal newlines.
        out, err = (data.decode("utf-8").replace("\r\n", "\n").replace("\r", "\n") for data in (out, err))
    result = subprocess.CompletedProcess(command, status, out, err)
    if check:
        result.check_returncode()
    return result


def checked(program, args, stdin="", check=True):
    """One case with text input and output; with `check`, a non-zero exit
    fails the calling check with the verb's standard error."""
    result = run([program, *args], input=stdin, capture_output=True, text=True, check=False)
    if check and result.returncode != 0:
        raise AssertionError(f"orvo-devtool {' '.join(args)} failed: {result.stderr}")
    return result


def sqlite3_cli(path, sql):
    """What the Debian sqlite3 shell prints for `sql` on the database at
    `path` (-bail: the first failing statement fails the calling check)."""
    result = subprocess.run(["sqlite3", "-bail", path, sql], capture_output=True, text=True, check=False)
    if result.returncode != 0:
        raise AssertionError(f"sqlite3 {sql} failed: {result.stderr}")
    return result.stdout
