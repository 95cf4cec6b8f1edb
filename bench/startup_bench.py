"""Start-up and idle bench of orvo-plen, beside a bare WebKitGTK window.

Starts the application LAUNCHES times on one data folder without a session
bus (so without a keyring) and LAUNCHES times on another with a private,
unlocked gnome-keyring, interleaved, each round also starting the bare window
of bare_webkit_window.c (compiled here with pkg-config). For each launch it
prints when the window showed and when its first content was painted, in
milliseconds from the process's start: for the application the window is
"shown" once xdotool finds it visible, and its first content is the
"startupFirstContent" milestone its performance-sampling session writes (two
frames after the start-up shell); for the bare window both are its own
printed times. Beside them: when the application's workspace was ready with
a document open and painted (its "warmStartReady" milestone, two frames after
the document view), and when the bare window's page had run two animation
frames after showing (the same measure as the application's milestone, which
the toplevel's first paint does not wait for). Every IDLE_EVERY-th launch also
measures the CPU time of the whole process tree over 5 idle seconds, 3 seconds
after the first content. With --baseline OTHER_EXECUTABLE, a build to compare
with is started too, without a keyring on a data folder of its own, in the same
rounds. At the end: the outbox's keyring events of the folder without a
keyring, and the ratios the figures in docs/benchmarks.md are read from.

Run under a display, for example:
    xvfb-run -a -s "-screen 0 1920x1080x24" python3 bench/startup_bench.py build/desktop/orvo-plen

Needs xdotool, gnome-keyring, dbus-daemon, a C compiler and webkit2gtk-4.1's
development files (all in scripts/debian-packages.txt).
"""
import argparse
import os
import shutil
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

SESSION = "0b0b0b0b0b0b"
HERE = os.path.dirname(os.path.abspath(__file__))


def now_ms():
    return time.monotonic() * 1000.0


def wait_for(condition, seconds, step=0.01):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(step)
    return None


def private_environment(root):
    env = {k: v for k, v in os.environ.items() if k != "DBUS_SESSION_BUS_ADDRESS"}
    for name, sub in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"),
                      ("XDG_CACHE_HOME", "cache"), ("XDG_RUNTIME_DIR", "run")):
        path = os.path.join(root, sub)
        os.makedirs(path, mode=0o700, exist_ok=True)
        env[name] = path
    return env


def sampling_session(env):
    """The performance-sampling session the application runs in: one data folder for every launch."""
    session_dir = os.path.join(env["XDG_RUNTIME_DIR"], "orvo-plen-performance-" + SESSION)
    os.makedirs(os.path.join(session_dir, "app-data"), mode=0o700, exist_ok=True)
    os.chmod(session_dir, 0o700)
    output = os.path.join(session_dir, "events.jsonl")
    open(output, "a").close()
    os.chmod(output, 0o600)
    env = dict(env, ORVO_PLEN_PERFORMANCE_SESSION=SESSION, ORVO_PLEN_PERFORMANCE_MODE="warm-start",
               ORVO_PLEN_PERFORMANCE_OUTPUT=output,
               ORVO_PLEN_PERFORMANCE_APP_DATA=os.path.join(session_dir, "app-data"))
    return env, output, os.path.join(session_dir, "app-data")


def start_keyring(env, root):
    """A private session bus with an unlocked gnome-keyring; the bus address, and what to stop."""
    bus = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"],
                         env=env, capture_output=True, text=True, check=True).stdout.split()
    address, pid = bus[0], int(bus[1])
    keyring_env = dict(env, DBUS_SESSION_BUS_ADDRESS=address)
    subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], input="orvo-bench-keyring",
                   env=keyring_env, capture_output=True, text=True, check=True)
    return keyring_env, pid


def tree(pid):
    found = [pid]
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                for child in f.read().split():
                    found += tree(int(child))
    except OSError:
        pass
    return found


def cpu_ticks(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total


def idle_cpu_seconds(pid):
    ticks = os.sysconf("SC_CLK_TCK")
    before = cpu_ticks(tree(pid))
    time.sleep(5)
    return (cpu_ticks(tree(pid)) - before) / ticks


def visible_window(title):
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                           capture_output=True, text=True)
    return found.returncode == 0 and found.stdout.strip() != ""


def milestones(output, name="startupFirstContent"):
    with open(output) as f:
        return f.read().count(f'"{name}"')


def stop(process):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def launch_app(executable, env, output, measure_idle):
    before = milestones(output)
    ready_before = milestones(output, "warmStartReady")
    start = now_ms()
    app = subprocess.Popen([executable], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        shown = wait_for(lambda: visible_window("Orvo Plen") and now_ms(), 120, step=0.005)
        painted = wait_for(lambda: milestones(output) > before and now_ms(), 120, step=0.005)
        ready = wait_for(lambda: milestones(output, "warmStartReady") > ready_before and now_ms(), 120, step=0.005)
        idle = None
        if measure_idle and painted:
            time.sleep(3)
            idle = idle_cpu_seconds(app.pid)
    finally:
        stop(app)
    wait_for(lambda: not visible_window("Orvo Plen"), 20, step=0.05)
    return (shown - start if shown else None), (painted - start if painted else None), idle, \
        (ready - start if ready else None)


def launch_bare(program, env, measure_idle):
    start = now_ms()
    bare = subprocess.Popen([program], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        times = {}
        for line in bare.stdout:
            kind, at = line.split()
            times[kind] = float(at) - start
            if "painted" in times and "frames" in times:
                break
        idle = None
        if measure_idle:
            time.sleep(3)
            idle = idle_cpu_seconds(bare.pid)
    finally:
        stop(bare)
    return times.get("shown"), times.get("painted"), idle, times.get("frames")


def keyring_events(app_data):
    path = os.path.join(app_data, "client-diagnostics.sqlite3")
    if not os.path.exists(path):
        return 0, 0
    db = sqlite3.connect(path)
    try:
        columns = [row[1] for row in db.execute("PRAGMA table_info(diagnostic_outbox)")]
        counted = "SUM(repeat_count)" if "repeat_count" in columns else "COUNT(*)"
        rows, occurrences = db.execute(
            f"SELECT COUNT(*), COALESCE({counted}, 0) FROM diagnostic_outbox "
            "WHERE CAST(payload AS TEXT) LIKE '%keychain%'").fetchone()
        return rows, occurrences
    finally:
        db.close()


def show(value, digits=0):
    return "-" if value is None else f"{value:.{digits}f}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("executable")
    parser.add_argument("--launches", type=int, default=20)
    parser.add_argument("--idle-every", type=int, default=5)
    parser.add_argument("--baseline", help="another build, started without a keyring in the same rounds")
    args = parser.parse_args()
    executable = os.path.abspath(args.executable)
    root = tempfile.mkdtemp(prefix="orvo-startup-bench-")
    keyring_pid = None
    try:
        bare = os.path.join(root, "bare_webkit_window")
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "webkit2gtk-4.1"], capture_output=True,
                               text=True, check=True).stdout.split()
        subprocess.run(["cc", "-O2", os.path.join(HERE, "bare_webkit_window.c"), "-o", bare] + flags, check=True)

        plain_env, plain_output, plain_data = sampling_session(private_environment(os.path.join(root, "no-bus")))
        keyring_base = private_environment(os.path.join(root, "keyring"))
        keyring_base, keyring_pid = start_keyring(keyring_base, root)
        keyring_env, keyring_output, _ = sampling_session(keyring_base)
        bare_env = private_environment(os.path.join(root, "bare"))
        baseline = os.path.abspath(args.baseline) if args.baseline else None
        if baseline:
            baseline_env, baseline_output, _ = sampling_session(private_environment(os.path.join(root, "baseline")))

        results = {"bare": [], "no keyring": [], "keyring": []}
        if baseline:
            results["baseline"] = []
        print("launch  kind         shown_ms  first_content_ms  idle_cpu_s  ready_or_frames_ms")
        for i in range(1, args.launches + 1):
            idle = i % args.idle_every == 0 or i == 2
            rounds = [("bare", lambda: launch_bare(bare, bare_env, idle)),
                      ("no keyring", lambda: launch_app(executable, plain_env, plain_output, idle)),
                      ("keyring", lambda: launch_app(executable, keyring_env, keyring_output, idle))]
            if baseline:
                # Alternately before and after the build measured, so neither always follows the other.
                at = 1 if i % 2 else 2
                rounds.insert(at, ("baseline", lambda: launch_app(baseline, baseline_env, baseline_output, idle)))
            for kind, run in rounds:
                shown, painted, cpu, later = run()
                results[kind].append((shown, painted, cpu, later))
                print(f"{i:6d}  {kind:11s}  {show(shown):>8s}  {show(painted):>16s}  {show(cpu, 2):>10s}"
                      f"  {show(later):>18s}", flush=True)

        def median(kind, column):
            values = [r[column] for r in results[kind] if r[column] is not None]
            return statistics.median(values) if values else None

        print()
        for kind in results:
            idle = [r[2] for r in results[kind] if r[2] is not None]
            later = "page frames" if kind == "bare" else "workspace ready"
            print(f"{kind:11s} median shown {show(median(kind, 0))} ms, first content {show(median(kind, 1))} ms, "
                  f"{later} {show(median(kind, 3))} ms, idle CPU in 5 s: max {show(max(idle) if idle else None, 2)} s")
        bare_content = median("bare", 1)
        bare_frames = median("bare", 3)
        for kind in [k for k in results if k != "bare"]:
            content = median(kind, 1)
            # The like-for-like yardstick is the bare page's own two frames:
            # the application's milestone is two painted frames of its page,
            # while the bare toplevel's first paint comes before the engine
            # has composited any of the page it shows.
            if content and bare_frames:
                print(f"{kind}: first content / bare page's first content (two frames) = {content / bare_frames:.2f}")
            if content and bare_content:
                print(f"{kind}: first content / bare toplevel's first paint = {content / bare_content:.2f}")
        plain = results["no keyring"]
        if len(plain) >= 2 and plain[1][1] and plain[-1][1]:
            print(f"no keyring: last launch's first content / 2nd launch's = {plain[-1][1] / plain[1][1]:.2f}")
        rows, occurrences = keyring_events(plain_data)
        print(f"no keyring: outbox keyring events after {args.launches} launches: {rows} rows, "
              f"{occurrences} occurrences")
    finally:
        if keyring_pid is not None:
            try:
                os.kill(keyring_pid, signal.SIGTERM)
            except OSError:
                pass
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
