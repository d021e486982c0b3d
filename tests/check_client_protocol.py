#!/usr/bin/python3
"""Checks what docs/client-protocol.md tells the app's developers against a running server.

    check_client_protocol.py VYRKEEP SOURCE_DIR

Runs `vyrkeep dev` on a copy of the bundled example (without a phone, on a free port, with a
settings folder of its own), then asks it what the page says a client gets: the headers of a
file, revalidation (304, 412), ranges (206, 416), the Host check (403), listings and 404, HEAD,
and the build event stream with an event for a good and for a failed build. Each answer that
differs from the page is named with what the page says. Exits with 1 when there is one.
"""
import http.client
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

PAGE = "docs/client-protocol.md"


class Checks:
    def __init__(self):
        self.misses = []

    def expect(self, what, actual, expected):
        if actual != expected:
            self.misses.append(f"{PAGE} says {what} is {expected!r}, but the server gave "
                               f"{actual!r}")

    def holds(self, what, condition, seen):
        if not condition:
            self.misses.append(f"{PAGE} says {what}, but the server gave {seen!r}")


def request(port, method, path, headers=None):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    connection.request(method, path, headers=headers or {})
    response = connection.getresponse()
    body = response.read()
    connection.close()
    return response.status, {k.lower(): v for k, v in response.getheaders()}, body


def read_event(stream, deadline):
    """The next event of the stream as a dict of its fields; comments are passed over."""
    event = {}
    while time.monotonic() < deadline:
        line = stream.readline().decode("utf-8")
        if not line:
            break
        line = line.rstrip("\n")
        if not line:
            if event:
                return event
            continue
        if line.startswith(":"):
            continue
        key, _, value = line.partition(": ")
        event[key] = value
    return event


def main():
    vyrkeep, source = sys.argv[1:3]
    checks = Checks()
    root = tempfile.mkdtemp(prefix="vyr-client-protocol-")
    content = os.path.join(root, "content")
    shutil.copytree(os.path.join(source, "examples", "content"), content)
    env = dict(os.environ, XDG_DATA_HOME=os.path.join(root, "data"))
    dev = subprocess.Popen([vyrkeep, "dev", content, "--no-device", "--port", "0"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    try:
        port = None
        deadline = time.monotonic() + 60
        while port is None and time.monotonic() < deadline:
            line = dev.stdout.readline().decode("utf-8")
            if not line:
                break
            match = re.search(r"started on http://localhost:(\d+)", line)
            if match:
                port = int(match.group(1))
        if port is None:
            print("vyrkeep dev did not start its server")
            return 1

        status, headers, body = request(port, "GET", "/systems.vyr")
        checks.expect("the status of a file", status, 200)
        checks.expect("the Content-Type of a .vyr", headers.get("content-type"),
                      "application/octet-stream")
        checks.expect("Cache-Control of a file", headers.get("cache-control"), "no-cache")
        checks.expect("Accept-Ranges of a file", headers.get("accept-ranges"), "bytes")
        checks.expect("the Content-Encoding of a .vyr", headers.get("content-encoding"), None)
        etag, modified = headers.get("etag", ""), headers.get("last-modified")
        checks.holds("a file has a strong ETag", etag.startswith('"'), etag)
        checks.holds("a file has a Last-Modified", modified is not None, headers)
        checks.holds("a .vyr is served as the gzip member it is", body[:2] == b"\x1f\x8b",
                     body[:2])
        size = len(body)

        _, headers, _ = request(port, "GET", "/systems.json")
        checks.expect("the Content-Type of a .json", headers.get("content-type"),
                      "application/json; charset=utf-8")
        status, headers, body = request(port, "GET", "/systems.vyr", {"If-None-Match": etag})
        checks.expect("the answer to If-None-Match naming the tag", status, 304)
        checks.expect("the body of a 304", body, b"")
        status, _, _ = request(port, "GET", "/systems.vyr", {"If-None-Match": "*"})
        checks.expect("the answer to If-None-Match: *", status, 304)
        # Within the second of the file's time a rebuild could keep the date, so a date
        # validates only once that second has passed.
        time.sleep(1.1)
        status, _, _ = request(port, "GET", "/systems.vyr", {"If-Modified-Since": modified})
        checks.expect("the answer to If-Modified-Since the file's time, once its second has "
                      "passed", status, 304)
        status, _, _ = request(port, "GET", "/systems.vyr", {"If-Match": '"another"'})
        checks.expect("the answer to If-Match not naming the tag", status, 412)

        status, headers, body = request(port, "GET", "/systems.vyr", {"Range": "bytes=0-9"})
        checks.expect("the answer to Range: bytes=0-9", status, 206)
        checks.expect("its Content-Range", headers.get("content-range"), f"bytes 0-9/{size}")
        checks.expect("its length", len(body), 10)
        status, headers, _ = request(port, "GET", "/systems.vyr", {"Range": "bytes=-4"})
        checks.expect("the Content-Range of bytes=-4", headers.get("content-range"),
                      f"bytes {size - 4}-{size - 1}/{size}")
        status, headers, _ = request(port, "GET", "/systems.vyr", {"Range": f"bytes={size}-"})
        checks.expect("the answer to a range that starts past the end", status, 416)
        checks.expect("its Content-Range", headers.get("content-range"), f"bytes */{size}")
        status, _, body = request(port, "GET", "/systems.vyr", {"Range": "bytes=0-1,4-5"})
        checks.expect("the answer to several ranges", (status, len(body)), (200, size))
        status, _, body = request(port, "GET", "/systems.vyr",
                                  {"Range": "bytes=0-9", "If-Range": '"another"'})
        checks.expect("the answer to If-Range naming another tag", (status, len(body)),
                      (200, size))

        status, headers, body = request(port, "HEAD", "/systems.vyr")
        checks.expect("HEAD's status and body", (status, body), (200, b""))
        checks.expect("HEAD's ETag", headers.get("etag"), etag)
        status, _, _ = request(port, "GET", "/systems.vyr", {"Host": "example.com"})
        checks.expect("the answer to a Host that is not this machine", status, 403)
        for host in ("localhost", "localhost.", "127.0.0.1:9090", "[::1]", "LOCALHOST"):
            status, _, _ = request(port, "GET", "/systems.vyr", {"Host": host})
            checks.expect(f"the answer to Host: {host}", status, 200)
        status, headers, _ = request(port, "GET", "/ashen_realms/")
        checks.expect("a folder's answer", (status, headers.get("content-type")),
                      (200, "text/html; charset=utf-8"))
        checks.expect("Cache-Control of a listing", headers.get("cache-control"), "no-store")
        status, headers, body = request(port, "GET", "/nothing_here.vyr")
        checks.expect("the status of a missing path", status, 404)
        checks.holds("a 404 says File not found: PATH", body.startswith(b"File not found: "), body)
        checks.expect("Cache-Control of an error", headers.get("cache-control"), "no-store")

        # The event stream: one event per development build.
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        connection.request("GET", "/.vyrkeep/events")
        stream = connection.getresponse()
        checks.expect("the stream's Content-Type", stream.getheader("Content-Type"),
                      "text/event-stream")
        first = stream.fp.readline().decode("utf-8").strip()
        checks.expect("the stream's first line", first, "retry: 2000")
        document = os.path.join(content, "ashen_realms", "resources", "longsword.json")
        with open(document, encoding="utf-8") as file:
            text = file.read()
        with open(document, "w", encoding="utf-8") as file:
            file.write(text.replace('"1d8"', '"1d10"'))
        event = read_event(stream.fp, time.monotonic() + 60)
        data = json.loads(event.get("data", "{}"))
        checks.holds("an event's id is RUN-BUILD", re.fullmatch(r"\d+-\d+", event.get("id", ""))
                     is not None and event["id"].endswith(f"-{data.get('build')}"), event)
        checks.expect("a good build's status", data.get("status"), "ok")
        checks.holds("changed names the rebuilt document",
                     "ashen_realms/resources/weapon_longsword_core_book.vyr"
                     in data.get("changed", []), data)
        with open(document, "w", encoding="utf-8") as file:
            file.write(text.replace('"martial"\n', '"martial",\n'))
        event = read_event(stream.fp, time.monotonic() + 60)
        data = json.loads(event.get("data", "{}"))
        checks.expect("a failed build's status", data.get("status"), "failed")
        checks.expect("a failed build's changed list", data.get("changed"), [])
        error = data.get("error", {})
        checks.expect("the members of a failed build's error", sorted(error),
                      ["column", "line", "location", "path", "text"])
        checks.holds("the error's location is PATH:LINE:COLUMN",
                     error.get("location") == f"{error.get('path')}:{error.get('line')}:"
                                              f"{error.get('column')}", error)
        connection.close()
    finally:
        dev.send_signal(signal.SIGINT)
        try:
            checks.expect("vyrkeep dev's status after SIGINT", dev.wait(30), 0)
        except subprocess.TimeoutExpired:
            dev.kill()
            checks.misses.append("vyrkeep dev did not end within 30 s of SIGINT")
        shutil.rmtree(root, ignore_errors=True)

    for miss in checks.misses:
        print(miss)
    if checks.misses:
        print(f"{len(checks.misses)} answers of the server differ from {PAGE}: say there what "
              "the server does now (or mend the server)")
        return 1
    print(f"the server answers as {PAGE} says")
    return 0


if __name__ == "__main__":
    sys.exit(main())
