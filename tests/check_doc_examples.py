#!/usr/bin/python3
"""Builds every example of a documentation page with vyrkeep and compares it with the page.

    check_doc_examples.py VYRKEEP PAGE.md [SOURCE_DIR]

The page marks its examples with HTML comments, which a reader of the rendered page never sees.
Each comment names an example and says what the fenced block (or table) after it is:

    <!-- example NAME: file PATH -->          the block is the input file content/PATH
    <!-- example NAME: copy FOLDER -->        the input is FOLDER of the repository (no block)
    <!-- example NAME: input tree -->         the block is `tree content` of the input
    <!-- example NAME: tree [--release] -->   the block is `tree out` after the build
    <!-- example NAME: output PATH [--release] [clock] -->
                                              the block is out/PATH after the build: a packed
                                              .vyr unpacked, an archive as the names it holds
    <!-- example NAME: warnings [--release] --> the block is what the build writes on standard
                                              error (its warnings)
    <!-- example NAME: fails [--release] -->  the build fails: the block is its standard error
    <!-- example NAME: check -->              the block is `vyrkeep check content`'s output
    <!-- names -->                            the table after it: resource file names

Every build runs in a fresh folder as `vyrkeep build content out`, so the page's paths read
"content/..." and "out/...". `clock` compares the build's own times (an "updated_at" taken from
the clock) as any time. Prints each difference, naming the example and its line in the page,
and exits with 1 when there is one.
"""
import gzip
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile

MARK = re.compile(r"^<!-- (example ([\w-]+): (.*?)|names) -->$")
FENCE = re.compile(r"^(```+|~~~+)")
TIME = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(\d{3})?")


def blocks(lines):
    """Yields (line number, directive, the text or table rows after it) for each mark."""
    i = 0
    while i < len(lines):
        mark = MARK.match(lines[i])
        if not mark:
            i += 1
            continue
        number = i + 1
        directive = mark.group(1)
        i += 1
        while i < len(lines) and not lines[i].strip():
            i += 1
        if directive == "names":
            rows = []
            while i < len(lines) and lines[i].startswith("|"):
                rows.append(lines[i])
                i += 1
            yield number, directive, rows
            continue
        if directive.split(": ", 1)[1].startswith("copy "):
            yield number, directive, None
            continue
        fence = FENCE.match(lines[i]) if i < len(lines) else None
        if not fence:
            yield number, directive, None
            continue
        body = []
        i += 1
        while i < len(lines) and not lines[i].startswith(fence.group(1)):
            body.append(lines[i])
            i += 1
        i += 1
        yield number, directive, "\n".join(body)


def tree_paths(text):
    """The paths of a `tree` drawing, without its first line (the root)."""
    paths = []
    stack = []
    for line in text.splitlines()[1:]:
        if not line.strip() or re.match(r"^\d+ director", line):
            continue
        depth = 0
        while line[:4] in ("│   ", "    ", "├── ", "└── "):
            depth += 1
            line = line[4:]
        stack[depth - 1:] = [line.rstrip("/")]
        paths.append("/".join(stack))
    return sorted(paths)


def listed_paths(root):
    found = []
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            found.append(os.path.relpath(os.path.join(folder, name), root))
    return sorted(found)


def unpacked(path):
    with open(path, "rb") as file:
        data = file.read()
    if path.endswith(".vyr.gzip"):
        with tarfile.open(fileobj=io.BytesIO(gzip.decompress(data))) as archive:
            return "\n".join(sorted(archive.getnames()))
    if path.endswith(".vyr"):
        data = gzip.decompress(data)
    return data.decode("utf-8")


def same_catalogue(expected, actual):
    """Whether two catalogues hold the same entries, perhaps in another order: the order is the
    file system's listing order, which differs from one machine to the next. The page must still
    show the build's layout."""
    try:
        page, program = json.loads(expected), json.loads(actual)
    except ValueError:
        return False
    if not isinstance(page, dict) or list(page) not in (["systems"], ["resources"]):
        return False
    if json.dumps(page, indent=2, ensure_ascii=False) != expected.strip("\n"):
        return False

    def entries(catalogue):
        return sorted(json.dumps(e, ensure_ascii=False) for e in next(iter(catalogue.values())))
    return list(page) == list(program) and entries(page) == entries(program)


def text_form(value):
    if isinstance(value, str):
        return value
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def cell_value(cell):
    """A table cell: `JSON` is that value, — is an absent member."""
    cell = cell.strip()
    if cell == "—":
        return None, False
    return json.loads(cell.strip("`")), True


class Page:
    def __init__(self, vyrkeep, page, source_dir):
        self.vyrkeep = vyrkeep
        self.page = page
        self.source_dir = source_dir
        self.root = tempfile.mkdtemp(prefix="vyr-doc-examples-")
        self.builds = {}
        self.misses = []

    def miss(self, line, text):
        self.misses.append(f"{self.page}:{line}: {text}")

    def folder(self, name):
        return os.path.join(self.root, name)

    def write(self, name, path, text):
        target = os.path.join(self.folder(name), "content", path)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "w", encoding="utf-8") as file:
            file.write(text + "\n")

    def run(self, name, args):
        return subprocess.run([self.vyrkeep, *args], cwd=self.folder(name), capture_output=True,
                              text=True, timeout=120, env=dict(os.environ, TZ="UTC"))

    def build(self, name, release):
        key = (name, release)
        if key not in self.builds:
            out = "out-release" if release else "out"
            shutil.rmtree(os.path.join(self.folder(name), out), ignore_errors=True)
            run = self.run(name, ["build", "content", out] + (["--release"] if release else []))
            self.builds[key] = (run, os.path.join(self.folder(name), out))
        return self.builds[key]

    def compare(self, line, what, expected, actual):
        if expected.strip("\n") != actual.strip("\n"):
            self.miss(line, f"{what} differs from the page.\n--- the page:\n{expected}\n"
                            f"--- the program:\n{actual}")

    def names(self, line, rows):
        name = f"names-{line}"
        self.write(name, "names/system.vyr.json", '{"id": "names"}')
        cases = []
        for number, row in enumerate(rows[2:]):
            cells = [c for c in row.strip().strip("|").split("|")]
            (rid, has_rid), (value, has_name), (source, has_source) = map(cell_value, cells[:3])
            stats = {"id": f"row-{number}"}
            if has_name:
                stats["name"] = {"value": value}
            if has_source:
                stats["source"] = {"value": source}
            document = {"stats": stats}
            if has_rid:
                document["resource_id"] = rid
            self.write(name, f"names/resources/row_{number}.json",
                       json.dumps(document, ensure_ascii=False))
            joined = (text_form(rid) if has_rid else "unknown_resource") \
                + (text_form(value) if has_name else "unknown_name") \
                + "_" + (text_form(source) if has_source else "")
            cases.append((number, cells[3].strip().strip("`"), cells[4].strip().strip("`")))
            if cells[3].strip().strip("`") != joined:
                self.miss(line, f"row {number + 1}: the joined text is {joined!r}, "
                                f"not {cells[3].strip()!r}")
        run, out = self.build(name, False)
        if run.returncode != 0:
            self.miss(line, f"the names table's build failed: {run.stderr}")
            return
        with open(os.path.join(out, "names", "resources.json"), encoding="utf-8") as file:
            entries = {e["id"]: e["path"] for e in json.load(file)["resources"]}
        for number, _, file_name in cases:
            path = entries.get(f"row-{number}")
            if path != f"resources/{file_name}":
                self.miss(line, f"row {number + 1}: the build names it {path!r}, "
                                f"not 'resources/{file_name}'")

    def check(self):
        with open(self.page, encoding="utf-8") as file:
            lines = file.read().splitlines()
        examples = list(blocks(lines))
        # Inputs first, so that an example's output may be shown before its last input.
        for line, directive, body in examples:
            if directive == "names":
                continue
            name, what = directive.split(" ", 1)[1].split(": ", 1)
            words = what.split()
            if words[0] == "file":
                if body is None:
                    self.miss(line, "no fenced block after the mark")
                    continue
                self.write(name, words[1], body)
            elif words[0] == "copy":
                shutil.copytree(os.path.join(self.source_dir, words[1]),
                                os.path.join(self.folder(name), "content"), dirs_exist_ok=True)
        for line, directive, body in examples:
            if directive == "names":
                self.names(line, body)
                continue
            name, what = directive.split(" ", 1)[1].split(": ", 1)
            words = what.split()
            if words[0] in ("file", "copy"):
                continue
            if body is None:
                self.miss(line, "no fenced block after the mark")
                continue
            release = "--release" in words
            label = f"example {name} ({' '.join(words)})"
            if words[0] == "input":
                self.compare(line, label, "\n".join(tree_paths(body)),
                             "\n".join(listed_paths(os.path.join(self.folder(name), "content"))))
                continue
            if words[0] == "check":
                run = self.run(name, ["check", "content"])
                self.compare(line, label, "\n".join(sorted(body.splitlines())),
                             "\n".join(sorted(run.stdout.splitlines())))
                continue
            run, out = self.build(name, release)
            if words[0] == "fails":
                if run.returncode != 1:
                    self.miss(line, f"{label}: the build did not fail: {run.stdout}")
                self.compare(line, label, body, run.stderr)
                continue
            if run.returncode != 0:
                self.miss(line, f"{label}: the build failed: {run.stderr}")
                continue
            if words[0] == "warnings":
                self.compare(line, label, "\n".join(sorted(body.splitlines())),
                             "\n".join(sorted(run.stderr.splitlines())))
            elif words[0] == "tree":
                self.compare(line, label, "\n".join(tree_paths(body)),
                             "\n".join(listed_paths(out)))
            elif words[0] == "output":
                path = os.path.join(out, words[1])
                actual = unpacked(path) if os.path.exists(path) else f"(no file {words[1]})"
                expected = body
                if "clock" in words:
                    actual, expected = TIME.sub("TIME", actual), TIME.sub("TIME", expected)
                if same_catalogue(expected, actual):
                    continue
                self.compare(line, label, expected, actual)
            else:
                self.miss(line, f"unknown mark: {directive}")
        shutil.rmtree(self.root, ignore_errors=True)
        return self.misses


def main():
    vyrkeep, page = os.path.abspath(sys.argv[1]), sys.argv[2]
    source_dir = sys.argv[3] if len(sys.argv) > 3 else os.path.dirname(os.path.dirname(
        os.path.abspath(__file__)))
    misses = Page(vyrkeep, page, source_dir).check()
    for miss in misses:
        print(miss)
    if misses:
        print(f"{len(misses)} of the examples of {page} differ from what vyrkeep does: mend the page "
              "(or the program), then run this test again")
        return 1
    print(f"every example of {page} matches")
    return 0


if __name__ == "__main__":
    sys.exit(main())
