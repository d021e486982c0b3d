#!/usr/bin/env python3
"""How fast `vyrkeep serve` follows the devices, and what it costs while nothing changes.

The server runs over the stateful fake adb of the tests (tests/support/fake_adb.sh), once
following the devices through `adb track-devices` and once through the poll of `adb devices` that
stands in where track-devices is unknown; the two runs are printed side by side.

Latency is the time from a change of the fake's device file to the reversal being in the fake's
reversal file:
  plug     a new ready device is listed;
  replug   a reversed device leaves the list and comes back 100 ms later;
  restart  the adb server restarts: every reversal is gone and the stream ends.
Idle is the CPU time of the server process itself (all its threads, not its children) and the
number of adb runs over --idle-seconds with one ready device and nothing changing.
"""

import argparse
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FAKE_ADB = os.path.join(ROOT, "tests", "support", "fake_adb.sh")


class Fake:
    def __init__(self, folder, knows_track_devices):
        self.dir = folder
        os.makedirs(os.path.join(folder, "bin"))
        os.makedirs(os.path.join(folder, "streams"))
        shutil.copy(FAKE_ADB, os.path.join(folder, "bin", "adb"))
        os.chmod(os.path.join(folder, "bin", "adb"), 0o755)
        if not knows_track_devices:
            open(os.path.join(folder, "no-track-devices"), "w").close()
        self.devices = []
        self.write("devices", "")
        self.write("reversals", "")

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, text):
        temporary = self.path(name + ".new")
        with open(temporary, "w") as out:
            out.write(text)
        os.replace(temporary, self.path(name))

    def set_devices(self, devices):
        self.devices = list(devices)
        self.write("devices", "".join(f"{serial}\tdevice\t\n" for serial in devices))

    def drop_reversals(self, serial=None):
        kept = [line for line in self.read("reversals").splitlines()
                if serial is not None and line.split(" ")[0] != serial]
        self.write("reversals", "".join(line + "\n" for line in kept))

    def restart_server(self):
        self.drop_reversals()
        for name in os.listdir(self.path("streams")):
            os.remove(os.path.join(self.path("streams"), name))

    def read(self, name):
        try:
            with open(self.path(name)) as text:
                return text.read()
        except FileNotFoundError:
            return ""

    def reversed(self, serial):
        return any(line.split(" ")[0] == serial for line in self.read("reversals").splitlines())

    def runs(self):
        return len(self.read("calls").splitlines())

    def pids(self):
        return [int(line.split(" ")[0]) for line in self.read("calls").splitlines()]


def wait_until(predicate, timeout, step=0.002):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return time.monotonic()
        time.sleep(step)
    raise SystemExit("timed out")


def cpu_seconds(pid):
    """CPU time of every thread of the process, in nanoseconds' precision (the scheduler's own
    count), children not included."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as stat:
                total += int(stat.read().split()[0])
        except FileNotFoundError:
            pass
    return total / 1e9


def run_mode(cli, knows_track_devices, rounds, idle_seconds):
    work = tempfile.mkdtemp(prefix="vyr-devices-")
    try:
        fake = Fake(os.path.join(work, "fake"), knows_track_devices)
        served = os.path.join(work, "served")
        os.makedirs(served)
        fake.set_devices(["BENCH0"])
        env = dict(os.environ, PATH=os.path.join(fake.dir, "bin") + ":/usr/bin:/bin",
                   FAKE_ADB_DIR=fake.dir, HOME=os.path.join(work, "home"))
        env.pop("ANDROID_SDK_ROOT", None)
        env.pop("ANDROID_HOME", None)
        server = subprocess.Popen([cli, "serve", served, "--port", "0"], env=env,
                                  stdout=subprocess.PIPE, text=True)
        lines = []
        reader = threading.Thread(target=lambda: lines.extend(server.stdout), daemon=True)
        reader.start()
        wait_until(lambda: any(line.startswith("🚀") for line in lines), 20)
        wait_until(lambda: fake.reversed("BENCH0"), 10)

        # Idle: one ready device, nothing changing; a second to settle first (the first check).
        time.sleep(1.0)
        cpu_before, runs_before = cpu_seconds(server.pid), fake.runs()
        time.sleep(idle_seconds)
        idle_cpu = cpu_seconds(server.pid) - cpu_before
        idle_runs = fake.runs() - runs_before

        results = {"plug": [], "replug": [], "restart": []}
        phase = random.Random(1)
        for index in range(rounds):
            serial = f"PLUG{index}"
            # A change comes at any moment of the poll's or the check's cycle.
            time.sleep(phase.uniform(0, 2.0))
            fake.set_devices(["BENCH0", serial])
            start = time.monotonic()
            results["plug"].append(wait_until(lambda: fake.reversed(serial), 30) - start)
            fake.set_devices(["BENCH0"])
            fake.drop_reversals(serial)
            wait_until(lambda: any(line.startswith(f"📱 {serial} disconnected") for line in lines)
                       or not knows_track_devices, 30)
            if not knows_track_devices:
                time.sleep(2.1)  # one poll interval, so that the poll sees it gone
        for index in range(max(1, rounds // 2)):
            time.sleep(phase.uniform(0, 2.0))
            fake.set_devices([])
            fake.drop_reversals("BENCH0")
            time.sleep(0.1)
            fake.set_devices(["BENCH0"])
            start = time.monotonic()
            results["replug"].append(wait_until(lambda: fake.reversed("BENCH0"), 30) - start)
        for index in range(max(1, rounds // 4)):
            time.sleep(phase.uniform(0, 2.0))
            fake.restart_server()
            start = time.monotonic()
            results["restart"].append(wait_until(lambda: fake.reversed("BENCH0"), 30) - start)
            time.sleep(0.5)

        stop_start = time.monotonic()
        server.send_signal(signal.SIGTERM)
        server.wait(30)
        stop_seconds = time.monotonic() - stop_start
        left = [pid for pid in fake.pids() if os.path.exists(f"/proc/{pid}")
                and fake.dir.encode() in open(f"/proc/{pid}/cmdline", "rb").read()]
        return {"latency": results, "idle_cpu": idle_cpu, "idle_runs": idle_runs,
                "stop": stop_seconds, "left": left, "reversals_left": fake.read("reversals")}
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cli", required=True)
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--idle-seconds", type=float, default=5.0)
    args = parser.parse_args()

    modes = {"track-devices": run_mode(args.cli, True, args.rounds, args.idle_seconds),
             "polling": run_mode(args.cli, False, args.rounds, args.idle_seconds)}
    tracked, polled = modes["track-devices"], modes["polling"]
    print(f"{'change → reversal':<16}{'track-devices':>32}{'polling':>32}{'ratio':>8}")
    for scenario in ("plug", "replug", "restart"):
        row = []
        for mode in (tracked, polled):
            times = mode["latency"][scenario]
            row.append(f"median {statistics.median(times) * 1000:5.0f} ms, worst "
                       f"{max(times) * 1000:5.0f} ms")
        ratio = statistics.median(polled["latency"][scenario]) / statistics.median(
            tracked["latency"][scenario])
        count = len(tracked["latency"][scenario])
        print(f"{scenario + f' ({count}×)':<16}{row[0]:>32}{row[1]:>32}{ratio:>7.1f}×")
    for name, mode in modes.items():
        print(f"idle {args.idle_seconds:.0f} s, {name}: CPU {mode['idle_cpu']:.4f} s, "
              f"{mode['idle_runs']} adb runs ({mode['idle_runs'] / args.idle_seconds:.2f}/s); "
              f"stop {mode['stop'] * 1000:.0f} ms; adb left running: {len(mode['left'])}; "
              f"reversals left: {len(mode['reversals_left'].splitlines())}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
