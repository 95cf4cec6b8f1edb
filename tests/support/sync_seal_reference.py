#!/usr/bin/python3
"""Independent reference for sealed sync objects, written only with Debian's
python3-cryptography (AESGCM), hashlib and the b3sum CLI. It reads a JSON
array of requests on stdin and writes a JSON array of answers:

  {"op": "seal", "key": hex, "keyVersion", "userId", "workspaceId", "objectId",
   "schemaVersion", "plaintext": text}
      -> {"aad", "nonce", "envelope": {...}, "ciphertextHash"}
  {"op": "open", "key": hex, "userId", "workspaceId", "changeId",
   "envelope": {...}, "ciphertextHash"}
      -> {"plaintext"} after recomputing the AAD hash, the ciphertext hash and
         the nonce from the opened plaintext; else {"error": why}
  {"op": "pushKey", "uploads": [{"changeId", "deviceSequence", "ciphertextHash"}]}
      -> {"key"}

Run with Debian's /usr/bin/python3 so that Debian's cryptography is the one used."""

import base64
import hashlib
import json
import subprocess
import sys
import tempfile

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

NONCE_DOMAIN = b"orvo-plen-sync-object-nonce-v1\x00"


def aad_bytes(schema_version, user_id, workspace_id, object_id, key_version):
    record = {
        "schemaVersion": schema_version,
        "userId": user_id,
        "workspaceId": workspace_id,
        "objectId": object_id,
        "keyVersion": key_version,
    }
    return json.dumps(record, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def nonce_of(key, aad, plaintext):
    message = NONCE_DOMAIN + aad + b"\x00" + hashlib.sha256(plaintext).digest()
    # b3sum reads the 32 key bytes from stdin, so the message goes in a file.
    with tempfile.NamedTemporaryFile() as source:
        source.write(message)
        source.flush()
        result = subprocess.run(["b3sum", "--keyed", "--length", "12", "--no-names", source.name],
                                input=key, capture_output=True, check=False)
    if result.returncode != 0:
        raise RuntimeError(result.stderr.decode())
    return bytes.fromhex(result.stdout.decode().strip())


def seal(request):
    key = bytes.fromhex(request["key"])
    plaintext = request["plaintext"].encode("utf-8")
    aad = aad_bytes(request["schemaVersion"], request["userId"], request["workspaceId"], request["objectId"],
                    request["keyVersion"])
    nonce = nonce_of(key, aad, plaintext)
    sealed = AESGCM(key).encrypt(nonce, plaintext, aad)
    envelope = {
        "schemaVersion": request["schemaVersion"],
        "algorithm": "AES-256-GCM",
        "keyVersion": request["keyVersion"],
        "nonce": base64.b64encode(nonce).decode(),
        "aadHash": hashlib.sha256(aad).hexdigest(),
        "ciphertext": base64.b64encode(sealed).decode(),
    }
    return {"aad": aad.decode("utf-8"), "nonce": nonce.hex(), "envelope": envelope,
            "ciphertextHash": hashlib.sha256(sealed).hexdigest()}


def open_(request):
    key = bytes.fromhex(request["key"])
    envelope = request["envelope"]
    aad = aad_bytes(envelope["schemaVersion"], request["userId"], request["workspaceId"], request["changeId"],
                    envelope["keyVersion"])
    if hashlib.sha256(aad).hexdigest() != envelope["aadHash"]:
        return {"error": "aadHash"}
    sealed = base64.b64decode(envelope["ciphertext"], validate=True)
    if hashlib.sha256(sealed).hexdigest() != request["ciphertextHash"]:
        return {"error": "ciphertextHash"}
    nonce = base64.b64decode(envelope["nonce"], validate=True)
    try:
        plaintext = AESGCM(key).decrypt(nonce, sealed, aad)
    except Exception:  # InvalidTag
        return {"error": "tag"}
    if nonce_of(key, aad, plaintext) != nonce:
        return {"error": "nonce"}
    return {"plaintext": plaintext.decode("utf-8")}


def push_key(request):
    digest = hashlib.sha256(b"orvo-plen-sync-push-v1\x00")
    for upload in request["uploads"]:
        digest.update(upload["changeId"].encode("utf-8") + b"\x00")
        digest.update(int(upload["deviceSequence"]).to_bytes(8, "big", signed=True))
        digest.update(upload["ciphertextHash"].encode("utf-8") + b"\x00")
    return {"key": "sync-push-" + digest.hexdigest()}


OPS = {"seal": seal, "open": open_, "pushKey": push_key}


def main():
    requests = json.load(sys.stdin)
    json.dump([OPS[r["op"]](r) for r in requests], sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
