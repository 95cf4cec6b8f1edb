"""Waiting in the end-to-end checks: every deadline is multiplied by the
machine's factor, the larger of the one scripts/test.sh sets from the core
count and the load as the run begins (ORVO_TEST_TIME_SCALE, 1 when unset) and
one from the load as the deadline is set, since a machine can get busier while
the run goes on; wait_for reads the load again when its deadline comes and
waits on if the machine got busier meanwhile. A deadline bounds how long a
failure takes to show, never how fast a step must be, so a busy machine gets
longer ones."""
import os
import time

RUN_SCALE = max(1.0, float(os.environ.get("ORVO_TEST_TIME_SCALE") or 1))


def time_scale():
    return max(RUN_SCALE, 1 + os.getloadavg()[0] // len(os.sched_getaffinity(0)))


def scaled(seconds):
    return seconds * time_scale()


def wait_for(condition, what, seconds=20.0):
    """Polls condition() until it answers something true, for at most the
    scaled number of seconds; answers that value."""
    start = time.monotonic()
    end = start + scaled(seconds)
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= end:
            # The deadline follows the load the wait meets.
            end = max(end, start + scaled(seconds))
            if time.monotonic() >= end:
                raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)
