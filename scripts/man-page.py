#!/usr/bin/python3
"""Writes the manual page vyrkeep(1) from docs/cli.md, so that the two cannot say different things.

    man-page.py CLI.md VERSION > vyrkeep.1

It reads the small part of Markdown that the page uses: headings, paragraphs, lists whose items
start with a `code` term and a colon, fenced blocks, `code`, links and **bold**. The first
paragraph after the title becomes NAME's line; the page's first two paragraphs that speak of the
page itself stay out of the manual.
"""
import re
import sys


def inline(text):
    """Markdown's inline forms as roff, with roff's own characters escaped."""
    text = text.replace("\\", "\\e")
    text = re.sub(r"\[([^\]]+)\]\([^)]+\)", r"\1", text)
    text = re.sub(r"\*\*([^*]+)\*\*", r"\\fB\1\\fR", text)
    text = re.sub(r"``\s?(.+?)\s?``|`([^`]+)`",
                  lambda m: "\\fB" + (m.group(1) or m.group(2)).replace("-", "\\-") + "\\fR", text)
    return text


def line_safe(text):
    # A line that starts with a dot or an apostrophe would be read as a request. Characters
    # beyond ASCII are written as groff's named code points, so that no reader of the page
    # depends on its encoding (the emoji's variation selector has no glyph, and goes).
    text = "".join(c if ord(c) < 128 else f"\\[u{ord(c):04X}]" for c in text.replace("\ufe0f", ""))
    return "\\&" + text if text[:1] in (".", "'") else text


def convert(markdown, version):
    lines = markdown.splitlines()
    out = [f'.TH VYRKEEP 1 "" "vyrkeep {version}" "Vyrkeep Dev Tool"']
    paragraph = []
    item = None
    in_code = False
    seen_heading = False
    skipped_intro = 0
    sections = 0
    description = []

    def flush():
        nonlocal paragraph, item
        if item is not None:
            term, text = item
            out.append(".TP")
            out.append(line_safe(inline(term)))
            out.append(line_safe(inline(text)))
            item = None
        if paragraph:
            out.append(".PP")
            out.append(line_safe(inline(" ".join(paragraph))))
            paragraph = []

    for line in lines[1:]:
        if in_code:
            if line.startswith("```"):
                out.append(".fi")
                out.append(".RE")
                in_code = False
            else:
                out.append(line_safe(line.replace("\\", "\\e").replace("-", "\\-")))
            continue
        if line.startswith("```"):
            flush()
            out += [".RS 4", ".nf"]
            in_code = True
            continue
        heading = re.match(r"^(#{2,3}) (.*)$", line)
        if heading:
            flush()
            if not seen_heading:
                seen_heading = True
            level, title = heading.groups()
            title = title.replace("`", "")
            if level == "##":
                # NAME, SYNOPSIS, then DESCRIPTION, as manual pages go.
                sections += 1
                if sections == 2:
                    out += description
                out.append(f".SH {title.upper()}")
            else:
                out.append(f".SS {title}")
            continue
        if not seen_heading:
            # Before the first heading: the description that opens the page. Its own first
            # paragraph is NAME and DESCRIPTION; the ones that tell of the page and its links
            # are for the web page only.
            if not line.strip():
                if paragraph:
                    if skipped_intro == 0:
                        text = " ".join(paragraph)
                        first = re.sub(r"^`vyrkeep`\s*", "", text).split(":")[0]
                        out += [".SH NAME", f"vyrkeep \\- {inline(first)}"]
                        description += [".SH DESCRIPTION", ".PP", line_safe(inline(text))]
                    skipped_intro += 1
                    paragraph = []
                continue
            paragraph.append(line.strip())
            continue
        list_item = re.match(r"^- (`[^:]+`(?:, `[^`]+`)*): (.*)$", line)
        if list_item:
            flush()
            item = list(list_item.groups())
            continue
        if item is not None and line.startswith("  ") and line.strip():
            item[1] += " " + line.strip()
            continue
        if not line.strip():
            flush()
            continue
        if line.startswith("- "):
            flush()
            out += [".IP \\(bu 2", line_safe(inline(line[2:].strip()))]
            continue
        paragraph.append(line.strip())
    flush()
    return "\n".join(out) + "\n"


def main():
    page, version = sys.argv[1:3]
    with open(page, encoding="utf-8") as file:
        sys.stdout.write(convert(file.read(), version))


if __name__ == "__main__":
    main()
