#!/usr/bin/env python3
"""Rebuild latency of `vyrkeep dev`: from writing a resource file to the rebuilt output being
served on 127.0.0.1 (port 9090 unless --port says otherwise).

For each corpus the script first times one plain `vyrkeep build` of it (the baseline: one build's
time), then runs `vyrkeep dev CORPUS --no-device` and, per trial, rewrites one resource document
with a fresh "updated_at" token and waits for the build's end line (the build writes systems.vyr
last, just before it), then polls the server until the served resource catalogue
(SYSTEM/resources.vyr) carries the token and fetches systems.vyr.
It reports, per corpus: watcher latency (write -> "📁 Detected" line), served latency
(write -> both files fetched), that build's time (its "🛠️" to its "✅" line) and the rest, and
the ratio of the served latency to the baseline. The same follows for edits of a system
document (served systems.vyr carries the token). Bursts of 100 edits across 10 systems then show
how many builds a burst costs after its last write and when its last edit is served; the peak
memory of the process (VmHWM) is read after them. Last, on the large corpus, SIGINT and SIGTERM are
sent during the first (full) build, and the time until the process is gone is measured, with a
check that no temporary file is left in the output.
"""
import argparse
import gzip
import http.client
import json
import os
import queue
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

PORT = 9090


def make_corpus(root, systems, resources):
    for s in range(systems):
        system = os.path.join(root, f"system{s}")
        os.makedirs(os.path.join(system, "resources"))
        with open(os.path.join(system, "system.vyr.json"), "w") as f:
            json.dump({"id": f"sys{s}", "name": f"System {s}", "abbreviation": f"S{s}",
                       "version": "1.0.0", "min_app_version": "1.0.0"}, f)
        for r in range(resources):
            write_resource(system, r, "2024-01-01")


def write_resource(system, index, token):
    doc = {"resource_id": f"res{index}",
           "stats": {"id": index, "name": {"value": f"Resource {index}"},
                     "source": {"value": "core"}, "updated_at": {"value": token}},
           "body": {"text": "lorem ipsum " * 40, "values": list(range(50))}}
    path = os.path.join(system, "resources", f"res{index}.json")
    with open(path, "w") as f:
        json.dump(doc, f, indent=2)
    return path


def write_system(system, index, token):
    with open(os.path.join(system, "system.vyr.json"), "w") as f:
        json.dump({"id": f"sys{index}", "name": f"System {index} {token}",
                   "abbreviation": f"S{index}", "version": "1.0.0",
                   "min_app_version": "1.0.0"}, f)


def fetch(path):
    connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=5)
    try:
        connection.request("GET", path)
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


class DevProcess:
    """`vyrkeep dev` with every stdout line time-stamped as it arrives."""

    def __init__(self, cli, corpus, data_home):
        env = dict(os.environ, XDG_DATA_HOME=data_home)
        port = [] if PORT == 9090 else ["--port", str(PORT)]
        self.process = subprocess.Popen([cli, "dev", corpus, "--no-device"] + port, env=env,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.lines = queue.Queue()
        self.all = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.process.stdout:
            self.lines.put((time.monotonic(), raw.decode("utf-8", "replace").rstrip("\n")))

    def drain(self):
        while True:
            try:
                self.all.append(self.lines.get_nowait())
            except queue.Empty:
                return

    def wait_for(self, predicate, timeout=120):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                stamp, line = self.lines.get(timeout=0.05)
            except queue.Empty:
                continue
            self.all.append((stamp, line))
            if predicate(line):
                return stamp
        raise TimeoutError("no matching line; last lines: %r" % self.all[-5:])

    def peak_memory_kib(self):
        with open(f"/proc/{self.process.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=30)


def baseline_build(cli, corpus, scratch):
    """One plain `vyrkeep build` over an earlier output, as the dev loop's builds are."""
    output = os.path.join(scratch, "baseline-out")
    times = []
    for _ in range(4):
        start = time.monotonic()
        subprocess.run([cli, "build", corpus, output], check=True, stdout=subprocess.DEVNULL)
        times.append(time.monotonic() - start)
    return statistics.median(times[1:])


def served_trials(dev, trials, edit, check):
    """Per trial: edit (returns the path written and the token), wait for the build's end line,
    then fetch until `check` sees the token. Returns watch, served and build times."""
    watch, served, builds = [], [], []
    for trial in range(trials):
        token = f"token-{trial}-{time.time_ns()}"
        time.sleep(0.05)
        dev.drain()
        start = time.monotonic()
        path = edit(trial, token)
        detected = dev.wait_for(lambda l: l == f"📁 Detected modify at {path}")
        build_start = dev.wait_for(lambda l: l == "🛠️ Building systems...")
        build_end = dev.wait_for(lambda l: l == "✅ Build complete." or l.startswith("❌"))
        while not check(token):
            time.sleep(0.001)
        done = time.monotonic()
        watch.append(detected - start)
        served.append(done - start)
        builds.append(build_end - build_start)
        # Let duplicate events of the same write run out before the next trial.
        time.sleep(0.2)
        dev.drain()
    return watch, served, builds


def served_with(path, token):
    status, body = fetch(path)
    return status == 200 and token.encode() in gzip.decompress(body)


def report(label, baseline, watch, served, builds):
    ms = lambda v: v * 1000
    print(f"{label}: watcher median {ms(statistics.median(watch)):.1f} ms; "
          f"one dev build median {ms(statistics.median(builds)):.1f} ms, "
          f"worst {ms(max(builds)):.1f} ms")
    print(f"{label}: served (write -> new output fetched) median "
          f"{ms(statistics.median(served)):.1f} ms, worst {ms(max(served)):.1f} ms; "
          f"served / full build {statistics.median(served) / baseline:.3f}")


def burst(dev, corpus, touched, number):
    """100 edits across `touched` systems; returns the builds in all, the builds started after
    the last write and the time from the last write until the last edit is served."""
    time.sleep(0.3)
    dev.drain()
    before = len(dev.all)
    last = None
    for index in range(100):
        s = index % touched
        token = f"burst-{number}-{index}-{time.time_ns()}"
        write_resource(os.path.join(corpus, f"system{s}"), index // touched, token)
        last = (s, token)
    burst_end = time.monotonic()
    while not served_with(f"/system{last[0]}/resources.vyr", last[1]):
        time.sleep(0.001)
    last_served = time.monotonic() - burst_end
    quiet_since = time.monotonic()
    open_builds = 0
    while open_builds > 0 or time.monotonic() - quiet_since < 1.0:
        try:
            stamp, line = dev.lines.get(timeout=0.1)
            dev.all.append((stamp, line))
            quiet_since = time.monotonic()
            if line == "🛠️ Building systems...":
                open_builds += 1
            elif line == "✅ Build complete." or line.startswith("❌ Error during build"):
                open_builds = max(0, open_builds - 1)
        except queue.Empty:
            pass
    burst_lines = dev.all[before:]
    builds_total = sum(1 for _, l in burst_lines if l == "🛠️ Building systems...")
    builds_after_burst = sum(1 for stamp, l in burst_lines
                             if l == "🛠️ Building systems..." and stamp > burst_end)
    return builds_total, builds_after_burst, last_served


def run_corpus(cli, name, systems, resources, trials, burst_count):
    scratch = tempfile.mkdtemp(prefix="vyr-latency-")
    try:
        corpus = os.path.join(scratch, "corpus")
        make_corpus(corpus, systems, resources)
        baseline = baseline_build(cli, corpus, scratch)
        print(f"## {name}: {systems} systems x {resources} resources, {trials} trials")
        print(f"full build (`vyrkeep build` over an earlier output, median of 3): "
              f"{baseline * 1000:.1f} ms")
        dev = DevProcess(cli, corpus, os.path.join(scratch, "data"))
        try:
            # The first build ends before the server starts.
            dev.wait_for(lambda l: l == "✅ Build complete." or l.startswith("❌ Error"))
            dev.wait_for(lambda l: l.startswith("🚀 Local server started") or l.startswith("❌ Failed"))
            system = os.path.join(corpus, "system0")

            def edit_resource(trial, token):
                return write_resource(system, trial % resources, token)
            report("resource edit", baseline, *served_trials(
                dev, trials, edit_resource,
                lambda token: served_with("/system0/resources.vyr", token)))

            def edit_system(trial, token):
                write_system(system, 0, token)
                return os.path.join(system, "system.vyr.json")
            report("system document edit", baseline, *served_trials(
                dev, trials, edit_system, lambda token: served_with("/systems.vyr", token)))

            # Bursts: 100 edits across 10 systems, as fast as they can be written.
            touched = min(10, systems)
            bursts = [burst(dev, corpus, touched, number) for number in range(burst_count)]
            peak = dev.peak_memory_kib()
        finally:
            dev.stop()
        served = [b[2] for b in bursts]
        print(f"bursts of 100 edits across {touched} systems ({len(bursts)} bursts): "
              f"{max(b[0] for b in bursts)} builds in all at most, "
              f"{max(b[1] for b in bursts)} started after the last write at most; last edit "
              f"served after the burst's end: median {statistics.median(served) * 1000:.1f} ms, "
              f"worst {max(served) * 1000:.1f} ms")
        print(f"peak memory of `vyrkeep dev` after the trials and the bursts: {peak / 1024:.1f} MiB")
        print()
        return corpus, scratch
    except BaseException:
        shutil.rmtree(scratch, ignore_errors=True)
        raise


def stop_during_first_build(cli, corpus, scratch, rounds):
    """SIGINT / SIGTERM while the first (full) build runs: time until the process is gone."""
    for sig in (signal.SIGINT, signal.SIGTERM):
        gone = []
        for trial in range(rounds):
            data = os.path.join(scratch, f"stop-{sig}-{trial}")
            dev = DevProcess(cli, corpus, data)
            dev.wait_for(lambda l: l == "🛠️ Building systems...")
            time.sleep(0.3)
            sent = time.monotonic()
            dev.process.send_signal(sig)
            dev.process.wait(timeout=30)
            gone.append(time.monotonic() - sent)
            dev.drain()
            completed = any(l == "✅ Build complete." for _, l in dev.all)
            output = os.path.join(data, "vyrkeep-dev-tool", "dev_output")
            leftovers = [os.path.join(d, f) for d, _, files in os.walk(output) for f in files
                         if f.endswith(".tmp")]
            assert not leftovers, leftovers[:3]
            assert not completed, "the build completed before the signal"
        print(f"stop during the first build, {signal.Signals(sig).name}: process gone after "
              f"median {statistics.median(gone) * 1000:.1f} ms, worst {max(gone) * 1000:.1f} ms "
              f"({rounds} rounds; no temporary file left)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cli", default=os.path.join(os.path.dirname(__file__), "..", "build",
                                                      "dev", "src", "vyrkeep"))
    parser.add_argument("--trials", type=int, default=20)
    parser.add_argument("--large", default="20x500", help="large corpus, SYSTEMSxRESOURCES")
    parser.add_argument("--port", type=int, default=9090)
    parser.add_argument("--stop-rounds", type=int, default=5)
    parser.add_argument("--bursts", type=int, default=5)
    args = parser.parse_args()
    global PORT
    PORT = args.port
    _, scratch = run_corpus(args.cli, "small", 3, 50, args.trials, args.bursts)
    shutil.rmtree(scratch, ignore_errors=True)
    systems, resources = (int(v) for v in args.large.split("x"))
    corpus, scratch = run_corpus(args.cli, "large", systems, resources, args.trials, args.bursts)
    try:
        stop_during_first_build(args.cli, corpus, scratch, args.stop_rounds)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
