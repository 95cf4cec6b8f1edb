#!/usr/bin/env python3
"""Kill test of durable document-agent runs with real processes.

`orvo-devtool store agent-run PATH drive SEND_LOG` plays one full-coverage
answer run over a three-unit document and is killed with SIGKILL at its Nth
SQLite write, at its Nth sync, or at its Nth point between two of its steps
(also right before and after each send). For each sweep N rises, over a fresh
store each time, until a run ends unkilled; a killed run is started again
(armed at the same N while that still gets further, then unarmed) until it
ends. After every process Python's sqlite3, not our code, reads the file:

- `PRAGMA integrity_check` is ok and the run's detail loads (`store run-detail`);
- the events have no gap, and without the recovery and resume events the
  journal is a prefix of the unkilled reference run's (types and payloads;
  ids, keys and times left out);
- no model call sequence is sent again once its "model_call_completed" was
  committed, and every send of a sequence carries the key and request hash
  of its prepared call;
- no tool call index of a turn is journaled twice;
- fragment rows never move back and equal the entries of `ledger_json`.

At the end `ledger_json` and the answer result equal the reference run's
byte for byte, the run is completed_no_change and its task paused
"waiting_for_user".

Bounded for CI: a full run makes about 2,300 SQLite writes and 100 driver
points, and every N costs a few processes, so the write sweep steps N by
--write-stride (251) and the point sweep by --point-stride (5), each from a
seeded start in 1..stride, so that successive runs cover other points; the
sync sweep takes every N. A sweep still running after --seconds (45) in all
stops where it is and says so, which keeps the slower sanitizer build bounded.

Usage: agent_run_kill_check.py DEVTOOL [--write-stride N] [--sync-stride N]
       [--point-stride N] [--seconds S] [--seed N]
"""

import argparse
import json
import os
import random
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

RUN_ID = "drive-run"
TASK_ID = "drive-task"
KILL_VARIABLES = {
    "write": "ORVO_PLEN_TEST_KILL_AT_WRITE",
    "sync": "ORVO_PLEN_TEST_KILL_AT_SYNC",
    "point": "ORVO_PLEN_TEST_KILL_AT_DRIVE_POINT",
}
# Payload keys that differ between runs by design (fresh idempotency keys).
KEY_FIELDS = ("idempotencyKey", "modelCallId", "uncertainModelCallId")
STATE_RANK = {"unvisited": 0, "in_progress": 1, "observed": 2, "covered": 3}
ARMED_RESTARTS = 3


class Store:
    """One store under test: its file, send log and what was seen so far."""

    def __init__(self, folder):
        self.path = os.path.join(folder, "profile.sqlite3")
        self.send_log = os.path.join(folder, "sends.log")
        self.fragment_states = {}
        self.faults = []


def drive(devtool, store, kind=None, n=None):
    env = dict(os.environ)
    for variable in KILL_VARIABLES.values():
        env.pop(variable, None)
    if kind is not None:
        env[KILL_VARIABLES[kind]] = str(n)
    result = subprocess.run([devtool, "store", "agent-run", store.path, "drive", store.send_log],
                            capture_output=True, env=env, check=False)
    return result.returncode, result.stderr.decode(errors="replace")


def has_table(con, name):
    return con.execute("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", (name,)).fetchone()


def normalized_journal(events):
    """Types and payloads without recovery and resume events and without keys."""
    journal = []
    for event_type, payload_text in events:
        payload = json.loads(payload_text)
        if event_type == "model_call_uncertain":
            continue
        if isinstance(payload, dict) and ("interruptionReason" in payload or payload.get("resumed")):
            continue
        if isinstance(payload, dict):
            payload = {k: v for k, v in payload.items() if k not in KEY_FIELDS}
        journal.append((event_type, json.dumps(payload, sort_keys=True)))
    return journal


def read_sends(store):
    if not os.path.exists(store.send_log):
        return []
    with open(store.send_log, encoding="ascii") as log:
        return [tuple(line.split()) for line in log.read().splitlines()]


def completed_sequences(store):
    if not os.path.exists(store.path):
        return set()
    con = sqlite3.connect(store.path, isolation_level=None)
    try:
        if not has_table(con, "task_run_events"):
            return set()
        return {json.loads(p)["modelCallSequence"] for (p,) in con.execute(
            "SELECT payload_json FROM task_run_events WHERE event_type = 'model_call_completed'")}
    finally:
        con.close()


def check_store(devtool, store, reference, sends_before, completed_before):
    """Appends to store.faults what the file and the send log break."""
    faults = store.faults
    if not os.path.exists(store.path):
        return
    con = sqlite3.connect(store.path, isolation_level=None)
    try:
        integrity = con.execute("PRAGMA integrity_check").fetchall()
        if integrity != [("ok",)]:
            faults.append(f"integrity_check: {integrity}")
            return
        if not has_table(con, "task_runs") or not con.execute(
                "SELECT 1 FROM task_runs WHERE run_id = ?", (RUN_ID,)).fetchone():
            return
        con.execute("BEGIN")
        events = con.execute("SELECT sequence, event_type, payload_json FROM task_run_events WHERE run_id = ? "
                             "ORDER BY sequence", (RUN_ID,)).fetchall()
        ledger = con.execute("SELECT ledger_json FROM task_coverage_ledgers WHERE run_id = ?",
                             (RUN_ID,)).fetchone()[0]
        fragments = con.execute("SELECT unit_id, fragment_id, state FROM task_coverage_fragments "
                                "WHERE run_id = ? ORDER BY unit_id, sequence", (RUN_ID,)).fetchall()
        units = con.execute("SELECT unit_id, state FROM task_coverage_units WHERE run_id = ? ORDER BY unit_id",
                            (RUN_ID,)).fetchall()
        con.execute("COMMIT")
    finally:
        con.close()

    detail = subprocess.run([devtool, "store", "run-detail", store.path, RUN_ID], capture_output=True, check=False)
    if detail.returncode != 0:
        faults.append(f"the run detail does not load: {detail.stdout.decode()} {detail.stderr.decode()}")

    if [s for s, _, _ in events] != list(range(len(events))):
        faults.append(f"event sequences have a gap: {[s for s, _, _ in events]}")
    journal = normalized_journal([(t, p) for _, t, p in events])
    if journal != reference["journal"][:len(journal)]:
        at = next(i for i, (a, b) in enumerate(zip(journal + [None], reference["journal"] + [None])) if a != b)
        faults.append(f"the journal leaves the reference run's at entry {at}: {journal[at:at + 1]}")

    # Sends against the prepared calls and the completions committed before.
    prepared = {}
    for _, event_type, payload_text in events:
        if event_type == "model_call_prepared":
            payload = json.loads(payload_text)
            prepared[payload["modelCallSequence"]] = (payload["idempotencyKey"], payload["requestHash"])
    sends = read_sends(store)
    for index, send in enumerate(sends):
        if len(send) != 3:
            faults.append(f"send log line {index + 1} is malformed: {send}")
            continue
        sequence, key, request_hash = int(send[0]), send[1], send[2]
        if prepared.get(sequence) != (key, request_hash):
            faults.append(f"send of sequence {sequence} carries {key} {request_hash}, prepared "
                          f"{prepared.get(sequence)}")
        if index >= sends_before and sequence in completed_before:
            faults.append(f"sequence {sequence} was sent again after its model_call_completed")

    tool_calls = set()
    for _, event_type, payload_text in events:
        if event_type == "tool_call_completed":
            payload = json.loads(payload_text)
            call = (payload["modelCallSequence"], payload["toolCallIndex"])
            if call in tool_calls:
                faults.append(f"tool call {call} journaled twice")
            tool_calls.add(call)

    entries = json.loads(ledger)["entries"]
    ledger_fragments = sorted((e["unitId"], e["fragmentId"], e["state"]) for e in entries if e.get("fragmentId") is not None)
    ledger_units = sorted((e["unitId"], e["state"]) for e in entries if e.get("fragmentId") is None)
    if sorted(fragments) != ledger_fragments or units != ledger_units:
        faults.append(f"coverage rows {fragments} {units} differ from ledger_json {ledger_fragments} {ledger_units}")
    for unit_id, fragment_id, state in fragments:
        before = store.fragment_states.get((unit_id, fragment_id), "unvisited")
        if STATE_RANK[state] < STATE_RANK[before]:
            faults.append(f"fragment {fragment_id} moved back from {before} to {state}")
        store.fragment_states[(unit_id, fragment_id)] = state


def final_state(path):
    con = sqlite3.connect(path, isolation_level=None)
    try:
        events = con.execute("SELECT event_type, payload_json FROM task_run_events WHERE run_id = ? "
                             "ORDER BY sequence", (RUN_ID,)).fetchall()
        ledger = con.execute("SELECT ledger_json FROM task_coverage_ledgers WHERE run_id = ?",
                             (RUN_ID,)).fetchone()[0]
        answer = con.execute("SELECT document_answer_json FROM tasks WHERE task_id = ?", (TASK_ID,)).fetchone()[0]
        run_state = con.execute("SELECT state FROM task_runs WHERE run_id = ?", (RUN_ID,)).fetchone()[0]
        task = con.execute("SELECT status, pause_reason FROM tasks WHERE task_id = ?", (TASK_ID,)).fetchone()
        return {"journal": normalized_journal(events), "ledger": ledger, "answer": answer, "run": run_state,
                "task": task}
    finally:
        con.close()


def check_final(store, reference):
    final = final_state(store.path)
    if final["ledger"] != reference["ledger"]:
        store.faults.append("ledger_json differs from the reference run's")
    if final["answer"] != reference["answer"]:
        store.faults.append("the answer result differs from the reference run's")
    if final["journal"] != reference["journal"]:
        store.faults.append("the finished journal differs from the reference run's")
    if final["run"] != "completed_no_change" or final["task"] != ("paused", "waiting_for_user"):
        store.faults.append(f"ended as run {final['run']}, task {final['task']}")


def one_point(devtool, folder, reference, kind, n):
    """Runs the driver killed at the Nth `kind` over a fresh store, then to its end.
    Returns (killed, kills, faults)."""
    store = Store(folder)
    kills = 0
    armed = True
    while True:
        sends_before = len(read_sends(store))
        completed_before = completed_sequences(store)
        progress_before = (sends_before, os.path.getsize(store.path) if os.path.exists(store.path) else 0,
                           len(completed_before))
        code, err = drive(devtool, store, kind if armed else None, n)
        check_store(devtool, store, reference, sends_before, completed_before)
        if store.faults:
            return kills > 0, kills, store.faults
        if code == 0:
            check_final(store, reference)
            return kills > 0, kills, store.faults
        if code != -signal.SIGKILL:
            store.faults.append(f"the driver failed ({code}): {err.strip()}")
            return kills > 0, kills, store.faults
        kills += 1
        progress = (len(read_sends(store)), os.path.getsize(store.path) if os.path.exists(store.path) else 0,
                    len(completed_sequences(store)))
        # Armed again while that still gets further; then let it finish.
        if kills >= ARMED_RESTARTS or progress == progress_before:
            armed = False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("devtool")
    parser.add_argument("--write-stride", type=int, default=251)
    parser.add_argument("--sync-stride", type=int, default=1)
    parser.add_argument("--point-stride", type=int, default=5)
    parser.add_argument("--seconds", type=float, default=45.0)
    parser.add_argument("--seed", type=int, default=None)
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1 << 32)
    rng = random.Random(seed)
    print(f"seed {seed}", flush=True)
    start = time.monotonic()

    with tempfile.TemporaryDirectory() as folder:
        reference_store = Store(os.path.join(folder))
        code, err = drive(args.devtool, reference_store)
        if code != 0:
            print(f"the reference run failed ({code}): {err}")
            return 1
        reference = final_state(reference_store.path)
        print(f"reference run: {len(reference['journal'])} events, {len(read_sends(reference_store))} sends")

        faults = []
        for kind, stride in (("sync", args.sync_stride), ("point", args.point_stride),
                             ("write", args.write_stride)):
            n = rng.randint(1, stride)
            points = kills = 0
            cut_short = False
            while True:
                if time.monotonic() - start > args.seconds:
                    cut_short = True
                    break
                with tempfile.TemporaryDirectory(dir=folder) as case:
                    killed, case_kills, found = one_point(args.devtool, case, reference, kind, n)
                points += 1
                kills += case_kills
                faults.extend(f"{kind} {n}: {fault}" for fault in found)
                if found or not killed:
                    break
                n += stride
            note = ", stopped by the time budget" if cut_short else ""
            print(f"{kind} sweep: {points} points (N up to {n}, stride {stride}), {kills} kills{note}", flush=True)
            if faults:
                break

    print(f"{time.monotonic() - start:.1f} s, {len(faults)} faults")
    for fault in faults[:20]:
        print(fault)
    return 0 if not faults else 1


if __name__ == "__main__":
    sys.exit(main())
