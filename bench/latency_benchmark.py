#!/usr/bin/env python3
"""Rebuild latency of `vyrkeep dev`: from writing a resource file to the rebuilt output being
served on 127.0.0.1:9090.

For each corpus the script first times one plain `vyrkeep build` of it (the baseline: one build's
time), then runs `vyrkeep dev CORPUS --no-device` and, per trial, rewrites one resource document
with a fresh "updated_at" token and waits for the build's end line (the build writes systems.vyr
last, just before it), then polls the server until the served resource catalogue
(SYSTEM/resources.vyr) carries the token and fetches systems.vyr.
It reports, per corpus: watcher latency (write -> "📁 Detected" line), served latency
(write -> both files fetched), that build's time (its "🛠️" to its "✅" line) and the rest, and
the ratio of the served latency to the baseline. A burst of
100 new resource files then shows how many builds the burst costs after its last write.
"""
import argparse
import gzip
import http.client
import json
import os
import queue
import shutil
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
        self.process = subprocess.Popen([cli, "dev", corpus, "--no-device"], env=env,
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


def run_corpus(cli, name, systems, resources, trials):
    scratch = tempfile.mkdtemp(prefix="vyr-latency-")
    try:
        corpus = os.path.join(scratch, "corpus")
        make_corpus(corpus, systems, resources)
        baseline = baseline_build(cli, corpus, scratch)
        dev = DevProcess(cli, corpus, os.path.join(scratch, "data"))
        try:
            dev.wait_for(lambda l: l.startswith("🚀 Server started") or l.startswith("❌ Failed"))
            dev.wait_for(lambda l: l == "✅ Build complete." or l.startswith("❌ Error"))
            system = os.path.join(corpus, "system0")
            watch, served, builds = [], [], []
            for trial in range(trials):
                token = f"token-{trial}-{time.time_ns()}"
                time.sleep(0.05)
                dev.drain()
                start = time.monotonic()
                path = write_resource(system, trial % resources, token)
                detected = dev.wait_for(lambda l: l == f"📁 Detected modify at {path}")
                build_start = dev.wait_for(lambda l: l == "🛠️ Building systems...")
                # No polling while the build runs: on two cores a busy poller slows the build.
                build_end = dev.wait_for(lambda l: l == "✅ Build complete." or l.startswith("❌"))
                while True:
                    status, body = fetch("/system0/resources.vyr")
                    if status == 200 and token.encode() in gzip.decompress(body):
                        break
                    time.sleep(0.001)
                status, _ = fetch("/systems.vyr")
                done = time.monotonic()
                assert status == 200, status
                watch.append(detected - start)
                served.append(done - start)
                builds.append(build_end - build_start)
                # Let duplicate events of the same write run out before the next trial.
                time.sleep(0.2)
                dev.drain()

            # A burst: 100 new resource files as fast as they can be written.
            time.sleep(0.3)
            dev.drain()
            before = len(dev.all)
            for index in range(100):
                write_resource(system, resources + index, "burst")
            burst_end = time.monotonic()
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
                        open_builds -= 1
                except queue.Empty:
                    pass
            burst_lines = dev.all[before:]
            last_detected = max(i for i, (_, l) in enumerate(burst_lines) if l.startswith("📁"))
            builds_total = sum(1 for _, l in burst_lines if l == "🛠️ Building systems...")
            builds_after_last_event = sum(1 for _, l in burst_lines[last_detected:]
                                          if l == "🛠️ Building systems...")
            builds_after_burst = sum(1 for stamp, l in burst_lines
                                     if l == "🛠️ Building systems..." and stamp > burst_end)
        finally:
            dev.stop()
        ms = lambda v: v * 1000
        print(f"## {name}: {systems} systems x {resources} resources, {trials} trials")
        print(f"baseline `vyrkeep build` (median of 3): {ms(baseline):.1f} ms")
        print(f"watcher (write -> Detected line): median {ms(statistics.median(watch)):.1f} ms, "
              f"worst {ms(max(watch)):.1f} ms")
        print(f"one dev build (Building -> complete): median {ms(statistics.median(builds)):.1f} ms,"
              f" worst {ms(max(builds)):.1f} ms")
        print(f"served (write -> new output fetched): median {ms(statistics.median(served)):.1f} ms,"
              f" worst {ms(max(served)):.1f} ms")
        over = [s - b for s, b in zip(served, builds)]
        print(f"served minus that trial's build time: median {ms(statistics.median(over)):.1f} ms,"
              f" worst {ms(max(over)):.1f} ms")
        print(f"served / baseline build: median {statistics.median(served) / baseline:.2f}")
        print(f"burst of 100 new files: {builds_total} builds in all, {builds_after_burst} started "
              f"after the last write, {builds_after_last_event} after the last Detected line")
        print()
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cli", default=os.path.join(os.path.dirname(__file__), "..", "build",
                                                      "dev", "src", "vyrkeep"))
    parser.add_argument("--trials", type=int, default=20)
    parser.add_argument("--large", default="20x500", help="large corpus, SYSTEMSxRESOURCES")
    args = parser.parse_args()
    run_corpus(args.cli, "small", 3, 50, args.trials)
    systems, resources = (int(v) for v in args.large.split("x"))
    run_corpus(args.cli, "large", systems, resources, args.trials)


if __name__ == "__main__":
    sys.exit(main())
