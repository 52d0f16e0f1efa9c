#!/usr/bin/env python3
"""Checks that every #include in src/ runs downward in the layers of src/README.md.

Each folder of src/ is one library. A file may include headers of its own
folder and of the folders below it, never of a folder above or beside it
(the top row may not include each other either, except as listed).
It also checks that the Windows build's header check (KEZ_OS_HEADERS in
src/CMakeLists.txt, an explicit list) names every header of src/os/.

  check_includes.py           fails (exit 1) and names each upward include
                              and each os/ header missing from the list
  check_includes.py --graph   prints the include graph, folder to folder
"""
import os
import re
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")

# Bottom to top. A folder may include the folders before it in this list.
LAYERS = [
    "os",
    "support",
    "crypt",
    "format",
    "unpack",
    "ui",
    "archive",
    "extract",
    "script",
    "run",
]
# The top: each may include every layer above, and those named here beside it.
TOP = {
    "os/posix": {"os"},
    "os/win32": {"os"},
    "pack": set(),
    "ui/console": set(),
    "ui/win32": set(),
    "tools/kez": {"pack", "ui/console"},
}
# The platform implementations stand under the seam: they see only os/.
ONLY = {"os/posix": {"os"}, "os/win32": {"os"}}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def folder_of(path):
    """The library folder of a path relative to src/ (None for src/ itself)."""
    parts = path.split("/")
    if len(parts) < 2:
        return None
    if len(parts) >= 3 and "/".join(parts[:2]) in TOP:
        return "/".join(parts[:2])
    return parts[0]


def allowed(source, target):
    if source == target:
        return True
    if source in ONLY:
        return target in ONLY[source]
    if source in TOP:
        return target in LAYERS or target in TOP[source]
    if source in LAYERS and target in LAYERS:
        return LAYERS.index(target) < LAYERS.index(source)
    return False


def edges():
    for directory, _, files in os.walk(ROOT):
        for name in sorted(files):
            if not name.endswith((".h", ".cpp", ".inc", ".rc")):
                continue
            full = os.path.join(directory, name)
            rel = os.path.relpath(full, ROOT).replace(os.sep, "/")
            source = folder_of(rel)
            with open(full, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = folder_of(m.group(1))
                    if target is None:  # a file beside it, by its own name
                        continue
                    yield rel, number, source, target, m.group(1)


def unlisted_os_headers():
    """Headers of src/os/ that KEZ_OS_HEADERS in src/CMakeLists.txt leaves out."""
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        m = re.search(r"set\(KEZ_OS_HEADERS\s([^)]*)\)", f.read())
    listed = set(m.group(1).split()) if m else set()
    present = {"os/" + n for n in os.listdir(os.path.join(ROOT, "os")) if n.endswith(".h")}
    return sorted(present - listed)


def main():
    if "--graph" in sys.argv:
        graph = {}
        for _, _, source, target, _ in edges():
            if source != target:
                graph.setdefault(source, {}).setdefault(target, 0)
                graph[source][target] += 1
        for source in sorted(graph):
            targets = ", ".join(f"{t} ({n})" for t, n in sorted(graph[source].items()))
            print(f"{source} -> {targets}")
        return 0
    bad = 0
    for rel, number, source, target, header in edges():
        if not allowed(source, target):
            print(f"src/{rel}:{number}: {source} includes {header} ({target} is not below it)")
            bad += 1
    status = 0
    if bad:
        print(f"{bad} include(s) run upward; see the layers in src/README.md")
        status = 1
    for header in unlisted_os_headers():
        print(f"src/{header}: not in KEZ_OS_HEADERS of src/CMakeLists.txt (the Windows header check)")
        status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
