#!/usr/bin/env python3
"""A phone that logs 10 000 lines a second must not slow the builds: `vyrkeep dev --app-log` on the
20 x 500 corpus, with the test suite's fake phone (tests/support/fake_phone.py) attached to a real
adb server of the benchmark's own. Its app is found and its log followed; then, in rounds, the
same edits are timed with the phone quiet and with it flooding, side by side in one run. Each
trial rewrites one resource document and waits until the served resource catalogue carries its
token (write -> served). Reports the median of each and their ratio, the app-log lines the tool
printed per second while flooding, and the growth of the process's resident memory (its VmRSS
before the first flood against the most seen during the floods).
"""
import argparse
import os
import queue
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import latency_benchmark as latency  # noqa: E402

SDK = "/usr/lib/android-sdk"
ADB = SDK + "/platform-tools/adb"
FAKE_PHONE = os.path.join(HERE, "..", "tests", "support", "fake_phone.py")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Dev:
    """`vyrkeep dev --app-log`: its app-log lines are counted, every other line is queued."""

    def __init__(self, cli, corpus, data_home, port, env):
        env = dict(env, XDG_DATA_HOME=data_home)
        self.process = subprocess.Popen([cli, "dev", corpus, "--port", str(port), "--app-log"],
                                        env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.lines = queue.Queue()
        self.app_lines = 0
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.process.stdout:
            if b"I/Flood: " in raw:
                self.app_lines += 1
                continue
            self.lines.put((time.monotonic(), raw.decode("utf-8", "replace").rstrip("\n")))

    def wait_for(self, predicate, timeout=300):
        deadline = time.monotonic() + timeout
        seen = []
        while time.monotonic() < deadline:
            try:
                stamp, line = self.lines.get(timeout=0.05)
            except queue.Empty:
                continue
            seen.append(line)
            if predicate(line):
                return stamp
        raise TimeoutError("no matching line; last lines: %r" % seen[-5:])

    def drain(self):
        while True:
            try:
                self.lines.get_nowait()
            except queue.Empty:
                return

    def rss_kib(self):
        with open(f"/proc/{self.process.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=60)


class Phone:
    def __init__(self, env):
        self.process = subprocess.Popen([sys.executable, FAKE_PHONE], env=env, text=True,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        first = self.process.stdout.readline().split()
        self.serial = "127.0.0.1:" + first[1]

    def command(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        while True:
            answer = self.process.stdout.readline().strip()
            if not answer.startswith(("reversed ", "logcat ")):
                return answer

    def stop(self):
        self.process.stdin.write("quit\n")
        self.process.stdin.flush()
        self.process.wait(timeout=10)


def trials(dev, corpus, count, systems, label):
    served = []
    for trial in range(count):
        s = trial % systems
        token = f"{label}-{trial}-{time.time_ns()}"
        time.sleep(0.1)
        dev.drain()
        start = time.monotonic()
        latency.write_resource(os.path.join(corpus, f"system{s}"), trial % 7, token)
        dev.wait_for(lambda l: l == "✅ Build complete." or l.startswith("❌"))
        while not latency.served_with(f"/system{s}/resources.vyr", token):
            time.sleep(0.001)
        served.append(time.monotonic() - start)
        time.sleep(0.3)
    return served


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cli", required=True)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--trials", type=int, default=5)
    parser.add_argument("--rate", type=int, default=10000)
    parser.add_argument("--large", default="20x500")
    args = parser.parse_args()
    systems, resources = (int(n) for n in args.large.split("x"))

    scratch = tempfile.mkdtemp(prefix="vyr-flood-")
    adb_port = free_port()
    env = dict(os.environ, ANDROID_ADB_SERVER_PORT=str(adb_port), ANDROID_SDK_ROOT=SDK)
    env.pop("ANDROID_HOME", None)
    dev = phone = None
    try:
        corpus = os.path.join(scratch, "corpus")
        latency.make_corpus(corpus, systems, resources)
        subprocess.run([ADB, "start-server"], env=env, check=True, capture_output=True)
        phone = Phone(env)
        subprocess.run([ADB, "connect", phone.serial], env=env, check=True, capture_output=True)
        deadline = time.monotonic() + 20
        while phone.serial + "\tdevice" not in subprocess.run(
                [ADB, "devices"], env=env, capture_output=True, text=True).stdout:
            if time.monotonic() > deadline:
                raise TimeoutError("adb did not list the fake phone")
            time.sleep(0.05)

        latency.PORT = free_port()
        dev = Dev(args.cli, corpus, os.path.join(scratch, "data"), latency.PORT, env)
        dev.wait_for(lambda l: l.startswith("🚀"))
        answer = phone.command("fetch /systems.json")
        if answer != "fetched 200":
            raise RuntimeError("the phone's fetch: " + answer)
        dev.wait_for(lambda l: "fetches the builds" in l)
        time.sleep(1)

        quiet, flooding = [], []
        rss_before = None
        rss_peak = 0
        flood_seconds = 0.0
        flood_lines = 0
        for round_ in range(args.rounds):
            phone.command("flood 0")
            time.sleep(1)
            quiet += trials(dev, corpus, args.trials, systems, f"quiet{round_}")
            if rss_before is None:
                rss_before = dev.rss_kib()
            phone.command(f"flood {args.rate}")
            time.sleep(1)
            lines_at, started = dev.app_lines, time.monotonic()
            flooding += trials(dev, corpus, args.trials, systems, f"flood{round_}")
            flood_seconds += time.monotonic() - started
            flood_lines += dev.app_lines - lines_at
            rss_peak = max(rss_peak, dev.rss_kib())
        phone.command("flood 0")

        ms = lambda v: v * 1000
        print(f"corpus {systems} x {resources}; {args.rounds} rounds of {args.trials} edits each "
              f"way; phone at {args.rate} lines/s")
        print(f"quiet phone: served median {ms(statistics.median(quiet)):.1f} ms, "
              f"worst {ms(max(quiet)):.1f} ms")
        print(f"flooding phone: served median {ms(statistics.median(flooding)):.1f} ms, "
              f"worst {ms(max(flooding)):.1f} ms")
        print(f"ratio flooding / quiet: {statistics.median(flooding) / statistics.median(quiet):.2f}")
        print(f"app-log lines printed while flooding: {flood_lines / flood_seconds:.0f} a second")
        print(f"resident memory: {rss_before / 1024:.1f} MB before the floods, at most "
              f"{rss_peak / 1024:.1f} MB during them (+{(rss_peak - rss_before) / 1024:.1f} MB)")
    finally:
        if dev:
            dev.stop()
        if phone:
            phone.stop()
        subprocess.run([ADB, "kill-server"], env=env, capture_output=True)
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
