"""The local-agent broker socket, checked from outside with a framing client
written here from the frame's definition (4-byte big-endian length, then
JSON): the socket's name (sha256sum of the data directory), its mode and
directory (stat), the frame bounds, the order of the request checks, the
connection limit, a foreign peer (the broker run as nobody under setpriv),
and what may be at the socket path when the broker starts.

Usage: local_agent_broker_check.py DEVTOOL"""
import hashlib
import json
import os
import pwd
import select
import shutil
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import time

from waiting import scaled

DEVTOOL = sys.argv[1]
SECRET = "0123456789abcdef" * 4
INVALID = {"code": "INVALID_REQUEST", "message": "本地 Agent 请求无效。"}
FAILURES = []


def check(label, actual, expected):
    if actual != expected:
        FAILURES.append(label)
        print("FAIL %s:\n  got      %r\n  expected %r" % (label, actual, expected))


def devtool(*args, stdin=None):
    return subprocess.run([DEVTOOL, *args], input=stdin, capture_output=True, text=True, check=False)


class Broker:
    """The broker harness over a fresh store; `prefix` runs it under another
    command (setpriv)."""

    def __init__(self, root, data_dir, prefix=(), profile_store=None):
        self.store = profile_store or os.path.join(root, "workspace.sqlite3")
        self.process = subprocess.Popen([*prefix, DEVTOOL, "local-agent-broker", data_dir, self.store],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True)
        first = self.process.stdout.readline().rstrip("\n")
        if not first.startswith("listening "):
            self.process.stdin.close()
            raise RuntimeError("broker did not start: %r %r" % (first, self.process.stderr.read()))
        self.path = first[len("listening "):]
        self.events = []

    def command(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        while True:
            answer = self.process.stdout.readline().rstrip("\n")
            if answer == "ok":
                return
            self.events.append(answer)

    def stop(self):
        self.process.stdin.close()
        rest = self.process.stdout.read()
        self.events.extend(line for line in rest.splitlines() if line)
        return self.process.wait()


def connect(path):
    client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    client.connect(path)
    return client


def read_exactly(client, length):
    data = b""
    while len(data) < length:
        chunk = client.recv(length - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def exchange_raw(path, payload):
    """Sends raw bytes; answers the decoded response frame, or None when the
    broker closed without one."""
    with connect(path) as client:
        try:
            client.sendall(payload)
        except (BrokenPipeError, ConnectionResetError):
            # A refusal (another user's process) is answered before anything is
            # read and the connection closed: the answer waits to be read.
            pass
        head = read_exactly(client, 4)
        if head is None:
            return None
        (length,) = struct.unpack(">I", head)
        body = read_exactly(client, length)
        return json.loads(body.decode("utf-8"))


def frame(body):
    return struct.pack(">I", len(body)) + body


def request(operation="workspace_status", arguments=None, secret=SECRET, session="s1",
            integration="agent-1", version=1):
    return json.dumps({"protocolVersion": version, "sessionId": session, "integrationId": integration,
                       "secret": secret, "operation": operation,
                       "arguments": {} if arguments is None else arguments}).encode()


def ask(path, **fields):
    return exchange_raw(path, frame(request(**fields)))


def sha256sum(text):
    out = subprocess.run(["sha256sum"], input=text.encode(), capture_output=True, check=True).stdout
    return out.decode().split()[0]


def main():
    root = tempfile.mkdtemp(prefix="orvo-broker-")
    os.chmod(root, 0o755)
    data_dir = os.path.join(root, "config", "com.orvo.plen")
    store = os.path.join(root, "workspace.sqlite3")
    try:
        created = devtool("invoke", store, "create_document", json.dumps({"title": "Notes"}))
        document_id = json.loads(created.stdout)["id"]
        digest = hashlib.sha256(SECRET.encode()).hexdigest()
        for integration, permission in (("agent-1", "read_review_write"), ("reader", "read_only")):
            made = devtool("store", "agent-create", store, integration, "broker", "Coder", permission, digest)
            check("integration %s created" % integration, made.returncode, 0)
        # Another profile's integration, and a revoked one of this profile.
        devtool("store", "agent-create", store, "elsewhere", "other-profile", "Coder", "read_only", digest)
        devtool("store", "agent-create", store, "withdrawn", "broker", "Coder", "read_only", digest)
        check("integration withdrawn revoked", devtool("store", "agent-revoke", store, "withdrawn",
                                                       "broker").returncode, 0)

        broker = Broker(root, data_dir)
        path = broker.path
        directory = os.path.dirname(path)
        check("socket name", os.path.basename(path),
              "orvo-plen-" + sha256sum(data_dir)[:24] + "-local-agent-v1.sock")
        check("socket stat", subprocess.run(["stat", "-c", "%a %F", path], capture_output=True,
                                            text=True).stdout.strip(), "600 socket")
        check("directory stat", subprocess.run(["stat", "-c", "%a %U", directory], capture_output=True,
                                               text=True).stdout.strip(), "700 " + pwd.getpwuid(os.geteuid()).pw_name)

        check("before ready", ask(path),
              {"error": {"code": "WORKSPACE_NOT_READY", "message": "Orvo Plen 正在恢复工作区，请稍后重试。"}})
        check("version before readiness", ask(path, version=2, secret="x"),
              {"error": {"code": "PROTOCOL_VERSION_MISMATCH",
                         "message": "Orvo Plen 与 MCP bridge 版本不一致，请重启客户端。"}})
        broker.command("ready")

        status = ask(path)
        check("workspace_status answers", sorted(status.get("result", {}).keys()) != [], True)

        # Frame bounds: 0 and 2 MiB + 1 are refused before a body is read; a
        # body of exactly 2 MiB is read (a request padded with blanks).
        check("length 0", exchange_raw(path, struct.pack(">I", 0)), {"error": INVALID})
        check("length 2 MiB + 1", exchange_raw(path, struct.pack(">I", 2_097_153)), {"error": INVALID})
        body = request()
        padded = body + b" " * (2_097_152 - len(body))
        check("length 2 MiB is read", ask_padded(path, padded), status)
        check("body shorter than announced", exchange_raw_closing(path, struct.pack(">I", 10) + b"{}"),
              {"error": INVALID})

        cases = [
            ("version 2 with a wrong secret", dict(version=2, secret="nope"), "PROTOCOL_VERSION_MISMATCH"),
            ("session of 129 bytes", dict(session="s" * 129), ("INVALID_REQUEST", "请求标识无效。")),
            ("blank session", dict(session="  "), ("INVALID_REQUEST", "请求标识无效。")),
            # The checks run in order and each names what is wrong: the
            # secret's form, then the integration (unknown or revoked), its
            # profile, and last the secret itself.
            ("secret not hexadecimal", dict(secret="g" * 64),
             ("INTEGRATION_REVOKED", "本地 Agent 授权无效或已撤销。")),
            ("secret of 63 digits", dict(secret=SECRET[:63]),
             ("INTEGRATION_REVOKED", "本地 Agent 授权无效或已撤销。")),
            ("unknown integration", dict(integration="nobody-knows"),
             ("INTEGRATION_REVOKED", "本地 Agent 授权无效或已撤销。")),
            ("unknown integration with a malformed secret", dict(integration="nobody-knows", secret="x"),
             ("INTEGRATION_REVOKED", "本地 Agent 授权无效或已撤销。")),
            ("revoked integration", dict(integration="withdrawn"),
             ("INTEGRATION_REVOKED", "本地 Agent 授权无效或已撤销。")),
            ("another profile's integration", dict(integration="elsewhere"),
             ("PROFILE_MISMATCH", "Orvo Plen Profile 已切换，请重新配置本地 Agent。")),
            ("another profile's integration with a wrong secret", dict(integration="elsewhere", secret="0" * 64),
             ("PROFILE_MISMATCH", "Orvo Plen Profile 已切换，请重新配置本地 Agent。")),
            ("wrong secret", dict(secret="0" * 64),
             ("INTEGRATION_REVOKED", "本地 Agent 授权无效、已撤销或不属于当前 Profile。")),
            ("upper-case secret", dict(secret=SECRET.upper()),
             ("INTEGRATION_REVOKED", "本地 Agent 授权无效、已撤销或不属于当前 Profile。")),
            ("session of another integration", dict(integration="reader", session="s1"),
             ("PROFILE_MISMATCH", "Orvo Plen Profile 已切换，请重新启动 Agent 会话。")),
        ]
        for label, fields, expected in cases:
            answer = ask(path, **fields)
            code = answer.get("error", {}).get("code")
            if isinstance(expected, tuple):
                check(label, answer, {"error": {"code": expected[0], "message": expected[1]}})
            else:
                check(label, code, expected)
        check("session of 128 bytes", "result" in ask(path, session="s" * 128), True)
        # Only an authentication records a use: the revoked integration and
        # another profile's were never used ("reader" authenticated before its
        # session refused it; sqlite3 reads the store beside the running broker).
        used = subprocess.run(["sqlite3", store, "SELECT integration_id || ' ' || (last_used_at IS NOT NULL) "
                               "FROM local_agent_integrations ORDER BY integration_id"],
                              capture_output=True, text=True).stdout.split("\n")
        check("times of use", [line for line in used if line],
              ["agent-1 1", "elsewhere 0", "reader 1", "withdrawn 0"])

        # Records the broker does not accept as a request.
        malformed = [
            ("protocolVersion 1.0", request().replace(b'"protocolVersion": 1', b'"protocolVersion": 1.0')),
            ("no arguments", json.dumps({"protocolVersion": 1, "sessionId": "s", "integrationId": "agent-1",
                                         "secret": SECRET, "operation": "workspace_status"}).encode()),
            ("repeated member", request().replace(b'{"protocolVersion": 1,',
                                                  b'{"protocolVersion": 1, "protocolVersion": 1,')),
            ("not JSON", b"{"),
            ("nested too deep", b"[" * 200 + b"]" * 200),
        ]
        for label, body in malformed:
            check(label, exchange_raw(path, frame(body)), {"error": INVALID})
        array_form = json.dumps([1, "s2", "agent-1", SECRET, "workspace_status", {}]).encode()
        check("array form", "result" in exchange_raw(path, frame(array_form)), True)

        # Reading, then a proposal: the windows are told of the new task.
        page = ask(path, operation="read_document", arguments={"documentId": document_id}, session="w")
        block = page["result"]["blocks"][0]
        proposal = ask(path, operation="propose_document_patch", session="w", arguments={
            "requestId": "r1", "instruction": "Greet", "documentId": document_id,
            "expectedRevision": page["result"]["document"]["revision"],
            "contextBlocks": [{"documentId": document_id, "blockId": block["id"],
                               "expectedHash": block["contentHash"]}],
            "operations": [{"operation": "replaceBlock", "blockId": block["id"],
                            "expectedHash": block["contentHash"], "markdown": "Hello"}]})
        task_id = proposal.get("result", {}).get("taskId")
        check("proposal stored", proposal.get("result", {}).get("status"), "pending")
        broker.command("ready")  # synchronises with the event lines printed so far
        check("task event", broker.events, ["event local-agent-task-created " +
                                            json.dumps({"taskId": task_id}, separators=(",", ":"))])

        check_starving_peers(path)

        # A client that leaves before reading its answer does not end the broker.
        with connect(path) as client:
            client.sendall(frame(request()))
        check("still serving after a client left", served_eventually(path), True)

        check("broker exits 0", broker.stop(), 0)
        check("socket removed at stop", os.path.exists(path), False)

        check_start_refusals(root, data_dir, path)
        check_foreign_peer(root)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    if FAILURES:
        print("%d failure(s)" % len(FAILURES))
        return 1
    print("local-agent broker: all checks passed")
    return 0


def ask_padded(path, padded):
    return exchange_raw(path, frame(padded))


def exchange_raw_closing(path, payload):
    """A body shorter than announced, then the write side closed: the broker
    still answers."""
    with connect(path) as client:
        client.sendall(payload)
        client.shutdown(socket.SHUT_WR)
        head = read_exactly(client, 4)
        if head is None:
            return None
        (length,) = struct.unpack(">I", head)
        return json.loads(read_exactly(client, length))


def served_eventually(path):
    """Connection threads release their slots as they end; retries until one
    request is answered (bounded by attempts, not by time)."""
    for _ in range(200):
        try:
            answer = ask(path)
        except OSError:
            answer = None
        if answer is not None and "result" in answer:
            return True
        subprocess.run(["sleep", "0.05"], check=False)
    return False


def answer_within(client, seconds):
    """The answer frame on `client`, read within `seconds`; None when the
    broker closed the connection without one or the time ran out."""
    client.settimeout(seconds)
    try:
        head = read_exactly(client, 4)
        if head is None:
            return None
        return json.loads(read_exactly(client, struct.unpack(">I", head)[0]))
    except socket.timeout:
        return None


def check_starving_peers(path):
    """Idle and slow connections never keep a valid request out: 64 silent
    connections and a sender trickling its request, then a valid request is
    answered at once. The oldest idle connections of this one peer were
    closed to make room; the trickling sender is refused at its request's
    deadline, although every read of it brought a byte."""
    slow = connect(path)
    body = frame(request())
    slow.sendall(body[:5])
    silent = [connect(path) for _ in range(64)]
    started = time.monotonic()
    with connect(path) as client:
        client.sendall(frame(request()))
        # Far below the 15 seconds a starved request used to wait.
        answer = answer_within(client, scaled(5))
    check("valid request answered beside 64 silent connections", "result" in (answer or {}), True)
    print("valid request answered in %.3f s beside 64 silent connections" % (time.monotonic() - started))
    check("the oldest silent connection was closed", answer_within(silent[0], scaled(10)), None)
    for client in silent:
        client.close()
    slow.close()

    # One byte a second, for 35 seconds at least: a deadline for the whole
    # request ends it while bytes still come; one for each read never would.
    trickling = connect(path)
    trickling.sendall(body[:5])
    refused = None
    while_trickling = False
    for byte in body[5:40]:
        readable, _, _ = select.select([trickling], [], [], 1.0)
        if readable:
            refused = answer_within(trickling, scaled(1))
            while_trickling = True
            break
        trickling.sendall(bytes([byte]))
    if refused is None:
        refused = answer_within(trickling, scaled(30))
    trickling.close()
    check("a trickling request is refused at its deadline", refused, {"error": INVALID})
    check("the deadline holds for the whole request, not each read", while_trickling, True)


def check_start_refusals(root, data_dir, path):
    for label, make in (("regular file", lambda: open(path, "w").close()),
                        ("symbolic link", lambda: os.symlink(os.path.join(root, "elsewhere"), path))):
        make()
        result = devtool("local-agent-broker", data_dir, os.path.join(root, "workspace.sqlite3"), stdin="")
        check("start refused with a %s at the path" % label, (result.returncode, result.stderr.strip()),
              (1, "local Agent socket path is unsafe"))
        check("the %s is left in place" % label, os.path.lexists(path), True)
        os.unlink(path)
    stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    stale.bind(path)
    stale.close()
    check("stale socket present", stat.S_ISSOCK(os.lstat(path).st_mode), True)
    broker = Broker(root, data_dir)
    broker.command("ready")
    check("stale socket replaced", "result" in ask(path), True)
    broker.stop()


def check_foreign_peer(root):
    """The broker run as nobody; this process (root) is another user."""
    if os.geteuid() != 0:
        print("skip foreign peer: needs root to run the broker as nobody")
        return
    foreign = os.path.join(root, "foreign")
    os.mkdir(foreign)
    shutil.chown(foreign, "nobody", "nogroup")
    store = os.path.join(foreign, "workspace.sqlite3")
    broker = Broker(foreign, os.path.join(foreign, "config", "com.orvo.plen"),
                    prefix=("setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"),
                    profile_store=store)
    broker.command("ready")
    check("root client of a broker run as nobody", ask(broker.path), {"error": INVALID})
    broker.stop()


if __name__ == "__main__":
    sys.exit(main())
