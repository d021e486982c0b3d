#!/usr/bin/python3
"""Checks the command-line reference, its manual page and the bash completion against vyrkeep.

    check_cli_reference.py VYRKEEP CLI.md MANUAL_PAGE COMPLETION MAN_PAGE_SCRIPT

- every command of `vyrkeep --help` has its section in CLI.md, and no section is of a command the
  program lacks;
- each section's usage line is the one of `vyrkeep COMMAND --help`, and the synopsis holds it;
- each option of `vyrkeep COMMAND --help` is described in its section, and the section
  describes no option the program lacks; each section gives the exit status;
- MANUAL_PAGE is what MAN_PAGE_SCRIPT makes of CLI.md now, and groff reads it without a warning;
- COMPLETION, sourced by bash, completes the commands, each command's options, and folders for
  the operands and for the options that take a folder.

Each miss says what to update. Exits with 1 when there is one.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

GLOBAL_OPTIONS = {"-h", "--help", "-V", "--version"}


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, timeout=60, **kwargs)


def help_commands(vyrkeep):
    text = run([vyrkeep, "--help"]).stdout
    commands = []
    on = False
    for line in text.splitlines():
        if line.startswith("Commands:"):
            on = True
        elif line and not line.startswith(" "):
            on = False
        elif on and re.match(r"^  [a-z]", line):
            commands.append(line.split()[0])
    return commands


def help_options(text):
    """The options of a command's help: its lines that start with an option."""
    options = set()
    for line in text.splitlines():
        if re.match(r"^ +-", line):
            # "  -h, --help       show this help": the options come before the wide gap.
            head = re.split(r"\s{2,}", line.strip())[0]
            options.update(re.findall(r"(?<![\w-])--?[A-Za-z][\w-]*", head))
    return options


def sections(markdown):
    """The command sections of the page: name -> its text."""
    found = {}
    parts = re.split(r"^### ", markdown, flags=re.M)
    for part in parts[1:]:
        title, _, body = part.partition("\n")
        body = re.split(r"^## ", body, flags=re.M)[0]
        match = re.match(r"^vyrkeep ([a-z]+)$", title.strip().strip("`"))
        if match:
            found[match.group(1)] = body
    return found


def section_options(body):
    options = set()
    for term in re.findall(r"^- ((?:`[^`]+`(?:, )?)+):", body, flags=re.M):
        for code in re.findall(r"`([^`]+)`", term):
            options.add(code.split()[0])
    return options


def complete(completion, words, cwd, vyrkeep_folder):
    script = (f"source {completion!r}\n"
              f"COMP_WORDS=({' '.join(repr(w) for w in words)})\n"
              f"COMP_CWORD={len(words) - 1}\n"
              "_vyrkeep\n"
              "printf '%s\\n' \"${COMPREPLY[@]}\"\n")
    env = dict(os.environ, PATH=vyrkeep_folder + os.pathsep + os.environ.get("PATH", ""))
    result = run(["bash", "-c", script], cwd=cwd, env=env)
    return {line for line in result.stdout.splitlines() if line}


def main():
    vyrkeep, page, manual, completion, man_script = (os.path.abspath(a) for a in sys.argv[1:6])
    misses = []
    with open(page, encoding="utf-8") as file:
        markdown = file.read()
    documented = sections(markdown)
    commands = help_commands(vyrkeep)
    if not commands:
        misses.append("`vyrkeep --help` lists no commands under \"Commands:\"")
    synopsis = re.search(r"^## Synopsis\n+```\n(.*?)```", markdown, flags=re.M | re.S)
    synopsis = synopsis.group(1).splitlines() if synopsis else []

    for command in commands:
        help_text = run([vyrkeep, command, "--help"]).stdout
        usage = help_text.splitlines()[0].removeprefix("Usage: ") if help_text else ""
        if command not in documented:
            misses.append(f"`vyrkeep --help` lists the command {command}, but {page} has no "
                          f"section \"### vyrkeep {command}\": add one (the manual page is made "
                          "from it)")
            continue
        body = documented[command]
        if f"`{usage}`" not in body:
            misses.append(f"the usage of `vyrkeep {command} --help` is `{usage}`: put it first in "
                          f"the section \"vyrkeep {command}\" of {page}")
        if usage not in synopsis:
            misses.append(f"the synopsis of {page} lacks `{usage}`, the usage of "
                          f"`vyrkeep {command} --help`")
        wanted = help_options(help_text) - GLOBAL_OPTIONS
        described = section_options(body)
        for option in sorted(wanted - described):
            misses.append(f"`vyrkeep {command} --help` lists {option}, but the section "
                          f"\"vyrkeep {command}\" of {page} does not describe it: add a line "
                          f"\"- `{option}`: what it does\" there")
        for option in sorted(described - wanted):
            misses.append(f"the section \"vyrkeep {command}\" of {page} describes {option}, which "
                          f"`vyrkeep {command} --help` does not list: remove it from the page, "
                          "or add it to the program's help")
        if "Exit status:" not in body:
            misses.append(f"the section \"vyrkeep {command}\" of {page} does not give the exit "
                          "status (\"Exit status: …\")")
    for command in sorted(set(documented) - set(commands)):
        misses.append(f"{page} has a section on `vyrkeep {command}`, a command that "
                      "`vyrkeep --help` does not list")

    # The manual page is made from the page at build time: it must be today's.
    made = run([sys.executable, man_script, page, "0"]).stdout
    if not os.path.exists(manual):
        misses.append(f"no manual page at {manual}: build the target vyr_manual")
    else:
        with open(manual, encoding="utf-8") as file:
            built = file.read()
        if built.split("\n", 1)[1:] != made.split("\n", 1)[1:]:
            misses.append(f"{manual} is not what scripts/man-page.py makes of {page}: build again")
        if shutil.which("groff"):
            warnings = run(["groff", "-man", "-Tutf8", "-ww", "-z", manual]).stderr
            if warnings.strip():
                misses.append(f"groff warns of {manual}:\n{warnings}")

    # The completion, as bash runs it.
    folder = os.path.dirname(vyrkeep)
    with tempfile.TemporaryDirectory() as root:
        os.mkdir(os.path.join(root, "content"))
        open(os.path.join(root, "notes.txt"), "w").close()
        got = complete(completion, ["vyrkeep", ""], root, folder)
        if got != set(commands) | GLOBAL_OPTIONS:
            misses.append(f"{completion} completes `vyrkeep ` with {sorted(got)}, not the "
                          f"commands {commands} and the options -h --help -V --version")
        for command in commands:
            options = help_options(run([vyrkeep, command, "--help"]).stdout)
            got = complete(completion, ["vyrkeep", command, "-"], root, folder)
            if got != options:
                misses.append(f"{completion} completes `vyrkeep {command} -` with {sorted(got)}, "
                              f"but its help lists {sorted(options)}")
            got = complete(completion, ["vyrkeep", command, ""], root, folder)
            if command != "schema" and got != {"content"}:
                misses.append(f"{completion} completes the operand of `vyrkeep {command}` with "
                              f"{sorted(got)}, not the folder content alone")
        got = complete(completion, ["vyrkeep", "check", "--output", "co"], root, folder)
        if got != {"content"}:
            misses.append(f"{completion} completes `vyrkeep check --output co` with {sorted(got)}, "
                          "not the folder content")
        got = complete(completion, ["vyrkeep", "check", "--format", ""], root, folder)
        if got != {"text", "json"}:
            misses.append(f"{completion} completes `vyrkeep check --format ` with {sorted(got)}, "
                          "not text and json")

    for miss in misses:
        print(miss)
    if misses:
        print(f"{len(misses)} misses: the command line, {os.path.relpath(page)} and "
              f"{os.path.relpath(completion)} no longer agree")
        return 1
    print(f"{page}, the manual page and the completion agree with vyrkeep's help")
    return 0


if __name__ == "__main__":
    sys.exit(main())
