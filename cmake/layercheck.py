#!/usr/bin/env python3
"""Fails when a library links or includes above its layer.

Reads the file written by rk_add_layer_check() (cmake/rokva.cmake):
  layer <library>          the libraries, lowest first
  link <library> <dep>     a direct link of a library to a project library
  file <library> <path>    a source, test or test helper of the library
and checks that
  - a library links only libraries listed before it, and none missing from
    the list;
  - every file of a library, and every header beside it that is the
    library's, includes only headers of the same or a lower library.
A header is the library's whose .cc or .c is; a header without one belongs to
the lowest library with files in its folder.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def main():
    layers_file, root = sys.argv[1], sys.argv[2]
    order = []
    links = []
    owner = {}  # project-relative path -> library
    for line in open(layers_file, encoding="utf-8"):
        parts = line.split()
        if not parts:
            continue
        if parts[0] == "layer":
            order.append(parts[1])
        elif parts[0] == "link":
            links.append((parts[1], parts[2]))
        elif parts[0] == "file":
            owner[os.path.relpath(parts[2], root)] = parts[1]
    rank = {lib: i for i, lib in enumerate(order)}
    faults = []

    for lib, dep in links:
        if dep.endswith("_testutil") or dep == "rk_testsupport":
            faults.append(f"{lib} links the test helpers {dep}")
        elif dep not in rank:
            if dep.startswith("rk"):
                faults.append(f"{lib} links {dep}, which is missing from RK_LIBRARY_LAYERS")
        elif rank[dep] >= rank[lib]:
            faults.append(f"{lib} links {dep}, which is not below it")

    # Headers: the library of their source file, else the lowest library of
    # their folder.
    folder_lib = {}
    for path, lib in owner.items():
        d = os.path.dirname(path)
        if d not in folder_lib or rank[lib] < rank[folder_lib[d]]:
            folder_lib[d] = lib

    def library_of(path):
        if path in owner:
            return owner[path]
        stem, ext = os.path.splitext(path)
        if ext == ".h":
            for src in (stem + ".cc", stem + ".c"):
                if src in owner:
                    return owner[src]
        return folder_lib.get(os.path.dirname(path))

    checked = dict(owner)
    for d in folder_lib:
        full = os.path.join(root, d)
        for name in sorted(os.listdir(full)):
            path = os.path.join(d, name)
            if name.endswith(".h") and path not in checked:
                lib = library_of(path)
                if lib:
                    checked[path] = lib

    for path, lib in sorted(checked.items()):
        try:
            lines = open(os.path.join(root, path), encoding="utf-8", errors="replace")
        except OSError:
            continue
        with lines:
            for number, text in enumerate(lines, 1):
                m = INCLUDE.match(text)
                if not m:
                    continue
                target = library_of(m.group(1))
                if target and rank[target] > rank[lib]:
                    faults.append(f"{path}:{number}: {lib} includes {m.group(1)} of {target}")

    for f in faults:
        print(f)
    if faults:
        print(f"{len(faults)} layer fault(s); the order is {' -> '.join(order)}")
        return 1
    print("layers hold: " + " -> ".join(order))
    return 0


if __name__ == "__main__":
    sys.exit(main())
