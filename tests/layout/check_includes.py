#!/usr/bin/env python3
"""Checks that the folders of src/ and host/ include one another one way only.

Each folder may include its own files and those of the folders listed for it
below (src/README.md draws the same graph). An include that runs against it,
or that leads to no file, fails the check with the file, line and folders.

    check_includes.py ROOT            check, exit 1 on any include against the rule
    check_includes.py ROOT --graph    print the include graph that the files have
"""
import os
import re
import sys

# Folder -> folders it may include (besides itself). Order: from the entry
# down; every arrow points to a folder further down, so there is no cycle.
RULES = {
    "src": {
        "module": {"draw", "base"},
        "draw": {"extract", "extend", "finish", "base"},
        "extract": {"base"},
        "extend": {"finish", "base"},
        "finish": {"base"},
        "base": set(),
    },
    "host": {
        "image": {"common"},
        "video": {"common"},
        "server": {"common"},
        "frei0r": {"image", "common"},
        "common": set(),
    },
}

# Folders that may also include folders of another tree: (tree, folder) ->
# {other tree: its folders}. The frei0r plug-in draws through src/draw without
# the Lua layer, so it alone reaches into src/, and only below module/.
CROSSING = {
    ("host", "frei0r"): {"src": {"draw", "base"}},
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCES = (".h", ".cpp", ".inl", ".c")


def folder_of(tree_root, path):
    rel = os.path.relpath(path, tree_root)
    return rel.split(os.sep)[0] if os.sep in rel else None


def scan(root):
    """Yields (tree, file, line number, own folder, included folder or None, text)."""
    for tree in RULES:
        tree_root = os.path.join(root, tree)
        if not os.path.isdir(tree_root):
            continue
        for base, _, names in os.walk(tree_root):
            for name in sorted(names):
                if not name.endswith(SOURCES):
                    continue
                path = os.path.join(base, name)
                own = folder_of(tree_root, path)
                with open(path, encoding="utf-8") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        target = m.group(1)
                        # As the compiler looks: beside the file first, then from the root.
                        found = None
                        for start in (base, tree_root):
                            candidate = os.path.normpath(os.path.join(start, target))
                            if os.path.isfile(candidate):
                                found = candidate
                                break
                        included = folder_of(tree_root, found) if found else None
                        if found and not found.startswith(tree_root + os.sep):
                            included = "outside " + tree
                        if not found:
                            # Then from the roots of the trees this folder may cross into.
                            for other in CROSSING.get((tree, own), {}):
                                other_root = os.path.join(root, other)
                                candidate = os.path.normpath(os.path.join(other_root, target))
                                if os.path.isfile(candidate) and candidate.startswith(other_root + os.sep):
                                    included = other + "/" + folder_of(other_root, candidate)
                                    break
                        yield tree, os.path.relpath(path, root), number, own, included, target


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    root = os.path.abspath(argv[1])
    graph = {}
    problems = []
    for tree, path, number, own, included, target in scan(root):
        if own is None:
            problems.append(f"{path}:{number}: a file directly in {tree}/ belongs in one of its folders")
            continue
        if own not in RULES[tree]:
            problems.append(f"{path}: folder {tree}/{own} has no place in the include rule")
            continue
        if included is None:
            problems.append(f'{path}:{number}: "{target}" leads to no file of {tree}/')
            continue
        if included == own:
            continue
        if "/" in included:
            # A folder of another tree, found only through CROSSING.
            other, folder = included.split("/", 1)
            graph.setdefault(f"{tree}/{own}", set()).add(included)
            if folder not in CROSSING[(tree, own)][other]:
                allowed = ", ".join(sorted(CROSSING[(tree, own)][other]))
                problems.append(f'{path}:{number}: {tree}/{own} includes "{target}" of {included}; '
                                f"of {other}/ it may include {allowed}")
            continue
        graph.setdefault(f"{tree}/{own}", set()).add(f"{tree}/{included}")
        if included not in RULES[tree][own]:
            allowed = ", ".join(sorted(RULES[tree][own])) or "nothing else"
            problems.append(f'{path}:{number}: {tree}/{own} includes "{target}" of {tree}/{included}; '
                            f"it may include {allowed}")
    if "--graph" in argv:
        for node in sorted(graph):
            print(f"{node} -> {', '.join(sorted(graph[node]))}")
        return 0
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} include(s) against the rule in src/README.md")
        return 1
    print("includes run one way")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
