"""The MCP server mode through raw pipes, written here from JSON-RPC 2.0 and
the mode's command line: its usage rows and start failures, the
initialisation (protocol versions), ping, unknown methods, unreadable
input, batches, CR LF, the exit statuses when input or output closes, and
tool calls relayed to the broker harness standing in for the application
(`orvo-devtool local-agent-broker` on the data directory the server
derives from XDG_CONFIG_HOME). Runs inside keyring_session.sh.

Usage: mcp_stdio_check.py ORVO_PLEN DEVTOOL"""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile

from waiting import scaled

EXE, DEVTOOL = sys.argv[1], sys.argv[2]
SECRET = "89abcdef01234567" * 4
FAILURES = []


def check(label, actual, expected):
    if actual != expected:
        FAILURES.append(label)
        print("FAIL %s:\n  got      %r\n  expected %r" % (label, actual, expected))


def run(*args, stdin=b""):
    return subprocess.run([EXE, *args], input=stdin, capture_output=True, check=False, timeout=scaled(60))


def store_secret(account, secret):
    subprocess.run(["secret-tool", "store", "--label=Orvo Plen local agent", "service",
                    "com.orvo.plen.local-agent", "account", account], input=secret.encode(), check=True)


class Server:
    def __init__(self, integration="agent-1", env=None):
        self.process = subprocess.Popen([EXE, "mcp", "--integration", integration], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)

    def send(self, message):
        text = message if isinstance(message, (bytes, str)) else json.dumps(message)
        data = text.encode() if isinstance(text, str) else text
        self.process.stdin.write(data + (b"" if data.endswith(b"\n") else b"\n"))
        self.process.stdin.flush()

    def answer(self):
        line = self.process.stdout.readline()
        return json.loads(line) if line else None

    def request(self, id_, method, params=None):
        message = {"jsonrpc": "2.0", "id": id_, "method": method}
        if params is not None:
            message["params"] = params
        self.send(message)
        return self.answer()

    def close(self):
        self.process.stdin.close()
        rest = self.process.stdout.read()
        status = self.process.wait(timeout=scaled(60))
        self.process.stdout.close()
        self.process.stderr.close()
        return status, rest


def initialize(server, version="2025-06-18"):
    return server.request(0, "initialize", {"protocolVersion": version, "capabilities": {},
                                            "clientInfo": {"name": "check", "version": "1"}})


def call(server, id_, name, arguments=None):
    params = {"name": name}
    if arguments is not None:
        params["arguments"] = arguments
    return server.request(id_, "tools/call", params)


def command_line_checks():
    version = run("mcp", "--version")
    check("--version", (version.returncode, version.stdout, version.stderr),
          (0, b"", b"orvo-plen-mcp 0.1.64 protocol 1\n"))
    usage = b"usage: orvo-plen mcp --integration <grant-id>\n"
    for args in (["mcp"], ["mcp", "--integration"], ["mcp", "--integration", "a", "b"],
                 ["mcp", "--integration=a"], ["mcp", "--version", "x"], ["mcp", "--help"]):
        result = run(*args)
        check("usage %r" % args, (result.returncode, result.stdout, result.stderr), (2, b"", usage))
    revoked = "INTEGRATION_REVOKED: 找不到本地 Agent 凭据，请在 Orvo Plen 中重新授权。\n".encode()
    invalid = "INVALID_REQUEST: 请求标识无效。\n".encode()
    # The id is checked before the keyring is asked: without a session bus
    # a keyring read would fail as a revoked integration.
    no_bus = dict(os.environ, DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent")
    for label, grant, expected in (("129-byte id", "a" * 129, invalid), ("blank id", "   ", invalid),
                                   ("empty id", "", invalid), ("128-byte id", "a" * 128, revoked)):
        result = subprocess.run([EXE, "mcp", "--integration", grant], input=b"", capture_output=True,
                                env=no_bus, check=False, timeout=scaled(60))
        check(label, (result.returncode, result.stdout, result.stderr), (1, b"", expected))
    missing = run("mcp", "--integration", "no-such-item")
    check("no keyring item", (missing.returncode, missing.stdout, missing.stderr), (1, b"", revoked))


def protocol_checks():
    for asked, answered in (("2025-06-18", "2025-06-18"), ("2024-11-05", "2024-11-05"),
                            ("2026-07-28", "2025-11-25"), ("1999-01-01", "2025-11-25")):
        server = Server()
        result = initialize(server, asked)["result"]
        check("version %s" % asked, result["protocolVersion"], answered)
        check("capabilities", result["capabilities"], {"tools": {}})
        check("server info", result["serverInfo"], {"name": "orvo-plen-mcp", "version": "0.1.64"})
        check("exit after initialize", server.close(), (0, b""))

    server = Server()
    initialize(server)
    server.send({"jsonrpc": "2.0", "method": "notifications/initialized"})
    check("ping", server.request(1, "ping"), {"jsonrpc": "2.0", "id": 1, "result": {}})
    check("resources/list", server.request("r", "resources/list")["error"]["code"], -32601)
    server.send("{not json")
    check("unreadable input", server.answer(), {"jsonrpc": "2.0", "id": None,
                                                 "error": {"code": -32700, "message": "Parse error"}})
    server.send(b'{"jsonrpc":"2.0","id":7,"method":"ping"}\r\n')
    check("CR LF", server.answer(), {"jsonrpc": "2.0", "id": 7, "result": {}})
    server.send(json.dumps([{"jsonrpc": "2.0", "id": 8, "method": "ping"},
                            {"jsonrpc": "2.0", "id": 9, "method": "nope"}]))
    check("batch element by element", [server.answer()["id"], server.answer()["id"]], [8, 9])
    check("unknown tool", call(server, 10, "no_such_tool", {})["error"],
          {"code": -32602, "message": "tool not found"})
    check("search_documents {}", call(server, 11, "search_documents", {})["error"],
          {"code": -32602, "message": "failed to deserialize parameters: missing field `query`"})
    # A call too large for one frame to the application goes the way of any
    # call, whether its line is 3 MiB or over the 16 MiB a line may hold:
    # here, with no application and no display, starting it fails. An
    # unreadable line that long is a parse error, and the next line is read
    # whole.
    no_start = {"code": "APP_UNAVAILABLE", "message": "无法启动 Orvo Plen。"}
    for id_, mebibytes in ((20, 3), (21, 17)):
        answer = call(server, id_, "create_draft",
                      {"requestId": "big", "title": "Big", "markdown": "x" * (mebibytes << 20)})
        check("%d MiB call" % mebibytes,
              (answer["id"], answer["result"]["isError"], answer["result"]["structuredContent"]),
              (id_, True, no_start))
    server.send('{"jsonrpc":"2.0","id":22,"method":"tools/call","params":"' + "x" * (17 << 20))
    check("17 MiB unreadable line", server.answer(),
          {"jsonrpc": "2.0", "id": None, "error": {"code": -32700, "message": "Parse error"}})
    tools = server.request(12, "tools/list")["result"]["tools"]
    check("seven tools sorted", [tool["name"] for tool in tools],
          ["create_draft", "get_change_request", "list_documents", "propose_document_patch",
           "read_document", "search_documents", "workspace_status"])
    # No application and no display: starting it fails at once.
    unavailable = call(server, 13, "workspace_status")["result"]
    check("no application", (unavailable["isError"], unavailable["structuredContent"]),
          (True, {"code": "APP_UNAVAILABLE", "message": "无法启动 Orvo Plen。"}))
    check("exit 0 when input ends", server.close(), (0, b""))

    server = Server()
    check("input closed before initialize", server.close(), (1, b""))

    # A cancelled call's answer is dropped. With a display that no server
    # answers, the started application never listens, so the call waits out
    # its 15 seconds; the session answers other requests meanwhile and, once
    # input ends, lets the call finish before it exits.
    server = Server(env=dict(os.environ, DISPLAY=":987"))
    initialize(server)
    server.send({"jsonrpc": "2.0", "id": "slow", "method": "tools/call", "params": {"name": "workspace_status"}})
    server.send({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": "slow"}})
    check("answers while a call runs", server.request(2, "ping"), {"jsonrpc": "2.0", "id": 2, "result": {}})
    check("cancelled call leaves no answer", server.close(), (0, b""))

    # Three calls in flight when the input closes: each gets an answer before
    # the process exits ("Connection closed" once the grace period is over,
    # since the started application never listens).
    server = Server(env=dict(os.environ, DISPLAY=":987"))
    initialize(server)
    for id_ in (1, 2, 3):
        server.send({"jsonrpc": "2.0", "id": id_, "method": "tools/call", "params": {"name": "workspace_status"}})
    status, rest = server.close()
    answers = [json.loads(line) for line in rest.splitlines() if line.strip()]
    check("three calls in flight at the end of input get three answers",
          (status, sorted((answer["id"], answer.get("error")) for answer in answers)),
          (0, [(id_, {"code": -32000, "message": "Connection closed"}) for id_ in (1, 2, 3)]))

    # Output closed: the next answer cannot be written; the process ends with
    # a status, not a signal.
    server = Server()
    initialize(server)
    server.process.stdout.close()
    server.send({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "workspace_status"}})
    server.process.stdin.close()
    status = server.process.wait(timeout=scaled(60))
    server.process.stderr.close()
    check("output closed mid-call ends with a status", status >= 0, True)


def broker_checks():
    root = tempfile.mkdtemp(prefix="orvo-mcp-broker-")
    store = os.path.join(root, "workspace.sqlite3")
    created = subprocess.run([DEVTOOL, "invoke", store, "create_document", json.dumps({"title": "Plans"})],
                             capture_output=True, text=True, check=True)
    document_id = json.loads(created.stdout)["id"]
    digest = hashlib.sha256(SECRET.encode()).hexdigest()
    subprocess.run([DEVTOOL, "store", "agent-create", store, "agent-1", "broker", "Check", "read_review_write",
                    digest], capture_output=True, check=True)
    data_dir = os.path.join(os.environ["XDG_CONFIG_HOME"], "com.orvo.plen")
    broker = subprocess.Popen([DEVTOOL, "local-agent-broker", data_dir, store], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    check("broker listening", broker.stdout.readline().startswith("listening "), True)
    server = Server()
    initialize(server)
    not_ready = call(server, 1, "workspace_status")["result"]
    check("broker error as a tool result", (not_ready["isError"], not_ready["structuredContent"]["code"]),
          (True, "WORKSPACE_NOT_READY"))
    broker.stdin.write("ready\n")
    broker.stdin.flush()
    check("ready acknowledged", broker.stdout.readline().strip(), "ok")
    status = call(server, 2, "workspace_status", {"x": 1})["result"]
    check("workspace_status", (status["isError"], status["structuredContent"].get("protocolVersion"),
                               status["structuredContent"].get("ready")), (False, 1, True))
    check("text is the structured content", json.loads(status["content"][0]["text"]),
          status["structuredContent"])
    search = call(server, 3, "search_documents", {"query": "Plans"})["result"]
    check("search result wrapped in an object", isinstance(search["structuredContent"].get("result"), list),
          True)
    check("search text", json.loads(search["content"][0]["text"]), search["structuredContent"])
    page = call(server, 4, "read_document", {"documentId": document_id})["result"]
    check("read_document", page["isError"], False)
    block = page["structuredContent"]["blocks"][0]
    proposal = call(server, 5, "propose_document_patch", {
        "requestId": "r1", "instruction": "Plan", "documentId": document_id,
        "expectedRevision": page["structuredContent"]["document"]["revision"],
        "contextBlocks": [{"documentId": document_id, "blockId": block["id"],
                           "expectedHash": block["contentHash"]}],
        "operations": [{"operation": "replaceBlock", "blockId": block["id"],
                        "expectedHash": block["contentHash"], "markdown": "Plan A"}]})["result"]
    check("proposal pending", proposal["structuredContent"].get("status"), "pending")
    check("event line", broker.stdout.readline().strip(),
          "event local-agent-task-created " + json.dumps({"taskId": proposal["structuredContent"]["taskId"]},
                                                         separators=(",", ":")))
    check("exit 0", server.close()[0], 0)
    broker.stdin.close()
    check("broker stopped", broker.wait(timeout=scaled(60)), 0)
    shutil.rmtree(root, ignore_errors=True)


def main():
    command_line_checks()
    store_secret("agent-1", SECRET)
    protocol_checks()
    broker_checks()
    if FAILURES:
        print("%d failure(s)" % len(FAILURES))
        return 1
    print("MCP stdio: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
