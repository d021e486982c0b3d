#!/usr/bin/env python3
"""A fake Android phone for the tests: it speaks the device side of adb's wire protocol over TCP,
so that a real adb server attaches it with `adb connect 127.0.0.1:PORT`.

It answers what the tool asks of a phone (see test_fake_phone.h): the reverse services, the
shell commands `cat /proc/net/tcp6 /proc/net/tcp`, `pm list packages`, `dumpsys package`,
`pidof`, `logcat --help`, `date`, and `logcat` streams. Its app fetches from the host through the
reversal of its port 9090, as the mobile client does, and logs on command.

Commands arrive one a line on standard input, or on the control port (one connection at a time),
and each answer is one line back the same way; lines that come unprompted ("reversed …",
"logcat …") go to standard output and to the control connection:
  fetch PATH             the app fetches PATH through the reversal; "fetched STATUS" (or
                         "fetch failed: WHY"); the connection stays open for --keep-open seconds
  log LEVEL TAG TEXT     the app logs one line (TEXT may hold \\xNN escapes); "logged"
  restart                the app starts again with a new pid; "restarted PID"
  flood N                the app logs N lines a second from now on (0 ends it); "flooding N"
  crash [native]         the app crashes: a Java exception in the crash buffer, or a native
                         signal from libc; "crashed"
  reversals              "reversals LOCAL REMOTE;…"
  quit                   ends the fake
On start it prints "listening PORT CONTROL_PORT".
"""

import argparse
import shlex
import socket
import struct
import sys
import threading
import time

A_SYNC, A_CNXN, A_OPEN, A_OKAY, A_CLSE, A_WRTE, A_AUTH = (
    0x434E5953, 0x4E584E43, 0x4E45504F, 0x59414B4F, 0x45534C43, 0x45545257, 0x48545541)
A_VERSION = 0x01000001
MAX_PAYLOAD = 256 * 1024
SHELL_UID = 2000

LOGCAT_HELP_WITH_UID = """Usage: logcat [options] [filterspecs]
General options:
  -b, --buffer=<buffer>       Request alternate ring buffer(s):
  -v, --format=<format>       Sets log print format verb and adverbs
  -T <count>                  Print only the most recent <count> lines (does not imply -d)
  -T '<time>'                 Print the lines since specified time (not imply -d)
  --pid=<pid>                 Only print the logs for the given pid
  --uid=<uids>                Only display log messages from UIDs present in the comma separate list
"""
LOGCAT_HELP_WITHOUT_UID = LOGCAT_HELP_WITH_UID.replace(
    "  --uid=<uids>                Only display log messages from UIDs present in the comma separate list\n", "")


def header(command, arg0, arg1, data):
    return struct.pack("<6I", command, arg0, arg1, len(data), sum(data) & 0xFFFFFFFF,
                       command ^ 0xFFFFFFFF) + data


class Stream:
    """One stream of the adb connection: its two ids and the flow control of its writes."""

    def __init__(self, phone, local_id, remote_id):
        self.phone = phone
        self.local_id = local_id
        self.remote_id = remote_id
        self.ready = threading.Event()
        self.closed = threading.Event()
        self.received = bytearray()
        self.arrived = threading.Condition()

    def write(self, data):
        for start in range(0, len(data), 4096):
            if self.closed.is_set():
                return False
            self.ready.clear()
            self.phone.send(A_WRTE, self.local_id, self.remote_id, data[start:start + 4096])
            # The other side acknowledges each write before the next.
            while not self.ready.wait(0.5):
                if self.closed.is_set():
                    return False
        return True

    def close(self):
        if not self.closed.is_set():
            self.closed.set()
            self.phone.send(A_CLSE, self.local_id, self.remote_id, b"")
            with self.arrived:
                self.arrived.notify_all()


class App:
    """The app on the phone: its uid, pid, packages and log."""

    def __init__(self, args):
        self.uid = args.uid
        self.pid = 4000
        self.packages = args.package
        self.version_name = args.version_name
        self.version_code = args.version_code


class Phone:
    def __init__(self, args):
        self.args = args
        self.app = App(args)
        self.lock = threading.Lock()
        self.sock = None
        self.next_id = 1
        self.streams = {}
        # Reversals: the device's port ("tcp:9090") to the host's ("tcp:PORT").
        self.reversals = {}
        # Connections the app holds open to the host: (local port, remote port) on the phone.
        self.app_connections = []
        self.next_app_port = 41000
        self.log_lines = []
        # The absolute index of log_lines[0]: old lines go, so that a flood keeps memory bounded.
        self.log_base = 0
        self.flood_rate = 0
        self.flood_thread = None
        self.log_readers = []
        self.log_cond = threading.Condition()
        self.control = None
        self.control_lock = threading.Lock()

    def event(self, text):
        print(text, flush=True)
        with self.control_lock:
            if self.control:
                try:
                    self.control.sendall((text + "\n").encode())
                except OSError:
                    pass

    # The wire.
    def send(self, command, arg0, arg1, data):
        with self.lock:
            try:
                self.sock.sendall(header(command, arg0, arg1, data))
            except OSError:
                pass

    def read_exact(self, count):
        data = bytearray()
        while len(data) < count:
            chunk = self.sock.recv(count - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return bytes(data)

    def serve(self, listener):
        while True:
            self.sock, _ = listener.accept()
            self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            try:
                self.run_connection()
            except (EOFError, OSError):
                pass
            for stream in list(self.streams.values()):
                stream.closed.set()
            self.streams.clear()
            # adbd drops its reversals when the host goes.
            self.reversals.clear()
            with self.log_cond:
                self.log_cond.notify_all()

    def run_connection(self):
        while True:
            command, arg0, arg1, length, _, _ = struct.unpack("<6I", self.read_exact(24))
            data = self.read_exact(length) if length else b""
            if command == A_CNXN:
                model = self.args.model
                banner = ("device::ro.product.name=%s;ro.product.model=%s;ro.product.device=%s;"
                          "features=cmd" % (model.lower(), model, model.lower())).encode()
                self.send(A_CNXN, A_VERSION, MAX_PAYLOAD, banner)
            elif command == A_OPEN:
                local_id = self.new_id()
                stream = Stream(self, local_id, arg0)
                self.streams[local_id] = stream
                self.send(A_OKAY, local_id, arg0, b"")
                service = data.rstrip(b"\0").decode("utf-8", "replace")
                threading.Thread(target=self.run_service, args=(stream, service),
                                 daemon=True).start()
            elif command == A_OKAY:
                stream = self.streams.get(arg1)
                if stream:
                    stream.remote_id = arg0
                    stream.ready.set()
            elif command == A_WRTE:
                stream = self.streams.get(arg1)
                if stream:
                    self.send(A_OKAY, arg1, arg0, b"")
                    with stream.arrived:
                        stream.received += data
                        stream.arrived.notify_all()
            elif command == A_CLSE:
                stream = self.streams.pop(arg1, None)
                if stream:
                    if not stream.closed.is_set():
                        stream.closed.set()
                        self.send(A_CLSE, arg1, stream.remote_id, b"")
                    stream.ready.set()
                    with stream.arrived:
                        stream.arrived.notify_all()

    def new_id(self):
        with self.lock:
            self.next_id += 1
            return self.next_id

    # The services.
    def run_service(self, stream, service):
        try:
            if service.startswith("reverse:"):
                stream.write(self.reverse(service[len("reverse:"):]))
            elif service.startswith("shell:"):
                self.shell(stream, service[len("shell:"):])
                return
            else:
                stream.write(b"FAIL" + protocol_string("unknown service " + service))
        finally:
            if not service.startswith("shell:"):
                stream.close()

    def reverse(self, command):
        # adbd answers a list with the list alone, every other command with one status.
        if command == "list-forward":
            if self.args.no_reverse_list:
                return protocol_string("")
            owner = "host-%d" % self.args.transport
            text = "".join("%s %s %s\n" % (owner, local, remote)
                           for local, remote in sorted(self.reversals.items()))
            return protocol_string(text)
        if command == "killforward-all":
            self.reversals.clear()
            return b"OKAY"
        if command.startswith("killforward:"):
            local = command[len("killforward:"):]
            if local not in self.reversals:
                return b"FAIL" + protocol_string("listener '%s' not found" % local)
            del self.reversals[local]
            return b"OKAY"
        if command.startswith("forward:"):
            rest = command[len("forward:"):]
            norebind = rest.startswith("norebind:")
            if norebind:
                rest = rest[len("norebind:"):]
            local, _, remote = rest.partition(";")
            if norebind and local in self.reversals:
                return b"FAIL" + protocol_string("cannot rebind existing socket")
            self.reversals[local] = remote
            self.event("reversed %s %s" % (local, remote))
            return b"OKAY"
        return b"FAIL" + protocol_string("unknown reverse command")

    def shell(self, stream, command):
        try:
            words = shlex.split(command)
        except ValueError:
            words = command.split()
        # `adb logcat` runs "export ANDROID_LOG_TAGS=…; exec logcat 'ARG' …".
        if words and words[0] == "export":
            words = words[words.index("exec") + 1:] if "exec" in words else words[2:]
        output = b""
        try:
            if not words:
                output = b""
            elif words[0] == "cat":
                output = b"".join(self.proc_file(name) for name in words[1:])
            elif words[0] == "pm" and words[1:3] == ["list", "packages"]:
                output = self.pm_list(words[3:])
            elif words[0] == "dumpsys" and words[1:2] == ["package"]:
                output = self.dumpsys(words[2:])
            elif words[0] == "pidof":
                output = (b"%d\n" % self.app.pid) if words[1:] and words[1] in self.app.packages else b""
            elif words[0] == "date":
                output = self.date(words[1:])
            elif words[0] == "logcat":
                if "--help" in words:
                    output = (LOGCAT_HELP_WITHOUT_UID if self.args.no_logcat_uid
                              else LOGCAT_HELP_WITH_UID).encode()
                elif "-t" in words:
                    output = self.logcat_tail()
                else:
                    self.logcat(stream, words[1:])
                    return
            else:
                output = ("/system/bin/sh: %s: not found\n" % words[0]).encode()
            stream.write(output)
        finally:
            stream.close()

    def proc_file(self, name):
        if self.args.hidden_sockets:
            return ("cat: %s: Permission denied\n" % name).encode()
        head = ("  sl  local_address                         remote_address                        st "
                "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n")
        rows = []
        if name == "/proc/net/tcp6":
            for i, (local, remote) in enumerate(self.app_connections):
                # Java's sockets are IPv6 ones, with IPv4 addresses mapped into them.
                rows.append("%4d: 0000000000000000FFFF00000100007F:%04X 0000000000000000FFFF00000100007F:%04X "
                            "01 00000000:00000000 00:00000000 00000000 %5d        0 %d 1 0000000000000000 20 4 30 10 -1\n"
                            % (i, local, remote, self.app.uid, 90000 + i))
            return (head + "".join(rows)).encode()
        if name == "/proc/net/tcp":
            head = ("  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
                    "timeout inode\n")
            # adbd's listener on the reversed port, and its end of each of the app's connections.
            rows.append("   0: 0100007F:2382 00000000:0000 0A 00000000:00000000 00:00000000 00000000  %d        0 1000 1 0000000000000000 100 0 0 10 0\n" % SHELL_UID)
            for i, (local, remote) in enumerate(self.app_connections):
                rows.append("%4d: 0100007F:%04X 0100007F:%04X 01 00000000:00000000 00:00000000 00000000  %d        0 %d 1 0000000000000000 20 4 30 10 -1\n"
                            % (i + 1, remote, local, SHELL_UID, 80000 + i))
            return (head + "".join(rows)).encode()
        return ("cat: %s: No such file or directory\n" % name).encode()

    def pm_list(self, words):
        uid = None
        show_uid = "-U" in words
        for i, word in enumerate(words):
            if word == "--uid" and i + 1 < len(words):
                uid = int(words[i + 1])
        if uid is not None and uid != self.app.uid:
            return b""
        suffix = (" uid:%d" % self.app.uid) if show_uid else ""
        return "".join("package:%s%s\n" % (p, suffix) for p in self.app.packages).encode()

    def dumpsys(self, words):
        if not words or words[0] not in self.app.packages:
            return b"Unable to find package: %s\n" % (words[0].encode() if words else b"")
        return ("Packages:\n  Package [%s] (1a2b3c):\n    userId=%d\n    pkg=Package{1a2b3c %s}\n"
                "    versionCode=%d minSdk=24 targetSdk=34\n    versionName=%s\n"
                "    flags=[ DEBUGGABLE HAS_CODE ALLOW_CLEAR_USER_DATA ]\n"
                % (words[0], self.app.uid, words[0], self.app.version_code,
                   self.app.version_name)).encode()

    def date(self, words):
        now = time.time()
        if words and words[0].startswith("+"):
            text = words[0][1:].replace("%3N", "%03d" % int((now % 1) * 1000))
            return (time.strftime(text, time.localtime(now)) + "\n").encode()
        return (time.strftime("%a %b %d %H:%M:%S %Z %Y", time.localtime(now)) + "\n").encode()

    # The log.
    def stamp(self, when):
        return time.strftime("%m-%d %H:%M:%S", time.localtime(when)) + ".%03d" % int((when % 1) * 1000)

    def add_log(self, buffer, level, tag, text, pid=None, uid=None):
        when = time.time()
        pid = self.app.pid if pid is None else pid
        line = ("%s %5d %5d %s %-8s: %s\n" % (self.stamp(when), pid, pid, level, tag, text)).encode(
            "utf-8", "surrogateescape")
        with self.log_cond:
            self.log_lines.append((when, buffer, self.app.uid if uid is None else uid, pid, line))
            self.trim_log()
            self.log_cond.notify_all()

    def trim_log(self):
        if len(self.log_lines) > 200000:
            del self.log_lines[:100000]
            self.log_base += 100000

    def flood(self, rate):
        self.flood_rate = rate
        if rate and not self.flood_thread:
            self.flood_thread = threading.Thread(target=self.run_flood, daemon=True)
            self.flood_thread.start()

    def run_flood(self):
        count = 0
        while True:
            rate = self.flood_rate
            if not rate:
                time.sleep(0.05)
                continue
            started = time.time()
            batch = max(1, rate // 100)
            when = time.time()
            stamp = self.stamp(when)
            uid, pid = self.app.uid, self.app.pid
            with self.log_cond:
                for _ in range(batch):
                    count += 1
                    line = ("%s %5d %5d I Flood   : line %d of a phone that logs a lot, with some "
                            "words to make it as long as a real one\n" % (stamp, pid, pid, count)).encode()
                    self.log_lines.append((when, "main", uid, pid, line))
                self.trim_log()
                self.log_cond.notify_all()
            time.sleep(max(0.0, 0.01 - (time.time() - started)))

    def logcat_tail(self):
        with self.log_cond:
            if self.log_lines:
                return self.log_lines[-1][4]
        return ("%s  1000  1000 I ActivityManager: idle\n" % self.stamp(time.time())).encode()

    def logcat(self, stream, words):
        since = None
        uid = None
        pid = None
        buffers = ["main", "system", "crash"]
        i = 0
        while i < len(words):
            word = words[i]
            if word == "-T" and i + 1 < len(words):
                since = words[i + 1]
                i += 1
            elif word.startswith("--uid="):
                if self.args.no_logcat_uid:
                    stream.write(b"logcat: unrecognized option '--uid'\n")
                    return
                uid = int(word[len("--uid="):])
            elif word.startswith("--pid="):
                pid = int(word[len("--pid="):])
            elif word == "-b" and i + 1 < len(words):
                buffers = words[i + 1].split(",")
                i += 1
            i += 1
        since_time = None
        if since:
            try:
                parsed = time.strptime(time.strftime("%Y-") + since.split(".")[0], "%Y-%m-%d %H:%M:%S")
                since_time = time.mktime(parsed) + float("0." + since.split(".")[1]) if "." in since else time.mktime(parsed)
            except ValueError:
                stream.write(b"logcat: cannot parse time\n")
                return
        self.event("logcat %s" % " ".join(words))
        sent = self.log_base
        while not stream.closed.is_set():
            with self.log_cond:
                pending = self.log_lines[max(0, sent - self.log_base):]
                sent = self.log_base + len(self.log_lines)
                if not pending:
                    self.log_cond.wait(0.2)
                    continue
            out = b""
            for when, buffer, line_uid, line_pid, line in pending:
                if since_time is not None and when < since_time:
                    continue
                if buffer not in buffers:
                    continue
                if uid is not None and line_uid != uid:
                    continue
                if pid is not None and line_pid != pid:
                    continue
                out += line
            if out and not stream.write(out):
                return

    # The app.
    def fetch(self, path):
        remote = self.reversals.get("tcp:9090")
        if not remote:
            return "fetch failed: no reversal"
        local_port = self.next_app_port
        self.next_app_port += 1
        local_id = self.new_id()
        stream = Stream(self, local_id, 0)
        self.streams[local_id] = stream
        self.send(A_OPEN, local_id, 0, remote.encode() + b"\0")
        if not stream.ready.wait(5) or stream.closed.is_set():
            self.streams.pop(local_id, None)
            return "fetch failed: the host refused the connection"
        connection = (local_port, 9090)
        self.app_connections.append(connection)
        request = ("GET %s HTTP/1.1\r\nHost: localhost:9090\r\nUser-Agent: %s\r\n"
                   "Connection: keep-alive\r\n\r\n" % (path, self.args.user_agent)).encode()
        stream.write(request)
        deadline = time.time() + 5
        with stream.arrived:
            while b"\r\n" not in stream.received and not stream.closed.is_set() and time.time() < deadline:
                stream.arrived.wait(0.2)
            status_line = bytes(stream.received).split(b"\r\n", 1)[0].decode("latin-1")
        parts = status_line.split()

        def hang_up():
            time.sleep(self.args.keep_open)
            stream.close()
            self.streams.pop(local_id, None)
            if connection in self.app_connections:
                self.app_connections.remove(connection)
        threading.Thread(target=hang_up, daemon=True).start()
        if len(parts) < 2:
            return "fetch failed: no answer"
        return "fetched " + parts[1]

    def restart(self):
        self.add_log("main", "I", "ActivityManager", "Start proc %d:%s/u0a%d for activity"
                     % (self.app.pid + 1, self.app.packages[0], self.app.uid - 10000), pid=1000, uid=1000)
        self.app.pid += 1
        return "restarted %d" % self.app.pid

    def crash(self, native):
        package = self.app.packages[0]
        if native:
            self.add_log("main", "F", "libc", "Fatal signal 11 (SIGSEGV), code 1 (SEGV_MAPERR), fault addr "
                         "0x0 in tid %d (RenderThread), pid %d (%s)" % (self.app.pid + 3, self.app.pid, package))
            self.add_log("crash", "F", "DEBUG", "*** *** *** *** *** *** *** *** *** *** *** *** *** *** *** ***")
            self.add_log("crash", "F", "DEBUG", "backtrace:")
            return "crashed"
        for text in ("FATAL EXCEPTION: main", "Process: %s, PID: %d" % (package, self.app.pid),
                     "java.lang.IllegalStateException: star_drift has no resources",
                     "\tat com.example.app.Catalogue.load(Catalogue.java:42)",
                     "\tat android.app.ActivityThread.main(ActivityThread.java:8177)"):
            self.add_log("crash", "E", "AndroidRuntime", text)
        return "crashed"


def protocol_string(text):
    data = text.encode()
    return b"%04x" % len(data) + data


def unescape(text):
    return text.encode("latin-1", "backslashreplace").decode("unicode_escape").encode(
        "latin-1").decode("utf-8", "surrogateescape")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--model", default="Pixel_7")
    parser.add_argument("--package", action="append")
    parser.add_argument("--uid", type=int, default=10123)
    parser.add_argument("--version-name", default="1.4.2")
    parser.add_argument("--version-code", type=int, default=42)
    parser.add_argument("--user-agent", default="okhttp/4.12.0")
    parser.add_argument("--keep-open", type=float, default=3.0)
    parser.add_argument("--transport", type=int, default=1)
    parser.add_argument("--no-reverse-list", action="store_true")
    parser.add_argument("--no-logcat-uid", action="store_true")
    parser.add_argument("--hidden-sockets", action="store_true")
    args = parser.parse_args()
    args.package = args.package or ["com.example.app"]

    phone = Phone(args)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    threading.Thread(target=phone.serve, args=(listener,), daemon=True).start()
    control = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    control.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    control.bind(("127.0.0.1", 0))
    control.listen(1)
    done = threading.Event()
    threading.Thread(target=serve_control, args=(phone, control, done), daemon=True).start()
    threading.Thread(target=serve_stdin, args=(phone, done), daemon=True).start()
    print("listening %d %d" % (listener.getsockname()[1], control.getsockname()[1]), flush=True)
    done.wait()


def answer(phone, line):
    """The answer to one command line; None for "quit"."""
    words = line.rstrip("\r\n").split(" ", 3)
    if not words or not words[0]:
        return ""
    if words[0] == "quit":
        return None
    if words[0] == "fetch":
        return phone.fetch(words[1])
    if words[0] == "log":
        phone.add_log("main", words[1], words[2], unescape(words[3] if len(words) > 3 else ""))
        return "logged"
    if words[0] == "restart":
        return phone.restart()
    if words[0] == "flood":
        phone.flood(int(words[1]))
        return "flooding %d" % phone.flood_rate
    if words[0] == "crash":
        return phone.crash(len(words) > 1 and words[1] == "native")
    if words[0] == "reversals":
        return "reversals " + ";".join("%s %s" % item for item in sorted(phone.reversals.items()))
    return "unknown command " + words[0]


def serve_stdin(phone, done):
    # Without a standard input (the tests give none), the control port alone commands it.
    for line in sys.stdin:
        reply = answer(phone, line)
        if reply is None:
            done.set()
            return
        if reply:
            print(reply, flush=True)


def serve_control(phone, control, done):
    while True:
        connection, _ = control.accept()
        with phone.control_lock:
            phone.control = connection
        buffered = b""
        while True:
            chunk = connection.recv(4096)
            if not chunk:
                break
            buffered += chunk
            while b"\n" in buffered:
                line, buffered = buffered.split(b"\n", 1)
                reply = answer(phone, line.decode("utf-8", "surrogateescape"))
                if reply is None:
                    done.set()
                    return
                if reply:
                    with phone.control_lock:
                        connection.sendall((reply + "\n").encode("utf-8", "surrogateescape"))
        with phone.control_lock:
            phone.control = None
        # The test that commanded it is gone (ended, or aborted without a "quit"): so is the fake.
        done.set()
        return


if __name__ == "__main__":
    main()
