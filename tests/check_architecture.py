#!/usr/bin/python3
"""Checks docs/architecture.md against the source tree.

    check_architecture.py ARCHITECTURE.md SOURCE_DIR

- every file of SOURCE_DIR/src is named in the layout table (a name such as `system_builder.*`,
  `platform_watch_event.h` or `vyrkeep_build.cpp` in its first column), and every name there
  is of a file that exists;
- every file named in the threads table exists;
- the build session's call order on the page is the one written at the top of
  src/system_builder_reuse.h.

Each miss says what to write where. Exits with 1 when there is one.
"""
import fnmatch
import os
import re
import sys


def table_after(markdown, heading):
    """The rows of the first table after `heading`, each as its cells."""
    section = markdown.split(heading, 1)[1] if heading in markdown else ""
    rows = []
    for line in section.splitlines():
        if line.startswith("|"):
            rows.append([c.strip() for c in line.strip().strip("|").split(" | ")])
        elif rows:
            break
    return rows[2:]


def main():
    page, source = sys.argv[1:3]
    with open(page, encoding="utf-8") as file:
        markdown = file.read()
    files = sorted(f for f in os.listdir(os.path.join(source, "src")) if f != "CMakeLists.txt")
    misses = []

    names = []
    for row in table_after(markdown, "## Layout"):
        names += re.findall(r"`([a-z_]+(?:\.\*|\.cpp|\.h))`", row[0])
    if not names:
        misses.append(f"{page} has no layout table under \"## Layout\"")
    for name in names:
        if not fnmatch.filter(files, name):
            misses.append(f"the layout table of {page} names `{name}`, but src/ holds no such "
                          "file: take its row out, or rename it")
    for f in files:
        if not any(fnmatch.fnmatch(f, name) for name in names):
            misses.append(f"src/{f} is not in the layout table of {page}: add it to the row of "
                          "its module, or give it a row saying what it holds")

    for row in table_after(markdown, "## Threads"):
        for name in re.findall(r"`([a-z_]+\.(?:cpp|h))`", " ".join(row)):
            if name not in files:
                misses.append(f"the threads table of {page} names `{name}`, which src/ does not "
                              "hold")

    with open(os.path.join(source, "src", "system_builder_reuse.h"), encoding="utf-8") as file:
        header = file.read()
    order = re.search(r"^//   startBuild.*?^//   buildSucceeded[^\n]*$", header, flags=re.M | re.S)
    shown = re.search(r"^startBuild.*?^buildSucceeded[^\n]*$", markdown, flags=re.M | re.S)
    if order and shown:
        written = "\n".join(line[5:].rstrip() for line in order.group(0).splitlines())
        if written != "\n".join(line.rstrip() for line in shown.group(0).splitlines()):
            misses.append(f"the call order in {page} is not the one at the top of "
                          "src/system_builder_reuse.h: copy it from there")
    else:
        misses.append("no call order found at the top of src/system_builder_reuse.h or in "
                      f"{page} (from startBuild to buildSucceeded)")

    for miss in misses:
        print(miss)
    if misses:
        print(f"{len(misses)} misses: {page} and the source tree no longer agree")
        return 1
    print(f"{page} names every source file, and its call order is the code's")
    return 0


if __name__ == "__main__":
    sys.exit(main())
