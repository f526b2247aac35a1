#!/usr/bin/env python3
"""Scales the application's PNG icon to one hicolor size.

Usage: scale_icon.py SOURCE.png SIZE OUTPUT.png
"""
import sys

import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf  # noqa: E402


def main():
    source, size, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    icon = GdkPixbuf.Pixbuf.new_from_file(source)
    icon.scale_simple(size, size, GdkPixbuf.InterpType.HYPER).savev(out, "png", [], [])


if __name__ == "__main__":
    main()
