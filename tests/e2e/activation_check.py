"""Single instance and activation of the real orvo-plen, under the Xvfb
display this process runs in: the main window is shown with its configured
size once its page is ready, the activation socket is private, the exact
request gets the exact acknowledgement, wrong bytes and a client of another
user get nothing, and a second launch hands over and exits 0, also while 100
idle connections are held open on the socket.

Usage: python3 activation_check.py PATH_TO_ORVO_PLEN
"""
import hashlib
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import time
from private_environment import private_environment
from waiting import scaled, wait_for
from x_windows import visible_window

REQUEST = b"TAWVJWLX-YFYYRHUZ-6"
ACK = b"QVXBVFUQ-DNIBKCADS-6"


def exchange(path, payload, shut=True):
    """Sends payload and answers everything the server sends until it closes."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as client:
        client.settimeout(scaled(5))
        client.connect(path)
        client.sendall(payload)
        if shut:
            client.shutdown(socket.SHUT_WR)
        received = b""
        while True:
            try:
                chunk = client.recv(64)
            except ConnectionResetError:  # dropped with our bytes unread
                return received
            if not chunk:
                return received
            received += chunk


def activate(path, shut=True):
    """Like a second instance: a request the busy running instance drops
    unanswered (it answers within 100 ms or not at all) is sent again."""
    end = time.monotonic() + scaled(5)
    while True:
        answer = exchange(path, REQUEST, shut)
        if answer or time.monotonic() > end:
            return answer
        time.sleep(0.025)


def main():
    executable = sys.argv[1]
    root, config_home, runtime, data_dir, env = private_environment("orvo-activation-")
    digest = hashlib.sha256(data_dir.encode()).hexdigest()[:24]
    sock = os.path.join(runtime, "orvo-plen-" + digest + "-.app-instance.sock")

    primary = subprocess.Popen([executable], env=env)
    try:
        window = visible_window("Orvo Plen", 20)
        geometry = subprocess.run(["xdotool", "getwindowgeometry", window], capture_output=True,
                                  text=True).stdout
        assert "Geometry: 1320x860" in geometry, geometry

        wait_for(lambda: os.path.exists(sock), "the activation socket")
        info = os.lstat(sock)
        assert stat.S_ISSOCK(info.st_mode)
        assert stat.S_IMODE(info.st_mode) == 0o600, oct(info.st_mode)
        assert stat.S_IMODE(os.lstat(os.path.join(data_dir, ".app-instance.lock")).st_mode) == 0o600

        assert activate(sock) == ACK
        assert activate(sock, shut=False) == ACK
        assert exchange(sock, b"TAWVJWLX-YFYYRHUZ-7") == b""
        assert exchange(sock, b"hello") == b""

        if os.geteuid() == 0 and shutil.which("runuser"):
            # Let another user reach the socket, so that only the peer check stands in the way.
            os.chmod(root, 0o711)
            os.chmod(runtime, 0o711)
            os.chmod(sock, 0o666)
            client = ("import socket,sys\n"
                      "s=socket.socket(socket.AF_UNIX,socket.SOCK_STREAM);s.settimeout(float(sys.argv[2]))\n"
                      "s.connect(sys.argv[1]);s.sendall(b'TAWVJWLX-YFYYRHUZ-6');s.shutdown(socket.SHUT_WR)\n"
                      "d=b''\n"
                      "while True:\n"
                      "  try: c=s.recv(64)\n"
                      "  except ConnectionResetError: break\n"
                      "  if not c: break\n"
                      "  d+=c\n"
                      "sys.stdout.write(repr(d))\n")
            foreign = subprocess.run(["runuser", "-u", "nobody", "--", "/usr/bin/python3", "-c", client, sock,
                                      str(scaled(5))],
                                     capture_output=True, text=True, timeout=scaled(20))
            os.chmod(sock, 0o600)
            os.chmod(runtime, 0o700)
            os.chmod(root, 0o700)
            assert foreign.returncode == 0, foreign.stderr
            assert foreign.stdout == "b''", foreign.stdout
        else:
            print("activation: not root, the foreign-user case is skipped")

        # Idle local clients, connected and silent, delay nobody: each
        # connection has its own deadline and they are served side by side.
        idle = []
        try:
            for _ in range(100):
                client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                client.connect(sock)
                idle.append(client)
            started = time.monotonic()
            second = subprocess.run([executable], env=env, timeout=scaled(5), capture_output=True)
            elapsed = time.monotonic() - started
        finally:
            for client in idle:
                client.close()
        assert second.returncode == 0, second.stderr
        # The exchange itself takes well under a second; the run also counts the
        # second process's own start, so the figure is printed, not asserted.
        print(f"activation: a second launch beside 100 idle connections exited 0 after {elapsed:.2f} s")
        assert primary.poll() is None
    finally:
        if primary.poll() is None:
            primary.send_signal(signal.SIGTERM)
        status = primary.wait(timeout=scaled(20))
        left = os.path.exists(sock)
        shutil.rmtree(root, ignore_errors=True)
    assert status == 0, status
    assert not left, "the activation socket was left after SIGTERM"

    # SIGTERM while the application is still starting (the socket is bound
    # before the shell's loop exists): the socket is removed all the same.
    root, _, runtime, _, env = private_environment("orvo-activation-early-")
    try:
        early = subprocess.Popen([executable], env=env)
        wait_for(lambda: any(name.endswith(".app-instance.sock") for name in os.listdir(runtime)),
                 "the activation socket of an application starting")
        early.send_signal(signal.SIGTERM)
        early.wait(timeout=scaled(20))
        left = os.listdir(runtime)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    assert left == [], left
    print("activation: ok")


if __name__ == "__main__":
    main()
