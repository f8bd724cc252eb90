#!/usr/bin/env python3
"""Checks that the libraries under src/ include only the layers below them.

    scripts/check-layers.py [SOURCE_DIR]

Every folder under src/ is one library (src/ntp/localok and src/cmd/apiok
are libraries of their own), and every library sits in one of the LAYERS
below. A header or source file of a library may include headers of its own
library and of libraries in lower layers, never of its own layer or above,
so the include graph has no cycle and the generic parts never reach the
specific ones. A library also includes only libraries it links, directly or
through another (target_link_libraries in the CMakeLists.txt files under
src/; library quorvel_<folder>, quorvel_localok and quorvel_apiok for the
nested ones). The pure decoders (the sources of quorvel_decoders, listed in
src/CMakeLists.txt, and their headers) include only core, each other and
plain headers: headers that include nothing of the agent's but core.
src/main.cpp is the program and may include anything.

A folder that is in no layer fails the check: a new library is given its
place here, and in docs/architecture.md.

Prints one line per offending #include and exits 1 when there is any.
"""

import os
import re
import sys

# Lowest first. Generated headers count as the library that generates them:
# "monitor/v2/..." (messages, from proto/) and "opentelemetry/..." (telemetry).
LAYERS = [
    ["core"],
    ["common", "messages"],
    ["checkconfig", "metrics", "netpath"],
    ["api", "ntp"],
    ["telemetry", "state", "ntp/localok", "mqtt"],
    ["service", "registration", "ondemand", "cmd/apiok", "frame"],
    ["run"],
    ["cmd"],
]
GENERATED = {"monitor": "messages", "opentelemetry": "telemetry"}
NESTED = ["ntp/localok", "cmd/apiok"]  # libraries inside another library's folder
SOURCE_SUFFIXES = (".h", ".cpp", ".cpp.in")
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]+"([^"]+)"', re.M)


def library_of(path):
    """The library a path relative to src/ (a file or an include) belongs to."""
    for nested in NESTED:
        if path.startswith(nested + "/"):
            return nested
    head, sep, _ = path.partition("/")
    if not sep:
        return None
    return GENERATED.get(head, head)


def decoder_files(src):
    """The decoders' sources (from src/CMakeLists.txt) and their headers."""
    try:
        with open(os.path.join(src, "CMakeLists.txt"), encoding="utf-8") as f:
            text = f.read()
    except FileNotFoundError:
        return set()
    m = re.search(r"add_library\(quorvel_decoders\s+STATIC(.*?)\)", text, re.S)
    if not m:
        return set()
    files = set()
    for source in m.group(1).split():
        if source.endswith(".cpp"):
            files.add(source)
            files.add(source[: -len(".cpp")] + ".h")
    return files


def includes_of(file):
    try:
        with open(file, encoding="utf-8") as f:
            return INCLUDE.findall(f.read())
    except FileNotFoundError:
        return []


def is_plain_header(src, included):
    """A header that includes nothing of the agent's but core headers."""
    return included.endswith(".h") and os.path.exists(os.path.join(src, included)) and all(
        library_of(i) in (None, "core") for i in includes_of(os.path.join(src, included)))


def target_of(lib):
    return "quorvel_" + lib.rpartition("/")[2]


def link_closure(src):
    """For each quorvel_ target: every quorvel_ target it links, transitively.
    None when src/ has no CMakeLists.txt that links anything (no check)."""
    direct = {}
    for dirpath, _, filenames in os.walk(src):
        if "CMakeLists.txt" not in filenames:
            continue
        with open(os.path.join(dirpath, "CMakeLists.txt"), encoding="utf-8") as f:
            text = re.sub(r"#.*", "", f.read())
        for m in re.finditer(r"target_link_libraries\(\s*(quorvel_\w+)(.*?)\)", text, re.S):
            direct.setdefault(m.group(1), set()).update(re.findall(r"\bquorvel_\w+", m.group(2)))
    if not direct:
        return None
    closure = {}
    for target in direct:
        seen, todo = set(), [target]
        while todo:
            for dep in direct.get(todo.pop(), ()):
                if dep not in seen:
                    seen.add(dep)
                    todo.append(dep)
        closure[target] = seen
    return closure


def check(src):
    layer = {lib: i for i, libs in enumerate(LAYERS) for lib in libs}
    decoders = decoder_files(src)
    links = link_closure(src)
    problems = []
    for dirpath, dirnames, filenames in os.walk(src):
        dirnames.sort()
        for name in sorted(filenames):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.relpath(os.path.join(dirpath, name), src).replace(os.sep, "/")
            me = library_of(path)
            if me is None:  # src/main.cpp
                continue
            if me not in layer:
                problems.append(f"src/{path}: folder {me} is in no layer (scripts/check-layers.py)")
                continue
            with open(os.path.join(dirpath, name), encoding="utf-8") as f:
                text = f.read()
            for m in INCLUDE.finditer(text):
                included = m.group(1)
                other = library_of(included)
                if other is None:
                    continue
                line = text.count("\n", 0, m.start()) + 1
                where = f"src/{path}:{line}: includes \"{included}\""
                if (path in decoders and other != "core" and included not in decoders
                        and not is_plain_header(src, included)):
                    problems.append(f"{where}: a decoder includes only core, other decoders and plain headers")
                if other == me:
                    continue
                if other not in layer:
                    problems.append(f"{where}: {other} is in no layer")
                elif layer[other] >= layer[me]:
                    problems.append(f"{where}: {me} (layer {layer[me]}) may include only lower layers, "
                                    f"{other} is layer {layer[other]}")
                elif (links is not None and path not in decoders
                      and target_of(other) not in links.get(target_of(me), set())):
                    problems.append(f"{where}: {target_of(me)} does not link {target_of(other)}")
    return problems


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    problems = check(os.path.join(root, "src"))
    for p in problems:
        print("check-layers: " + p)
    if problems:
        return 1
    print("check-layers: every include goes down a layer")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
