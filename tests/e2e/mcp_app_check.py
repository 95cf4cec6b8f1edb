"""The MCP server mode against the real application: with the application
closed, the first tool call starts it hidden (the executable itself, in the
background) and waits for its broker; the call is answered by the guest
profile's broker once the integration exists there, for requests of up to
one 2 MiB frame; the broker's refusals of an integration (malformed secret,
unknown, revoked, another profile's, wrong secret) reach the agent each in
its own words. The started application
maps no window on the X display (xdotool) until a second launch activates it.
Runs under xvfb-run inside keyring_session.sh --keep-display.

Usage: mcp_app_check.py ORVO_PLEN DEVTOOL"""
import hashlib
import itertools
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import time

from waiting import scaled
from x_windows import visible_windows_of

EXE, DEVTOOL = sys.argv[1], sys.argv[2]
SECRET = "00112233445566778899aabbccddeeff" * 2
FAILURES = []


def check(label, actual, expected):
    if actual != expected:
        FAILURES.append(label)
        print("FAIL %s:\n  got      %r\n  expected %r" % (label, actual, expected))


def socket_path(data_dir):
    digest = hashlib.sha256(data_dir.encode()).hexdigest()[:24]
    base = "/run/user/%d" % os.geteuid()
    if not (os.path.isdir(base) and os.stat(base).st_uid == os.geteuid() and os.stat(base).st_mode & 0o077 == 0):
        base = "/tmp/orvo-plen-%d" % os.geteuid()
    return os.path.join(base, "orvo-plen-%s-local-agent-v1.sock" % digest)


def application_pid(path):
    client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    client.connect(path)
    credentials = client.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
    client.close()
    return struct.unpack("3i", credentials)[0]


def one_call(env, integration):
    """workspace_status through a new `orvo-plen mcp` of `integration`: its
    structured answer."""
    server = subprocess.Popen([EXE, "mcp", "--integration", integration], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, env=env)
    lines = [{"jsonrpc": "2.0", "id": 0, "method": "initialize",
              "params": {"protocolVersion": "2025-11-25", "capabilities": {},
                         "clientInfo": {"name": "check", "version": "1"}}},
             {"jsonrpc": "2.0", "method": "notifications/initialized"},
             {"jsonrpc": "2.0", "id": 1, "method": "tools/call",
              "params": {"name": "workspace_status", "arguments": {}}}]
    server.stdin.write("".join(json.dumps(line) + "\n" for line in lines).encode())
    server.stdin.flush()
    answer = None
    for raw in server.stdout:
        message = json.loads(raw)
        if message.get("id") == 1:
            answer = message["result"]
            break
    server.stdin.close()
    server.wait(timeout=scaled(60))
    return answer["structuredContent"] if answer else None


def check_refusals(env, guest, profile_id):
    """The broker's refusals of an integration through `orvo-plen mcp`, case by
    case, in the order it checks them: the secret's form, the integration
    (unknown or revoked), its profile, then the secret itself."""
    store = os.path.join(guest, "workspace.sqlite3")
    digest = hashlib.sha256(SECRET.encode()).hexdigest()
    other = hashlib.sha256(("ff" * 32).encode()).hexdigest()
    revoked = {"code": "INTEGRATION_REVOKED", "message": "本地 Agent 授权无效或已撤销。"}
    cases = [
        # label, integration, keyring secret, stored row (profile, hash) or None, revoke it, answer
        ("malformed secret", "agent-malformed", "not-a-secret", (profile_id, digest), False, revoked),
        ("unknown integration", "agent-unknown", SECRET, None, False, revoked),
        ("revoked integration", "agent-revoked", SECRET, (profile_id, digest), True, revoked),
        ("another profile's integration", "agent-elsewhere", SECRET, ("other-profile", digest), False,
         {"code": "PROFILE_MISMATCH", "message": "Orvo Plen Profile 已切换，请重新配置本地 Agent。"}),
        ("wrong secret", "agent-wrong", SECRET, (profile_id, other), False,
         {"code": "INTEGRATION_REVOKED", "message": "本地 Agent 授权无效、已撤销或不属于当前 Profile。"}),
    ]
    for label, integration, secret, row, revoke, expected in cases:
        subprocess.run(["secret-tool", "store", "--label=Orvo Plen local agent", "service",
                        "com.orvo.plen.local-agent", "account", integration], input=secret.encode(), check=True)
        if row is not None:
            made = subprocess.run([DEVTOOL, "store", "agent-create", store, integration, row[0], "Check",
                                   "read_only", row[1]], capture_output=True, text=True)
            check("%s: row created" % label, made.returncode, 0)
        if revoke:
            gone = subprocess.run([DEVTOOL, "store", "agent-revoke", store, integration, profile_id],
                                  capture_output=True, text=True)
            check("%s: row revoked" % label, gone.returncode, 0)
        check(label, one_call(env, integration), expected)


def main():
    data_dir = os.path.join(os.environ["XDG_CONFIG_HOME"], "com.orvo.plen")
    subprocess.run(["secret-tool", "store", "--label=Orvo Plen local agent", "service",
                    "com.orvo.plen.local-agent", "account", "agent-1"], input=SECRET.encode(), check=True)
    env = dict(os.environ, WEBKIT_DISABLE_COMPOSITING_MODE="1", WEBKIT_DISABLE_DMABUF_RENDERER="1")
    server = subprocess.Popen([EXE, "mcp", "--integration", "agent-1"], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, env=env)

    def request(id_, method, params):
        server.stdin.write((json.dumps({"jsonrpc": "2.0", "id": id_, "method": method, "params": params})
                            + "\n").encode())
        server.stdin.flush()
        return json.loads(server.stdout.readline())

    request(0, "initialize", {"protocolVersion": "2025-11-25", "capabilities": {},
                              "clientInfo": {"name": "check", "version": "1"}})
    pid = None
    try:
        # The application is closed: this call starts it. Its guest profile
        # knows no integration yet, or is still settling.
        first = request(1, "tools/call", {"name": "workspace_status", "arguments": {}})["result"]
        check("first call answered by the started application",
              first["structuredContent"].get("code") in ("INTEGRATION_REVOKED", "WORKSPACE_NOT_READY"), True)
        path = socket_path(data_dir)
        pid = application_pid(path)
        guest = os.path.join(data_dir, "profiles", "guest")
        profile_id = json.load(open(os.path.join(guest, "profile.json")))["profile_id"]
        made = subprocess.run([DEVTOOL, "store", "agent-create", os.path.join(guest, "workspace.sqlite3"),
                               "agent-1", profile_id, "Check", "read_only",
                               hashlib.sha256(SECRET.encode()).hexdigest()], capture_output=True, text=True)
        check("integration created in the guest store", made.returncode, 0)
        # The start-up settles in its own time: ask for up to 30 s, not a number of times.
        status, deadline = None, time.monotonic() + scaled(30)
        for attempt in itertools.count():
            status = request(1000 + attempt, "tools/call", {"name": "workspace_status", "arguments": {}})["result"]
            if status["structuredContent"].get("code") != "WORKSPACE_NOT_READY" or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        check("workspace_status of the guest profile",
              (status["isError"], status["structuredContent"].get("protocolVersion"),
               status["structuredContent"].get("ready")), (False, 1, True))
        listed = request(400, "tools/call", {"name": "list_documents"})["result"]
        check("list_documents", listed["isError"], False)
        check_refusals(env, guest, profile_id)
        # The request the server writes to the application may hold up to
        # 2 MiB of compact JSON: exactly that reaches the application (whose
        # search refuses so long a query in its own words); one byte more is
        # refused by the server. Its session id is a UUID: 36 characters.
        bare = len(json.dumps({"protocolVersion": 1, "sessionId": "0" * 36, "integrationId": "agent-1",
                               "secret": SECRET, "operation": "search_documents",
                               "arguments": {"query": "", "limit": None}}, separators=(",", ":")))
        for id_, size in ((401, 2097152), (402, 2097153)):
            answer = request(id_, "tools/call", {"name": "search_documents",
                                                 "arguments": {"query": "x" * (size - bare)}})["result"]
            check("%d bytes to the application" % size,
                  answer["structuredContent"].get("message") == "无法发送 Orvo Plen 请求。", size > 2097152)
            check("%d bytes answered as an error" % size, answer["isError"], True)
        # Settled and serving, and still no window shows.
        check("no visible window of the started application", visible_windows_of(pid), [])
        # A launch by the person activates it: the window shows (which the
        # query above would have seen), and the launch itself ends.
        activation = subprocess.run([EXE], env=env, capture_output=True, timeout=scaled(60))
        check("the activating launch", activation.returncode, 0)
        shown, deadline = [], time.monotonic() + scaled(30)
        while not shown and time.monotonic() < deadline:
            shown = visible_windows_of(pid)
            time.sleep(0.1)
        check("the window shown after the activation", len(shown) >= 1, True)
    finally:
        server.stdin.close()
        check("server exit", server.wait(timeout=scaled(60)), 0)
        if pid is not None:
            os.kill(pid, signal.SIGTERM)
    if FAILURES:
        print("%d failure(s)" % len(FAILURES))
        return 1
    print("MCP with the application: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
