#!/usr/bin/env python3
"""Fails when the feature folders include each other in a cycle.

A file in server/features/Y that includes "server/features/X/..." makes Y depend on X. What two
features share sits in the lower one, behind an interface it declares, so that the dependencies
form no cycle. Usage: feature-cycles.py [FEATURES_DIR] (default: server/features beside this
script's folder).
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"server/features/([^/"]+)/')


def dependencies(root):
    """{feature: {feature it includes: first file that does}} over the folders under root."""
    deps = {}
    for feature in sorted(os.listdir(root)):
        folder = os.path.join(root, feature)
        if not os.path.isdir(folder):
            continue
        edges = deps.setdefault(feature, {})
        for dirpath, _, files in os.walk(folder):
            for name in sorted(files):
                if not name.endswith((".cpp", ".hpp", ".h", ".cc")):
                    continue
                path = os.path.join(dirpath, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for line in f:
                        m = INCLUDE.match(line)
                        if m and m.group(1) != feature:
                            edges.setdefault(m.group(1), os.path.relpath(path, root))
    return deps


def find_cycle(deps):
    """One cycle as a list of features [a, b, ..., a], or None."""
    state = {}  # feature -> 1 while on the path, 2 when done
    path = []

    def visit(node):
        state[node] = 1
        path.append(node)
        for nxt in sorted(deps.get(node, {})):
            if state.get(nxt) == 1:
                return path[path.index(nxt):] + [nxt]
            if state.get(nxt) is None:
                found = visit(nxt)
                if found:
                    return found
        path.pop()
        state[node] = 2
        return None

    for node in sorted(deps):
        if state.get(node) is None:
            found = visit(node)
            if found:
                return found
    return None


def self_test():
    """The check on small trees: (files, whether a cycle must be found)."""
    import tempfile
    cases = [
        ({"a/x.cpp": "b", "b/y.hpp": "c"}, False),
        ({"a/x.cpp": "b", "b/y.hpp": "a"}, True),
        ({"a/x.cpp": "b", "b/y.hpp": "c", "c/z/deep.cpp": "a"}, True),
        ({"a/x.cpp": "a", "b/y.cpp": "a"}, False),  # a folder's own files do not count
        ({"a/x.txt": "b", "b/y.cpp": "a"}, False),  # nor do other files than sources
    ]
    failed = 0
    for files, cyclic in cases:
        with tempfile.TemporaryDirectory() as root:
            for rel, target in files.items():
                path = os.path.join(root, rel)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w", encoding="utf-8") as f:
                    f.write(f'#include <string>\n  #include "server/features/{target}/t.hpp"\n')
            got = find_cycle(dependencies(root)) is not None
            if got != cyclic:
                print(f"self-test: {files}: cycle found {got}, expected {cyclic}")
                failed += 1
    return 1 if failed else 0


def main(argv):
    if len(argv) > 1 and argv[1] == "--self-test":
        return self_test()
    here = os.path.dirname(os.path.abspath(__file__))
    root = argv[1] if len(argv) > 1 else os.path.join(here, "..", "server", "features")
    deps = dependencies(root)
    cycle = find_cycle(deps)
    if cycle:
        print("include cycle between feature folders: " + " -> ".join(cycle))
        for a, b in zip(cycle, cycle[1:]):
            print(f"  {a} -> {b}: {deps[a][b]}")
        return 1
    print(f"no include cycle among {len(deps)} feature folders")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
