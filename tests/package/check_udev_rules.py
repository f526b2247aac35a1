"""Checks the syntax of a udev rules file where `udevadm verify` is missing.

Every rule line is a comma-separated list of KEY{ATTR}OP"VALUE" pairs with
known keys and operators; labels and gotos must match.
"""
import re
import sys

KEYS = {"ACTION", "SUBSYSTEM", "SUBSYSTEMS", "KERNEL", "KERNELS", "DRIVER", "DRIVERS",
        "ATTR", "ATTRS", "ENV", "TAG", "TAGS", "GOTO", "LABEL", "MODE", "GROUP", "OWNER",
        "SYMLINK", "RUN", "IMPORT", "PROGRAM", "RESULT", "NAME", "TEST", "OPTIONS"}
MATCH_ONLY = {"ACTION", "SUBSYSTEM", "SUBSYSTEMS", "KERNEL", "KERNELS", "DRIVER", "DRIVERS",
              "ATTRS", "TAGS", "RESULT", "TEST", "PROGRAM"}
PAIR = re.compile(r'\s*([A-Z_]+)(\{[^}]+\})?\s*(==|!=|\+=|-=|:=|=)\s*"([^"]*)"\s*(,|$)')


def check(path):
    labels, gotos, problems = set(), set(), []
    for n, line in enumerate(open(path, encoding="utf-8"), 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        pos = 0
        while pos < len(line):
            m = PAIR.match(line, pos)
            if not m:
                problems.append(f"{n}: cannot read {line[pos:]!r}")
                break
            key, attr, op, value = m.group(1), m.group(2), m.group(3), m.group(4)
            if key not in KEYS:
                problems.append(f"{n}: unknown key {key}")
            if key in ("ATTR", "ATTRS", "ENV") and not attr:
                problems.append(f"{n}: {key} needs {{name}}")
            if key in MATCH_ONLY and op not in ("==", "!="):
                problems.append(f"{n}: {key} can only be matched")
            if key == "LABEL":
                labels.add(value)
            if key == "GOTO":
                gotos.add(value)
            pos = m.end()
    problems += [f"GOTO {g} has no LABEL" for g in sorted(gotos - labels)]
    for p in problems:
        print(f"{path}:{p}")
    return not problems


if __name__ == "__main__":
    sys.exit(0 if check(sys.argv[1]) else 1)
