#!/usr/bin/env python3
"""What revalidation saves a client, and what idle event clients cost the server.

Part 1: `vyrkeep dev` builds the 20 x 500 corpus (bench/generate_corpus.py) and serves it. A client
(curl, one keep-alive connection, every file of the output in one run) downloads the whole output
once and keeps each file's ETag. Then one resource document is edited; after the rebuild the client
either downloads everything again, or revalidates everything (If-None-Match with the kept tags),
or fetches only the files that the build event (GET /.vyrkeep/events) names as changed. Rounds
rotate the three ways; bytes received (headers and bodies) and wall time are reported, medians
over the rounds.

Part 2: `vyrkeep serve` of the same output; wrk (one thread, 16 keep-alive connections) fetches a
1 KB file for a few seconds, once with no event client and once with 64 idle build event clients
(GET /.vyrkeep/events, held open), in alternating rounds pinned like the server benchmark (server
on CPU 0, wrk on CPU 1); the ratio is taken within each round.
"""
import argparse
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import tempfile
import time


# The client's ways of catching up after the rebuild, in the order of the table.
WAYS = {"download": "download everything", "revalidate": "revalidate everything",
        "changed": "fetch what the build event names"}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on port {port}")


class DevLoop:
    def __init__(self, cli, corpus, data, port):
        env = dict(os.environ, XDG_DATA_HOME=data)
        self.process = subprocess.Popen([cli, "dev", corpus, "--no-device", "--port", str(port)],
                                        env=env, stdout=subprocess.PIPE, text=True)
        self.lines = []

    def wait_for(self, text, count):
        while sum(text in line for line in self.lines) < count:
            line = self.process.stdout.readline()
            if not line:
                raise RuntimeError("vyrkeep dev ended:\n" + "".join(self.lines))
            self.lines.append(line)

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=60)


def curl_pass(paths, port, tags, scratch, name):
    """One curl run over every path on one connection: (seconds, bytes, statuses, tags)."""
    config = os.path.join(scratch, name + ".curl")
    with open(config, "w") as f:
        for i, path in enumerate(paths):
            if i:
                f.write("next\n")
            f.write(f'url = "http://127.0.0.1:{port}/{path}"\noutput = "/dev/null"\n')
            f.write('write-out = "%{http_code} %{size_header} %{size_download} %header{etag}\\n"\n')
            if tags is not None and path in tags:
                quoted = tags[path].replace("\\", "\\\\").replace('"', '\\"')
                f.write(f'header = "If-None-Match: {quoted}"\n')
    started = time.monotonic()
    out = subprocess.run(["curl", "-sS", "-K", config], check=True, capture_output=True,
                         text=True).stdout
    seconds = time.monotonic() - started
    received, statuses, new_tags = 0, {}, {}
    for path, line in zip(paths, out.splitlines()):
        code, header, body, tag = (line.split(" ", 3) + [""])[:4]
        received += int(header) + int(body)
        statuses[code] = statuses.get(code, 0) + 1
        new_tags[path] = tag.strip()
    return seconds, received, statuses, new_tags


def edit_one_document(corpus, round_number):
    path = os.path.join(corpus, "system_00", "resources", "res_0000.json")
    with open(path) as f:
        text = f.read()
    text = re.sub(r'"level": \{\s*"value": \d+', f'"level": {{"value": {round_number % 20 + 1}',
                  text, count=1)
    with open(path + ".tmp", "w") as f:
        f.write(text)
    os.replace(path + ".tmp", path)


class EventStream:
    """A build event client: the changed paths of the next completed build."""

    def __init__(self, port):
        self.socket = socket.create_connection(("127.0.0.1", port))
        self.socket.sendall(b"GET /.vyrkeep/events HTTP/1.1\r\nHost: localhost\r\n\r\n")
        self.buffer = b""

    def next_build(self):
        while True:
            while b"\n\n" in self.buffer:
                block, self.buffer = self.buffer.split(b"\n\n", 1)
                for line in block.split(b"\n"):
                    if line.startswith(b"data: "):
                        event = json.loads(line[6:])
                        if event["status"] == "ok":
                            return event["changed"]
            data = self.socket.recv(65536)
            if not data:
                raise RuntimeError("the event stream ended")
            self.buffer += data


def output_files(output):
    files = []
    for folder, _, names in os.walk(output):
        for name in names:
            files.append(os.path.relpath(os.path.join(folder, name), output))
    return sorted(files)


def part_one(cli, scratch, rounds, systems, resources):
    corpus = os.path.join(scratch, "corpus")
    subprocess.run(["python3", os.path.join(os.path.dirname(__file__), "generate_corpus.py"),
                    corpus, str(systems), str(resources)], check=True)
    data = os.path.join(scratch, "data")
    port = free_port()
    dev = DevLoop(cli, corpus, data, port)
    try:
        dev.wait_for("✅ Build complete.", 1)
        dev.wait_for("🚀 Local server started", 1)
        output = os.path.join(data, "vyrkeep-dev-tool", "dev_output")
        paths = output_files(output)
        total = sum(os.path.getsize(os.path.join(output, p)) for p in paths)
        print(f"output: {len(paths)} files, {total / 1e6:.1f} MB")
        builds = 1
        events = EventStream(port)
        results = {way: [] for way in WAYS}
        for r in range(rounds):
            order = list(WAYS)
            for way in order[r % 3:] + order[:r % 3]:
                # The client is current: it has every file of the last build and its tag.
                _, _, _, tags = curl_pass(paths, port, None, scratch, "warm")
                edit_one_document(corpus, builds)
                builds += 1
                dev.wait_for("✅ Build complete.", builds)
                changed = events.next_build()
                seconds, received, statuses, _ = curl_pass(
                    changed if way == "changed" else paths, port,
                    tags if way == "revalidate" else None, scratch, way)
                results[way].append((seconds, received, statuses))
                print(f"round {r + 1} {way}: {seconds * 1000:.0f} ms, {received / 1e6:.2f} MB, "
                      f"{statuses}")
        return results, len(paths), total
    finally:
        dev.stop()


def wrk_rate(port, path, seconds):
    out = subprocess.run(["taskset", "-c", "1", "wrk", "-t1", "-c16", f"-d{seconds}s",
                          f"http://127.0.0.1:{port}/{path}"], check=True, capture_output=True,
                         text=True).stdout
    return float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))


def open_event_clients(port, count):
    clients = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"GET /.vyrkeep/events HTTP/1.1\r\nHost: localhost\r\n\r\n")
        clients.append(s)
    for s in clients:
        answer = b""
        while b"retry:" not in answer:
            answer += s.recv(4096)
        assert answer.startswith(b"HTTP/1.1 200"), answer
    return clients


def part_two(cli, scratch, rounds, seconds):
    folder = os.path.join(scratch, "served")
    os.makedirs(folder)
    with open(os.path.join(folder, "small.json"), "wb") as f:
        f.write(os.urandom(1024))
    port = free_port()
    server = subprocess.Popen(["taskset", "-c", "0", cli, "serve", folder, "--no-device", "--port",
                               str(port)], stdout=subprocess.DEVNULL)
    try:
        wait_for_port(port)
        ratios = []
        for r in range(rounds):
            rates = {}
            for clients in ((0, 64) if r % 2 == 0 else (64, 0)):
                held = open_event_clients(port, clients)
                rates[clients] = wrk_rate(port, "small.json", seconds)
                for s in held:
                    s.close()
            ratios.append(rates[64] / rates[0])
            print(f"round {r + 1}: none {rates[0]:.0f} req/s, 64 idle event clients "
                  f"{rates[64]:.0f} req/s, ratio {ratios[-1]:.3f}")
        return ratios
    finally:
        server.terminate()
        server.wait(timeout=30)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cli", required=True)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--systems", type=int, default=20)
    parser.add_argument("--resources", type=int, default=500)
    parser.add_argument("--wrk-seconds", type=int, default=2)
    parser.add_argument("--part", choices=["both", "savings", "events"], default="both")
    args = parser.parse_args()
    scratch = tempfile.mkdtemp(prefix="vyr-revalidation-")
    try:
        if args.part != "events":
            savings(args, scratch)
        if args.part != "savings":
            idle_event_clients(args, scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def savings(args, scratch):
    results, files, total = part_one(args.cli, scratch, args.rounds, args.systems, args.resources)
    print("\n| after a one-document edit | requests | 200 | 304 | bytes received | wall time |")
    print("|---|---|---|---|---|---|")
    for way in WAYS:
        rows = results[way]
        statuses = rows[-1][2]
        print(f"| {WAYS[way]} | {sum(statuses.values())} | {statuses.get('200', 0)} | "
              f"{statuses.get('304', 0)} | "
              f"{statistics.median(r[1] for r in rows) / 1e6:.2f} MB | "
              f"{statistics.median(r[0] for r in rows) * 1000:.0f} ms |")


def idle_event_clients(args, scratch):
    ratios = part_two(args.cli, scratch, args.rounds, args.wrk_seconds)
    print(f"\n64 idle event clients / none: median {statistics.median(ratios):.3f} "
          f"(min {min(ratios):.3f}, max {max(ratios):.3f}) over {len(ratios)} rounds")


if __name__ == "__main__":
    main()
