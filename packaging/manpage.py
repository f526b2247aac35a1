#!/usr/bin/env python3
"""Writes the manual page of kestrel from the option list that `kestrel -h` prints.

Usage: manpage.py KESTREL_BINARY VERSION TITLE OUTPUT
"""
import re
import subprocess
import sys


def roff(text):
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return "\\&" + text if text[:1] in (".", "'") else text


def options(usage):
    """Yields (flag, argument, help) from the flag package's usage text."""
    lines = usage.splitlines()[1:]
    i = 0
    while i < len(lines):
        m = re.match(r"^  (-\S+)(?: (\S+))?(?:\t(.*))?$", lines[i])
        i += 1
        if not m:
            continue
        flag, arg, help_text = m.group(1), m.group(2), m.group(3)
        if help_text is None and i < len(lines) and lines[i].startswith("    \t"):
            help_text = lines[i].strip()
            i += 1
        yield flag, arg, help_text or ""


def main():
    binary, version, title, out = sys.argv[1:5]
    usage = subprocess.run([binary, "-h"], capture_output=True, text=True, check=True).stderr
    page = [
        f'.TH KESTREL 1 "" "kestrel {roff(version)}" "User Commands"',
        ".SH NAME",
        f"kestrel \\- {roff(title)}, the companion application of the Kestrel device",
        ".SH SYNOPSIS",
        ".B kestrel",
        "[\\fIOPTION\\fR]...",
        ".SH DESCRIPTION",
        "Keeps an offline library of community plays and installs them on a Kestrel over USB",
        "or Bluetooth; backs up and restores the device and sets up its Wi\\-Fi and profile.",
        "Without options it opens its window; with \\fB\\-headless\\fR it serves the same page",
        "on a private loopback address and prints that address.",
        ".SH OPTIONS",
    ]
    for flag, arg, help_text in options(usage):
        page.append(".TP")
        page.append(f"\\fB{roff(flag)}\\fR" + (f" \\fI{roff(arg)}\\fR" if arg else ""))
        page.append(roff(help_text))
    page += [
        ".SH FILES",
        ".TP",
        f".I ~/.config/Tavrin/{roff(title)}/",
        "Settings, the instance lock and the community session.",
        ".TP",
        ".I /usr/lib/udev/rules.d/60\\-kestrel.rules",
        "Gives the logged\\-in user access to Kestrel serial ports.",
        "",
    ]
    with open(out, "w", encoding="utf-8") as f:
        f.write("\n".join(page))


if __name__ == "__main__":
    main()
