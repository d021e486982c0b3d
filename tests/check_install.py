#!/usr/bin/python3
"""Checks what `cmake --install` puts in place: both programs, the manual page that `man vyrkeep`
finds, and the bash completion that bash loads on demand.

    check_install.py BUILD_DIR

Installs BUILD_DIR into a fresh prefix, then asks `man` for the page (through MANPATH, as for a
prefix of its own such as ~/.local) and bash for the completion of `vyrkeep `. Exits with 1,
naming what is missing, when something is.
"""
import os
import shutil
import subprocess
import sys
import tempfile


def main():
    build = sys.argv[1]
    misses = []
    with tempfile.TemporaryDirectory() as prefix:
        run = subprocess.run(["cmake", "--install", build, "--prefix", prefix],
                             capture_output=True, text=True)
        if run.returncode != 0:
            print(f"cmake --install failed: {run.stderr}")
            return 1
        for path in ("bin/vyrkeep", "share/man/man1/vyrkeep.1",
                     "share/bash-completion/completions/vyrkeep",
                     "share/applications/vyrkeep-dev-tool.desktop"):
            if not os.path.isfile(os.path.join(prefix, path)):
                misses.append(f"cmake --install puts no {path} in place")
        if shutil.which("man"):
            env = dict(os.environ, MANPATH=os.path.join(prefix, "share", "man"), MANPAGER="cat",
                       PAGER="cat", MANWIDTH="100")
            page = subprocess.run(["man", "vyrkeep"], capture_output=True, text=True, env=env)
            if page.returncode != 0 or "vyrkeep build INPUT OUTPUT" not in page.stdout:
                misses.append(f"`man vyrkeep` does not show the manual page: {page.stderr}")
        completion = os.path.join(prefix, "share", "bash-completion", "completions", "vyrkeep")
        script = (f"source {completion!r}; complete -p vyrkeep; COMP_WORDS=(vyrkeep ''); "
                  "COMP_CWORD=1; _vyrkeep; echo \"${COMPREPLY[*]}\"")
        env = dict(os.environ, PATH=os.path.join(prefix, "bin") + os.pathsep + os.environ["PATH"])
        bash = subprocess.run(["bash", "-c", script], capture_output=True, text=True, env=env)
        if "complete -F _vyrkeep vyrkeep" not in bash.stdout or " check " not in bash.stdout:
            misses.append(f"the installed completion does not complete vyrkeep's commands: "
                          f"{bash.stdout}{bash.stderr}")
    for miss in misses:
        print(miss)
    if misses:
        return 1
    print("cmake --install puts the programs, the manual page and the completion in place")
    return 0


if __name__ == "__main__":
    sys.exit(main())
