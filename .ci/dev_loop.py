#!/usr/bin/env python3
"""A short development loop against a real `vyrkeep dev`: a generated folder of systems, a run
of edits of every kind (modify, atomic save, add, rename, delete) while a client keeps fetching
from the server, then SIGINT, which must end the program with status 0. The thread-sanitizer
pass of .ci/run runs it on its build of vyrkeep; any build works."""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STARTED = re.compile(r"(?:Server started at|Local server started on) http://localhost:(\d+)")
COMPLETE = "Build complete."


def fail(message, log=None):
    print(f"dev loop: {message}", file=sys.stderr)
    if log is not None:
        print("--- vyrkeep dev output (last 40 lines)", file=sys.stderr)
        print("\n".join(log.lines()[-40:]), file=sys.stderr)
    sys.exit(1)


class Output:
    """The program's output, read on a thread, so that the loop can wait on its lines."""

    def __init__(self, stream):
        self._lines = []
        self.last = time.monotonic()
        self._changed = threading.Condition()
        self._thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        for raw in stream:
            with self._changed:
                self._lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.last = time.monotonic()
                self._changed.notify_all()

    def lines(self):
        with self._changed:
            return list(self._lines)

    def wait_for(self, predicate, timeout):
        """Waits until predicate(lines) is true; returns its value, or None after timeout."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                value = predicate(self._lines)
                if value:
                    return value
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._changed.wait(min(left, 0.5))

    def count(self, text):
        return sum(text in line for line in self.lines())


class Fetcher:
    """Fetches the listing page and the files it links to, over and over, until stopped."""

    def __init__(self, port):
        self.base = f"http://localhost:{port}"
        self.ok = 0
        self.missing = 0
        self.errors = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self._thread.start()

    def stop(self):
        self._stop.set()
        self._thread.join(30)

    def get(self, path):
        try:
            with urllib.request.urlopen(self.base + path, timeout=10) as response:
                body = response.read()
                self.ok += 1
                return body
        except urllib.error.HTTPError as error:
            # A file removed by the rebuild between the listing and the fetch.
            if error.code == 404:
                self.missing += 1
                return None
            self.errors.append(f"{path}: HTTP {error.code}")
        except (OSError, urllib.error.URLError) as error:
            self.errors.append(f"{path}: {error}")
        return None

    def _run(self):
        pending = ["/"]
        while not self._stop.is_set():
            path = pending.pop(0) if pending else "/"
            body = self.get(path)
            if body is not None and path.endswith("/"):
                links = re.findall(rb'href="([^"?#]+)"', body)
                for link in links[:20]:
                    target = link.decode("utf-8", "replace")
                    if target.startswith("/") and not target.startswith("//"):
                        pending.append(target)
                    elif not target.startswith(("..", "http:", "https:")):
                        pending.append(path + target)


def edit(step, content, rng_state):
    """One edit of the kind that `step` picks; returns a short description."""
    systems = sorted(d for d in os.listdir(content) if d.startswith("system_"))
    system = os.path.join(content, systems[step % len(systems)], "resources")
    names = sorted(os.listdir(system))
    kind = step % 5
    if kind == 0:  # modify in place
        path = os.path.join(system, names[step % len(names)])
        with open(path, "r+", encoding="utf-8") as f:
            text = f.read()
            f.seek(0)
            f.write(text.replace('"description": "', f'"description": "edit {step} ', 1))
            f.truncate()
        return f"modify {path}"
    if kind == 1:  # atomic save: write beside, rename over
        path = os.path.join(system, names[(step * 7) % len(names)])
        with open(path, encoding="utf-8") as f:
            text = f.read()
        temporary = path + ".tmp~"
        with open(temporary, "w", encoding="utf-8") as f:
            f.write(text.replace('"school": "', f'"school": "Saved{step} ', 1))
        os.replace(temporary, path)
        return f"atomic save {path}"
    if kind == 2:  # add
        path = os.path.join(system, f"added_{step:03d}.json")
        with open(path, "w", encoding="utf-8") as f:
            f.write('{"resource_id": "item", "stats": {"id": "added-%d", "name": {"value": '
                    '"Added %d"}}, "description": "added by the dev loop"}\n' % (step, step))
        return f"add {path}"
    if kind == 3:  # rename
        source = os.path.join(system, names[(step * 3) % len(names)])
        target = os.path.join(system, f"renamed_{step:03d}.json")
        os.rename(source, target)
        return f"rename {source} -> {target}"
    path = os.path.join(system, names[(step * 11) % len(names)])  # delete
    os.remove(path)
    return f"delete {path}"


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("vyrkeep", help="the vyrkeep program to run")
    parser.add_argument("--systems", type=int, default=5)
    parser.add_argument("--resources", type=int, default=100)
    parser.add_argument("--edits", type=int, default=50)
    parser.add_argument("--seconds", type=float, default=20, help="time the edits are spread over")
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="vyr-dev-loop-")
    try:
        content = os.path.join(work, "content")
        subprocess.run([sys.executable, os.path.join(ROOT, "bench", "generate_corpus.py"),
                        content, str(args.systems), str(args.resources)], check=True)
        environment = dict(os.environ, XDG_DATA_HOME=os.path.join(work, "data"),
                           HOME=os.path.join(work, "home"))
        os.makedirs(environment["HOME"])
        program = subprocess.Popen([args.vyrkeep, "dev", content, "--no-device", "--port", "0"],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   env=environment)
        log = Output(program.stdout)
        try:
            status = run(args, program, log, content)
        finally:
            if program.poll() is None:
                program.kill()
                program.wait()
        return status
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run(args, program, log, content):
    port = log.wait_for(lambda lines: next(
        (m.group(1) for m in map(STARTED.search, lines) if m), None), 300)
    if port is None:
        fail("the server did not start", log)
    if not log.wait_for(lambda lines: any(COMPLETE in line for line in lines), 300):
        fail("the first build did not complete", log)
    print(f"dev loop: serving on port {port}, first build done; "
          f"{args.edits} edits over {args.seconds:g} s", flush=True)

    fetcher = Fetcher(port)
    fetcher.start()
    pause = args.seconds / args.edits
    for step in range(args.edits):
        edit(step, content, None)
        time.sleep(pause)  # spreads the edits; nothing waits on a result here
        if program.poll() is not None:
            fail(f"vyrkeep dev ended with status {program.returncode} during the edits", log)

    # The last edit's rebuild: done once the program has been quiet for 3 s after a completed
    # build (the fetcher's fetch of the new catalogue may add its "📲" line after it).
    if not log.wait_for(lambda lines: time.monotonic() - log.last > 3
                        and COMPLETE in [line for line in lines if not line.startswith("📲")][-1],
                        120):
        fail("the builds did not settle after the last edit", log)
    fetcher.stop()
    if fetcher.errors:
        fail("fetches failed: " + "; ".join(fetcher.errors[:5]), log)
    if fetcher.ok == 0:
        fail("no fetch succeeded", log)

    program.send_signal(signal.SIGINT)
    try:
        status = program.wait(60)
    except subprocess.TimeoutExpired:
        fail("vyrkeep dev did not stop within 60 s of SIGINT", log)
    builds = log.count(COMPLETE)
    print(f"dev loop: {builds} builds completed, {fetcher.ok} fetches answered "
          f"({fetcher.missing} not found during a rebuild), exit status {status}")
    if status != 0:
        fail(f"vyrkeep dev exited with status {status}", log)
    return 0


if __name__ == "__main__":
    sys.exit(main())
