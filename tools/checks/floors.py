#!/usr/bin/env python3
"""Checks the floors of the packages under src/.

The floors are the table in the README's layout section. A package includes
only packages on its own floor or below, never in a circle, and includes a
header of another package only when it links that package's library itself
(a test, when its binary links it at all). Nothing under src/ uses a tool or a
test helper except the tests.

Usage: floors.py SOURCE_ROOT TARGETS_FILE

TARGETS_FILE is written by CMake (cmake/checks.cmake): one target a line,
tab-separated: name, type, source folder, sources, links, interface links,
interface include folders (lists separated by ';').
"""

import os
import re
import sys
from collections import defaultdict

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
FLOOR_ROW = re.compile(r"^\|\s*(\d+)\s*\|([^|]*)\|")
LINK_ONLY = re.compile(r"^\$<LINK_ONLY:(.+)>$")


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def read_floors(readme):
    """Package -> floor, from the floors table of the README's layout section."""
    text = read(readme)
    layout = re.search(r"^## Layout$(.*?)(?=^## )", text, re.M | re.S)
    if not layout:
        raise SystemExit(f"{readme}: no '## Layout' section")
    floors = {}
    for line in layout.group(1).splitlines():
        m = FLOOR_ROW.match(line)
        if not m:
            continue
        for name in re.findall(r"`([^`]+)`", m.group(2)):
            floors[name] = int(m.group(1))
    if not floors:
        raise SystemExit(f"{readme}: the layout section has no floors table")
    return floors


class Target:
    def __init__(self, fields, root):
        name, kind, folder, sources, links, interface, includes = (fields + [""] * 7)[:7]
        self.name = name
        self.kind = kind
        self.folder = os.path.relpath(folder, root)
        self.sources = [os.path.normpath(os.path.join(folder, s)) for s in split(sources)]
        # A private link of a static library reaches its users as $<LINK_ONLY:x>:
        # linked, but not part of its face.
        self.links = [unwrap(l) for l in split(links)]
        self.interface = [l for l in split(interface) if not LINK_ONLY.match(l)]
        self.includes = split(includes)
        self.is_test = any(l.startswith("GTest::") for l in self.links)


def split(value):
    return [v for v in value.split(";") if v]


def unwrap(link):
    m = LINK_ONLY.match(link)
    return m.group(1) if m else link


def read_targets(path, root):
    targets = {}
    for line in read(path).splitlines():
        if line.strip():
            t = Target(line.split("\t"), root)
            targets[t.name] = t
    return targets


class Checker:
    def __init__(self, root, targets, floors):
        self.root = root
        self.targets = targets
        self.floors = floors
        self.problems = []
        roots = [os.path.join(root, "src")]
        for t in targets.values():
            roots += [d for d in t.includes if d.startswith(root)]
        self.search = list(dict.fromkeys(os.path.normpath(d) for d in roots))
        self.includes_of = {}
        self.edges = defaultdict(set)  # package -> packages its library files include

    def package(self, path):
        """The package of a file: its folder, relative to the root ("src/ble/native")."""
        return os.path.relpath(os.path.dirname(path), self.root)

    def floor(self, package):
        return self.floors.get(package.removeprefix("src/"))

    def resolve(self, including, name):
        for d in [os.path.dirname(including)] + self.search:
            p = os.path.normpath(os.path.join(d, name))
            if os.path.isfile(p):
                return p
        return None  # generated, such as kestrel/build_config.h

    def includes(self, path):
        if path not in self.includes_of:
            names = INCLUDE.findall(read(path)) if os.path.isfile(path) else []
            found = [(n, self.resolve(path, n)) for n in names]
            self.includes_of[path] = [(n, p) for n, p in found if p and p.startswith(self.root)]
        return self.includes_of[path]

    def linked(self, target):
        """The package folders whose libraries `target` may include: those it links
        itself and, for a test, every face those bring along."""
        names = set(target.links)
        if target.is_test:
            todo = list(names)
            while todo:
                t = self.targets.get(todo.pop())
                for n in t.interface if t else []:
                    if n not in names:
                        names.add(n)
                        todo.append(n)
        return {self.targets[n].folder for n in names if n in self.targets}

    def owned_files(self, target):
        """The target's sources in its own folder and the headers of that folder
        they reach."""
        own = target.folder
        todo = [s for s in target.sources if self.package(s) == own and os.path.isfile(s)]
        seen = set(todo)
        while todo:
            for _, p in self.includes(todo.pop()):
                if self.package(p) == own and p not in seen:
                    seen.add(p)
                    todo.append(p)
        return seen

    def check_target(self, target, files):
        own = target.folder
        linked = self.linked(target)
        library = self.library_name(own)
        for path in sorted(files):
            rel = os.path.relpath(path, self.root)
            for name, dep in self.includes(path):
                other = self.package(dep)
                if other == own:
                    continue
                if not other.startswith("src/"):
                    if not target.is_test:
                        self.fail(f"{rel} includes {name}, a tool or test helper ({other}); "
                                  "only tests use them")
                    continue
                if not target.is_test:
                    self.edges[own].add(other)
                mine, theirs = self.floor(own), self.floor(other)
                if theirs is not None and mine is not None and theirs > mine:
                    self.fail(f"{rel} includes {name}: {short(other)} is on floor {theirs}, "
                              f"above {short(own)} on floor {mine}")
                if other not in linked:
                    self.fail(f"{rel} includes {name}, but {target.name} does not link "
                              f"{self.library_name(other)}" +
                              ("" if target.is_test or target.name != library
                               else f" (add it to target_link_libraries in {own}/CMakeLists.txt)"))

    def library_name(self, package):
        return "kestrel_" + package.removeprefix("src/").replace("/", "_")

    def fail(self, message):
        if message not in self.problems:
            self.problems.append(message)

    def check_cycles(self):
        state = {}

        def visit(p, path):
            state[p] = "open"
            for q in sorted(self.edges.get(p, ())):
                if state.get(q) == "open":
                    ring = path[path.index(q):] + [q] if q in path else [p, q]
                    self.fail("packages include each other: " + " -> ".join(map(short, ring)))
                elif q not in state:
                    visit(q, path + [q])
            state[p] = "done"

        for p in sorted(self.edges):
            if p not in state:
                visit(p, [p])

    def run(self):
        src = os.path.join(self.root, "src")
        packages = sorted(
            os.path.relpath(d, self.root) for d, _, files in os.walk(src) if "CMakeLists.txt" in files)
        for p in packages:
            if self.floor(p) is None:
                self.fail(f"{p} is on no floor: add it to the floors table of README.md")
        for name in self.floors:
            if f"src/{name}" not in packages:
                self.fail(f"README.md puts {name} on a floor, but there is no src/{name}")
        # A file a library's sources reach is that library's, checked against its
        # links; programs and tests answer for the files only they reach.
        libraries, checked = set(), set()
        ordered = sorted(self.targets.values(), key=lambda t: (t.kind == "EXECUTABLE", t.name))
        for t in ordered:
            if t.folder.startswith("src/"):
                files = self.owned_files(t) - libraries
                if t.kind != "EXECUTABLE":
                    libraries |= files
                checked |= files
                self.check_target(t, files)
        # Headers no target's sources reach are the face of the package's library.
        for p in packages:
            library = self.targets.get(self.library_name(p))
            if not library:
                continue
            folder = os.path.join(self.root, p)
            rest = {os.path.join(folder, f) for f in os.listdir(folder) if f.endswith(".h")}
            self.check_target(library, rest - checked)
        self.check_cycles()
        return self.problems


def short(package):
    return package.removeprefix("src/")


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    root = os.path.realpath(argv[1])
    floors = read_floors(os.path.join(root, "README.md"))
    targets = read_targets(argv[2], root)
    problems = Checker(root, targets, floors).run()
    for p in problems:
        print("floors: " + p)
    if problems:
        print(f"floors: {len(problems)} problem(s); the floors are in README.md, section Layout")
        return 1
    print(f"floors: {len(floors)} packages on their floors")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
