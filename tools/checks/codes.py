#!/usr/bin/env python3
"""Checks that each failure code is declared once in the C++ tree.

A code is a `base::Code` constant; two constants of one name would let
packages drift apart on what the code means. A package that answers with a
code of a package below it uses that constant (`using base::kBusy;`).

Usage: codes.py SOURCE_ROOT
"""

import os
import re
import sys
from collections import defaultdict

DECLARATION = re.compile(r'^\s*(?:inline\s+)?(?:static\s+)?constexpr\s+(?:base::)?Code\s+(\w+)\s*\{\s*"([^"]*)"')


def declarations(root):
    for top in ("src", "tools", "tests"):
        for folder, _, files in os.walk(os.path.join(root, top)):
            for name in sorted(files):
                if not name.endswith((".h", ".cc")):
                    continue
                path = os.path.join(folder, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = DECLARATION.match(line)
                        if m:
                            yield m.group(2), m.group(1), f"{os.path.relpath(path, root)}:{number}"


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    where = defaultdict(list)
    for code, constant, place in declarations(argv[1]):
        where[code].append(f"{constant} at {place}")
    twice = {code: places for code, places in where.items() if len(places) > 1}
    for code, places in sorted(twice.items()):
        print(f'codes: "{code}" is declared {len(places)} times: ' + ", ".join(places))
    if twice:
        print("codes: declare each once, in the package that owns it, and use that constant")
        return 1
    print(f"codes: {len(where)} codes, each declared once")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
