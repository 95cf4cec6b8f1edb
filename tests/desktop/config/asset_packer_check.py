"""The asset packer's stored blobs decompress with Debian's `brotli -d` to
the packed files byte for byte, and the generated table lists every file; the
content-security policy hashes of the scripts are those of the page scripts,
not of the shell's own below /shell/.

Usage: python3 asset_packer_check.py PATH_TO_ORVO_ASSET_PACKER INPUT_DIR
"""
import base64
import hashlib
import os
import subprocess
import sys
import tempfile


def main():
    packer, input_dir = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory(prefix="orvo-packer-") as out:
        subprocess.run([packer, input_dir, out], check=True)
        rows = [line.split("\t") for line in open(os.path.join(out, "manifest.tsv")).read().splitlines()]
        files = sorted("/" + os.path.relpath(os.path.join(d, f), input_dir)
                       for d, _, names in os.walk(input_dir) for f in names)
        assert [row[0] for row in rows] == files, (rows, files)
        table = open(os.path.join(out, "embedded_asset_table.cpp")).read()
        for key, blob, size in rows:
            original = open(os.path.join(input_dir, key[1:]), "rb").read()
            decoded = subprocess.run(["brotli", "-d", "-c", os.path.join(out, "blobs", blob)],
                                     check=True, capture_output=True).stdout
            assert decoded == original, key
            assert int(size) == len(original), key
            assert '"%s"' % key in table, key
            if key.endswith((".js", ".mjs")):
                digest = "'sha256-%s'" % base64.b64encode(hashlib.sha256(original).digest()).decode()
                assert (('"%s"' % digest) in table) == (not key.startswith("/shell/")), key
    print("asset packer: %d files round-trip" % len(rows))


if __name__ == "__main__":
    main()
