"""The account service and the AI gateway for end-to-end runs of the real
orvo-plen, on loopback HTTPS with a test CA made by openssl at start.

Usage: account_service_double.py WORK_DIR
Writes WORK_DIR/ca.pem (for SSL_CERT_FILE) and prints the port on standard
output once it listens. Every request goes to WORK_DIR/requests.jsonl as
{"method","path"}; every revoked token to WORK_DIR/revoked.jsonl; every
minted token to WORK_DIR/minted.jsonl; every diagnostics upload to
WORK_DIR/diagnostics.jsonl as {"headers" (lower-case names, in order),
"body"}, answered 202 accepting every event of the batch. Tokens carry a fixed marker so a leak
check can look for them. The phone-code login texts each phone the last six
digits of its number; access tokens live 61 seconds, the shortest the client
accepts, so once its 60-second refresh margin is reached the application
refreshes them at its next session read.

It also answers as the sync service (ORVO_PLEN_SYNC_URL = its origin + "/"):
one account workspace made by the first claim ("ws-e2e-<guest workspace id>")
and answered to every later one, one workspace key, device registration, and
pushed changes sequenced from 1 and pulled back in pages; it stores only the
clear fields and envelopes it is sent. Every claim goes to WORK_DIR/claims.jsonl
as {"claimId","guestWorkspaceId","manifestHash","workspaceId"}.
"""
import base64
import hashlib
import http.server
import json
import os
import ssl
import subprocess
import sys
import threading
import urllib.parse

TOKEN_MARKER = "e2eLeakProbe"
SCOPE = ("account.read account.profile.write organizations.read organizations.create "
         "account.sessions.revoke plen.control-plane plen.sync lirra.import")
PROFILE = {"user": {"id": "u-e2e", "displayName": "Ada", "avatarUrl": "https://example.com/a.png"},
           "organizations": []}
OVERVIEW = {"mode": "personal", "userId": "u-e2e",
            "personal": {"entitlements": {"planCode": "free", "model": "m", "dailyRequestLimit": 20,
                                          "requestsPerMinute": 10, "maxOutputTokens": 4096},
                         "usage": {"usageDate": "2026-12-14", "requestCount": 3, "dailyRequestLimit": 20,
                                   "resetAt": "2026-12-15T00:00:00+08:00"}},
            "organization": None}

work = sys.argv[1]
lock = threading.Lock()
state = {"counter": 0, "challenges": {}, "codes": {}, "live_access": set(), "live_refresh": set(),
         "workspace": None, "changes": {}, "sequence_of": {}}
SYNC_KEY = base64.b64encode(bytes(range(0x40, 0x60))).decode()


def make_certificates():
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run = lambda args: subprocess.run(["openssl", *args], check=True, capture_output=True)
    run(["req", "-x509", *ec, "-keyout", f"{work}/ca.key", "-out", f"{work}/ca.pem", "-days", "2", "-subj",
         "/CN=Orvo Plen E2E CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
         "keyUsage=critical,keyCertSign,cRLSign"])
    run(["req", *ec, "-keyout", f"{work}/server.key", "-out", f"{work}/server.csr", "-subj", "/CN=127.0.0.1"])
    with open(f"{work}/server.ext", "w") as ext:
        ext.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    run(["x509", "-req", "-in", f"{work}/server.csr", "-CA", f"{work}/ca.pem", "-CAkey", f"{work}/ca.key",
         "-CAcreateserial", "-days", "2", "-extfile", f"{work}/server.ext", "-out", f"{work}/server.pem"])


def append(name, record):
    with open(os.path.join(work, name), "a") as out:
        out.write(json.dumps(record) + "\n")


def s256(verifier):
    digest = hashlib.sha256(verifier.encode()).digest()
    return base64.urlsafe_b64encode(digest).decode().rstrip("=")


def mint():
    state["counter"] += 1
    n = state["counter"]
    pair = {"access": f"access-{TOKEN_MARKER}-{n}-0123456789abcdef",
            "refresh": f"refresh-{TOKEN_MARKER}-{n}-0123456789abcdef"}
    state["live_access"].add(pair["access"])
    state["live_refresh"].add(pair["refresh"])
    append("minted.jsonl", pair)
    return {"token_type": "Bearer", "access_token": pair["access"], "expires_in": 61,
            "refresh_token": pair["refresh"], "refresh_expires_in": 86400, "scope": SCOPE}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=None, no_store=False):
        data = b"" if body is None else json.dumps(body).encode()
        self.send_response(status)
        if body is not None:
            self.send_header("Content-Type", "application/json")
        if no_store:
            self.send_header("Cache-Control", "no-store")
            self.send_header("Pragma", "no-cache")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def envelope(self, status, code):
        self.reply(status, {"error": {"code": code, "message": "refused", "requestId": "req-e2e"}})

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length).decode() if length else ""

    def bearer(self):
        value = self.headers.get("Authorization") or ""
        return value[7:] if value.startswith("Bearer ") else ""

    def do_GET(self):
        self.route("GET")

    def do_POST(self):
        self.route("POST")

    def do_PATCH(self):
        self.route("PATCH")

    def route(self, method):
        path = urllib.parse.urlsplit(self.path).path
        text = self.body()
        append("requests.jsonl", {"method": method, "path": path})
        with lock:
            if path == "/api/account/oauth/native/sms/request":
                body = json.loads(text)
                state["challenges"][body["phone"]] = body["authorization"]["codeChallenge"]
                return self.reply(200, {"ok": True, "expiresAt": "2026-12-14T01:10:00Z"}, True)
            if path == "/api/account/oauth/native/sms/verify":
                body = json.loads(text)
                phone = body["phone"]
                if state["challenges"].get(phone) != body["authorization"]["codeChallenge"]:
                    return self.envelope(400, "ACCOUNT_LOGIN_REQUEST_MISMATCH")
                if body["code"] != phone[-6:]:
                    return self.envelope(400, "ACCOUNT_CODE_INVALID")
                state["counter"] += 1
                code = f"authorization-code-{state['counter']}-0123456789"
                state["codes"][code] = (state["challenges"][phone], body["authorization"]["redirectUri"])
                redirect = (body["authorization"]["redirectUri"] + "?code=" + code + "&state=" +
                            urllib.parse.quote(body["authorization"]["state"]))
                return self.reply(200, {"redirectUri": redirect}, True)
            if path == "/api/account/oauth/token":
                form = dict(urllib.parse.parse_qsl(text))
                if form.get("grant_type") == "authorization_code":
                    known = state["codes"].pop(form.get("code"), None)
                    if known is None or s256(form.get("code_verifier", "")) != known[0]:
                        return self.reply(400, {"error": "invalid_grant"})
                    return self.reply(200, mint(), True)
                if form.get("refresh_token") in state["live_refresh"]:
                    state["live_refresh"].discard(form["refresh_token"])
                    return self.reply(200, mint(), True)
                return self.reply(400, {"error": "invalid_grant"})
            if path == "/api/account/oauth/revoke":
                token = dict(urllib.parse.parse_qsl(text)).get("token", "")
                state["live_refresh"].discard(token)
                append("revoked.jsonl", {"token": token})
                return self.reply(200)
            if path == "/api/account/sessions/revoke-all":
                state["live_refresh"].clear()
                state["live_access"].clear()
                append("revoked.jsonl", {"all": True})
                return self.reply(204)
            if path == "/api/account/me":
                if self.bearer() not in state["live_access"]:
                    return self.reply(401, {"error": "unauthorized"})
                return self.reply(200, PROFILE)
            if path.startswith("/v1/") and path not in ("/v1/devices", "/v1/agent/overview",
                                                         "/v1/client-diagnostics"):
                if self.bearer() not in state["live_access"]:
                    return self.envelope(401, "ACCOUNT_TOKEN_INVALID")
                return self.sync(method, path, text)
            if path == "/v1/devices":
                return self.reply(200, {"device": {}})
            if path == "/v1/agent/overview":
                return self.reply(200, OVERVIEW)
            if path == "/v1/client-diagnostics" and method == "POST":
                append("diagnostics.jsonl", {"headers": [name.lower() for name in self.headers.keys()],
                                             "body": text})
                accepted = [event["diagnosticId"] for event in json.loads(text)["events"]]
                return self.reply(202, {"acceptedDiagnosticIds": accepted})
        self.reply(404, {"error": "not_found"})

    # The sync service's calls; the caller holds the lock and checked the token.
    def sync(self, method, path, text):
        query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(self.path).query))
        if path == "/v1/keys/recovery" and method == "GET":
            return self.reply(200, {"algorithm": "AES-256-GCM", "keyVersion": 1, "recoveryKey": SYNC_KEY})
        if path == "/v1/devices/register" and method == "POST":
            return self.reply(200, {"id": json.loads(text)["deviceId"]})
        if path == "/v1/workspaces/claim" and method == "POST":
            body = json.loads(text)
            if state["workspace"] is None:
                state["workspace"] = "ws-e2e-" + body["guestWorkspaceId"]
            append("claims.jsonl", {**{k: body[k] for k in ("claimId", "guestWorkspaceId", "manifestHash")},
                                    "workspaceId": state["workspace"]})
            return self.reply(201, {"workspaceId": state["workspace"], "claimed": True})
        if path == "/v1/sync/changes:push" and method == "POST":
            body = json.loads(text)
            changes = state["changes"].setdefault(body["workspaceId"], [])
            receipts = []
            for change in body["changes"]:
                key = (body["workspaceId"], change["changeId"])
                duplicate = key in state["sequence_of"]
                if not duplicate:
                    state["sequence_of"][key] = len(changes) + 1
                    changes.append({"serverSeq": len(changes) + 1, "changeId": change["changeId"],
                                    "deviceId": self.headers.get("x-orvo-device-id"),
                                    **{k: change[k] for k in ("deviceSequence", "documentId", "baseRevision",
                                                              "isTombstone", "isPurge", "envelope",
                                                              "ciphertextHash")}})
                receipts.append({"changeId": change["changeId"], "serverSeq": state["sequence_of"][key],
                                 "duplicate": duplicate})
            return self.reply(200, {"receipts": receipts, "latestServerSeq": len(changes)})
        if path == "/v1/sync/changes:pull" and method == "GET":
            changes = state["changes"].get(query.get("workspaceId"), [])
            after, limit = int(query.get("after", "0")), int(query.get("limit", "500"))
            newer = [c for c in changes if c["serverSeq"] > after]
            return self.reply(200, {"changes": newer[:limit], "latestServerSeq": len(changes),
                                    "hasMore": len(newer) > limit})
        if path == "/v1/sync/acks" and method == "POST":
            return self.reply(200, {"serverSeq": json.loads(text)["serverSeq"]})
        return self.reply(404, {"error": "not_found"})


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


make_certificates()
server = Server(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(f"{work}/server.pem", f"{work}/server.key")
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
