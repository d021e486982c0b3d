#!/usr/bin/python3
"""Checks a page's tables of log lines against the texts of the program.

    check_log_lines.py PAGE.md SOURCE_FOLDER

A table that follows the mark `<!-- log lines -->` gives one log line per row, in backticks, in
its first column. Its variable parts are written as capitals (PATH, MODEL, SERIAL, N) or "…".
Every other part of the line, between them, must be a text the program holds: the string
literals of SOURCE_FOLDER's C++ files (adjacent literals joined, as the compiler joins them).
So a line whose wording the program changes fails here until the page says it anew.
Exits with 1, naming the page's line and the part not found, when a part is missing.
"""
import glob
import os
import re
import sys

LITERAL = re.compile(
    r'(?:u8|u|U|L)?R"([^(\s]*)\((.*?)\)\1"'      # raw strings
    r'|(?:u8|u|U|L)?"((?:[^"\\\n]|\\.)*)"',       # ordinary strings
    re.S)
BETWEEN = re.compile(r"^(?:\s|//[^\n]*\n|/\*.*?\*/)*$", re.S)
ESCAPES = {"n": "\n", "t": "\t", '"': '"', "\\": "\\", "'": "'", "0": "\0"}
# Capitals stand for what varies; so do numbers and "…".
VARIABLE = re.compile(r"…|(?<![\w.-])(?:[A-Z][A-Z0-9_]*|\d+(?:\.\d+)?)(?![\w-])")


def unescape(text):
    return re.sub(r"\\(.)", lambda m: ESCAPES.get(m.group(1), m.group(0)), text)


def program_texts(folder):
    texts = []
    for path in sorted(glob.glob(os.path.join(folder, "*.cpp")) + glob.glob(
            os.path.join(folder, "*.h"))):
        with open(path, encoding="utf-8") as file:
            source = file.read()
        joined = None
        end = 0
        for match in LITERAL.finditer(source):
            text = match.group(2) if match.group(2) is not None else unescape(match.group(3))
            if joined is not None and BETWEEN.match(source[end:match.start()]):
                joined += text
            else:
                if joined is not None:
                    texts.append(joined)
                joined = text
            end = match.end()
        if joined is not None:
            texts.append(joined)
    return ProgramTexts(texts)


class ProgramTexts:
    """The program's string literals, and the pieces of them that a line may be made of."""

    def __init__(self, literals):
        self.joined = "\0".join(literals)
        self.whole = set(literals)
        self.prefixes = {l[:k] for l in literals for k in range(1, len(l) + 1)}
        self.suffixes = {l[k:] for l in literals for k in range(len(l))}

    def holds(self, part):
        """Whether `part`, the text between two variable parts of a line, is how the program
        puts it together: one literal holds it, or it is the end of one literal, whole literals
        (the values the program fills in from texts of its own), and the start of another."""
        if not part.strip() or part in self.joined:
            return True
        n = len(part)
        # reach[j]: part[:j] is the end of a literal followed by whole literals.
        reach = [False] * (n + 1)
        for j in range(1, n + 1):
            reach[j] = part[:j] in self.suffixes or any(
                reach[i] and part[i:j] in self.whole for i in range(1, j))
            if reach[j] and j < n and part[j:] in self.prefixes:
                return True
        return reach[n]


def logged_lines(markdown):
    """(line number, log line) for each row of each marked table."""
    lines = markdown.splitlines()
    for i, line in enumerate(lines):
        if line.strip() != "<!-- log lines -->":
            continue
        j = i + 1
        while j < len(lines) and not lines[j].startswith("|"):
            j += 1
        rows = 0
        while j < len(lines) and lines[j].startswith("|"):
            rows += 1
            cell = lines[j].strip("|").split(" | ")[0].strip()
            match = re.match(r"^`(.+)`$", cell)
            if rows > 2 and match:
                yield j + 1, match.group(1)
            j += 1


def main():
    page, folder = sys.argv[1:3]
    with open(page, encoding="utf-8") as file:
        markdown = file.read()
    texts = program_texts(folder)
    misses = []
    count = 0
    for number, line in logged_lines(markdown):
        count += 1
        for part in VARIABLE.split(line):
            if not texts.holds(part):
                misses.append(f"{page}:{number}: `{line}`: the program writes no \"{part}\": "
                              "write the line as the program logs it now")
    for miss in misses:
        print(miss)
    if count == 0:
        print(f"{page} has no table of log lines (<!-- log lines -->)")
        return 1
    if misses:
        print(f"{len(misses)} parts of the {count} log lines of {page} are not the program's")
        return 1
    print(f"the {count} log lines of {page} are the program's")
    return 0


if __name__ == "__main__":
    sys.exit(main())
