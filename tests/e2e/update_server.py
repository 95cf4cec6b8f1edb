#!/usr/bin/env python3
"""Serves a directory over HTTPS on 127.0.0.1 for the update check.

Makes a test CA and a 127.0.0.1 server certificate with openssl in
CERT_DIR, prints one JSON line {"port", "ca"} once listening, and serves
SERVE_DIR until it is terminated. The client trusts the CA through
SSL_CERT_FILE. Usage: update_server.py SERVE_DIR CERT_DIR
"""
import functools
import http.server
import json
import os
import ssl
import subprocess
import sys


def make_certificates(directory):
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "check": True}
    path = functools.partial(os.path.join, directory)
    subprocess.run(["openssl", "req", "-x509", *ec, "-keyout", path("ca.key"), "-out", path("ca.pem"),
                    "-days", "2", "-subj", "/CN=Orvo Plen Update Test CA",
                    "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign,cRLSign"], **quiet)
    subprocess.run(["openssl", "req", *ec, "-keyout", path("server.key"), "-out", path("server.csr"),
                    "-subj", "/CN=127.0.0.1"], **quiet)
    with open(path("server.ext"), "w", encoding="ascii") as ext:
        ext.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    subprocess.run(["openssl", "x509", "-req", "-in", path("server.csr"), "-CA", path("ca.pem"),
                    "-CAkey", path("ca.key"), "-CAcreateserial", "-days", "2",
                    "-extfile", path("server.ext"), "-out", path("server.pem")], **quiet)
    return path("ca.pem"), path("server.pem"), path("server.key")


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def main():
    serve_dir, cert_dir = sys.argv[1], sys.argv[2]
    ca, certificate, key = make_certificates(cert_dir)
    handler = functools.partial(QuietHandler, directory=serve_dir)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certificate, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(json.dumps({"port": server.server_address[1], "ca": ca}), flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
