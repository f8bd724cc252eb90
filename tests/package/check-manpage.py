#!/usr/bin/env python3
"""Checks that the manual page documents exactly what the program's help lists.

    check-manpage.py AGENT_BINARY MANPAGE

Walks the program's help (`--help`, then `COMMAND --help` for every command
and subcommand it lists) and compares it with the manual page:

- the global options with the entries under OPTIONS,
- the commands that run something (those without subcommands of their own,
  and groups with options of their own) with the subsections (.SS) under
  COMMANDS,
- each command's own options with the entries of its subsection,
- each command's positional arguments with the words of its subsection,
- every environment variable the help names with an entry under ENVIRONMENT.

An option entry of the page is a .TP line followed by a line that names the
option and its aliases. Options and commands are compared both ways, so an
option the program dropped is found as well as one the page lacks. Each
difference is printed on a line of its own, with what to change; the exit
status is 1 when there is one.
"""

import os
import re
import subprocess
import sys

HELP_OPTIONS = {"-h", "--help"}
OPTION_RE = re.compile(r"^--?[A-Za-z0-9][A-Za-z0-9-]*$")
ENV_IN_HELP_RE = re.compile(r"\(\$([A-Z][A-Z0-9_]*)\)")
ENV_NAME_RE = re.compile(r"^[A-Z][A-Z0-9_]*\*?$")
OPTION_ENTRY = ".TP, then a line naming the option and its aliases"


class Help:
    """One command's help: its options, positionals, subcommands, variables."""

    def __init__(self, text):
        self.options = set()
        self.positionals = []
        self.commands = []
        self.env = set(ENV_IN_HELP_RE.findall(text))
        section = None
        for line in text.splitlines():
            if line and not line[0].isspace() and line.rstrip().endswith(":"):
                section = line.strip()[:-1].lower()
                continue
            if not line.startswith("  ") or line[2:3].isspace():
                continue  # not an entry, or the continuation of a description
            entry = re.split(r"\s{2,}", line.strip())[0]
            if section == "options" and entry.startswith("-"):
                names = entry.split()[0]
                self.options.update(n for n in names.split(",") if n)
            elif section == "positionals":
                self.positionals.append(entry.split()[0])
            elif section in ("commands", "subcommands"):
                self.commands.append(entry)


def program_help(binary, path):
    env = dict(os.environ)
    # The help shows a variable's default; keep the caller's settings out.
    for name in ("DEPLOYMENT_MODE", "MONITOR_STATE_DIR", "MONITOR_DEBUG"):
        env.pop(name, None)
    run = subprocess.run([binary, *path, "--help"], capture_output=True, text=True, env=env,
                         timeout=30)
    if run.returncode != 0:
        sys.exit(f"{binary} {' '.join(path)} --help exited {run.returncode}: {run.stderr}")
    return Help(run.stdout)


def walk(binary):
    """{command path: Help} for the program (path ()) and every command."""
    found = {}
    todo = [()]
    while todo:
        path = todo.pop(0)
        found[path] = help_ = program_help(binary, path)
        for name in help_.commands:
            # A tree view also lists subcommands ("api ok"); they are reached
            # through their parent.
            if " " not in name:
                todo.append(path + (name,))
    return found


def unescape(roff):
    text = re.sub(r"\\f(\[[^]]*\]|\(..|.)", "", roff)
    text = text.replace("\\-", "-").replace('"', " ")
    text = re.sub(r"\\\(..", " ", text)
    text = re.sub(r"\\.", " ", text)
    return re.sub(r"^\.[A-Z]{1,2}\b", "", text.strip())


class Page:
    """The option entries, variables and text of the manual page, by section."""

    def __init__(self, path):
        self.options = {}  # (section, subsection) -> set of option names
        self.words = {}    # (section, subsection) -> set of words of the text
        self.env = set()
        section, subsection = None, None
        tag_next = False
        with open(path, encoding="utf-8") as f:
            for raw in f:
                line = raw.rstrip("\n")
                if line.startswith('.\\"'):
                    continue
                if line.startswith(".SH"):
                    section, subsection = unescape(line[3:]).strip(), None
                    continue
                if line.startswith(".SS"):
                    subsection = " ".join(unescape(line[3:]).split())
                    self.options.setdefault((section, subsection), set())
                    continue
                if line.startswith(".TP"):
                    tag_next = True
                    continue
                key = (section, subsection)
                tokens = re.split(r"[\s,]+", unescape(line))
                self.words.setdefault(key, set()).update(tokens)
                if tag_next:
                    tag_next = False
                    names = {t for t in tokens if OPTION_RE.match(t)}
                    if names:
                        self.options.setdefault(key, set()).update(names)
                    if section == "ENVIRONMENT":
                        self.env.update(t for t in tokens if ENV_NAME_RE.match(t))

    def commands(self):
        return {sub for (sec, sub) in self.options if sec == "COMMANDS" and sub}


def compare(binary, page_path):
    helps = walk(binary)
    page = Page(page_path)
    problems = []

    def both_ways(what, in_help, in_page, where, entry=OPTION_ENTRY):
        for name in sorted(in_help - in_page):
            problems.append(f"{what} {name} is in the help but has no entry {where} (add {entry})")
        for name in sorted(in_page - in_help):
            problems.append(f"{what} {name} has an entry {where} but is not in the help")

    both_ways("global option", helps[()].options, page.options.get(("OPTIONS", None), set()),
              "under .SH OPTIONS")

    documented = {}
    for path, help_ in helps.items():
        if not path:
            continue
        own = help_.options - HELP_OPTIONS
        if not help_.commands or own:
            documented[" ".join(path)] = help_
    both_ways("command", set(documented), page.commands(), "under .SH COMMANDS",
              ".SS with the command's name, then its options")

    for name, help_ in sorted(documented.items()):
        key = ("COMMANDS", name)
        if key not in page.options:
            continue
        both_ways(f"option of '{name}':", help_.options - HELP_OPTIONS, page.options[key],
                  f"under .SS {name}")
        for positional in help_.positionals:
            if positional not in page.words.get(key, set()):
                problems.append(f"argument {positional} of '{name}' is not named under .SS {name}")

    variables = set().union(*(h.env for h in helps.values()))
    for name in sorted(variables - page.env):
        problems.append(f"environment variable {name} is in the help but has no entry"
                        " under .SH ENVIRONMENT (add .TP, then a line naming it)")

    covered = sorted(" ".join(p) or "(global)" for p in helps)
    return problems, covered


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: check-manpage.py AGENT_BINARY MANPAGE")
    problems, covered = compare(sys.argv[1], sys.argv[2])
    for p in problems:
        print(f"{sys.argv[2]}: {p}")
    if problems:
        return 1
    print("manual page matches the help of: " + ", ".join(covered))
    return 0


if __name__ == "__main__":
    sys.exit(main())
