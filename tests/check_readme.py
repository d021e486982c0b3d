#!/usr/bin/python3
"""Checks the README's promises and the links between the documents.

    check_readme.py SOURCE_DIR

- README.md is at most 8 KB, and its first two commands are the quick start's, unchanged:
  `scripts/run.sh`, then `scripts/test.sh`;
- every relative link of README.md, CONTRIBUTING.md, CHANGELOG.md, BENCHMARKS.md,
  bench/README.md and docs/*.md leads to a file that exists, and a link to a heading
  (`page.md#heading`) to a heading of that page, as GitHub names headings.

Exits with 1, naming the page and the link, when one does not hold.
"""
import glob
import os
import re
import sys

QUICK_START = ["scripts/run.sh", "scripts/test.sh"]
LINK = re.compile(r"(?<!!)\[[^\]]*\]\(([^)\s]+)\)|!\[[^\]]*\]\(([^)\s]+)\)")


def anchors(markdown):
    """The names GitHub gives the headings of a page."""
    found = set()
    in_code = False
    for line in markdown.splitlines():
        if line.startswith("```"):
            in_code = not in_code
        if in_code or not line.startswith("#"):
            continue
        title = line.lstrip("#").strip().lower()
        slug = "".join(c for c in title if c.isalnum() or c in " -_").replace(" ", "-")
        found.add(slug)
    return found


def main():
    source = sys.argv[1]
    misses = []
    readme_path = os.path.join(source, "README.md")
    with open(readme_path, encoding="utf-8") as file:
        readme = file.read()
    size = len(readme.encode("utf-8"))
    if size > 8192:
        misses.append(f"README.md is {size} bytes, more than 8 KB: move the detail into docs/")
    commands = re.findall(r"^```sh\n(.*?)\n```", readme, flags=re.M | re.S)
    if [c.strip() for c in commands[:2]] != QUICK_START:
        misses.append(f"the first two commands of README.md are {commands[:2]}, not the quick "
                      f"start's {QUICK_START}")

    pages = ["README.md", "CONTRIBUTING.md", "CHANGELOG.md", "BENCHMARKS.md", "bench/README.md"]
    pages += sorted(os.path.relpath(p, source) for p in glob.glob(os.path.join(source, "docs",
                                                                                "*.md")))
    for page in pages:
        path = os.path.join(source, page)
        if not os.path.exists(path):
            misses.append(f"{page} is missing")
            continue
        with open(path, encoding="utf-8") as file:
            text = file.read()
        for match in LINK.finditer(text):
            target = match.group(1) or match.group(2)
            if re.match(r"^[a-z]+:", target):
                continue
            file_part, _, anchor = target.partition("#")
            linked = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) \
                if file_part else path
            if not os.path.exists(linked):
                misses.append(f"{page} links to {target}, which does not exist")
                continue
            if anchor and linked.endswith(".md"):
                with open(linked, encoding="utf-8") as file:
                    if anchor not in anchors(file.read()):
                        misses.append(f"{page} links to {target}, but "
                                      f"{os.path.relpath(linked, source)} has no such heading")
    for miss in misses:
        print(miss)
    if misses:
        return 1
    print(f"README.md holds its promises, and the links of {len(pages)} documents lead somewhere")
    return 0


if __name__ == "__main__":
    sys.exit(main())
