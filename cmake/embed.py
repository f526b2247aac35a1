#!/usr/bin/python3
"""Writes a C++ source holding files as byte arrays.

usage: embed.py OUT NAMESPACE ROOT FILE...

A FILE is a path under ROOT, embedded under that name, or NAME=PATH to
embed the file at PATH under NAME.

The source defines, in NAMESPACE, `const EmbeddedFile* Find(std::string_view)`
and `const std::vector<EmbeddedFile>& All()` (see base/embedded.h).
"""
import os
import sys

out, ns, root, args = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
files = []
for arg in args:
    name, _, path = arg.partition("=")
    files.append((name, path or os.path.join(root, name)))
lines = ['#include "base/embedded.h"', "", "namespace %s {" % ns, "namespace {"]
for i, (name, path) in enumerate(files):
    with open(path, "rb") as f:
        data = f.read()
    lines.append("alignas(16) const unsigned char kData%d[] = {" % i)
    for off in range(0, len(data), 24):
        lines.append(",".join(str(b) for b in data[off:off + 24]) + ",")
    lines.append("0};")
lines.append("const std::vector<base::EmbeddedFile> kFiles = {")
for i, (name, path) in enumerate(files):
    size = os.path.getsize(path)
    lines.append('  {"%s", std::string_view(reinterpret_cast<const char*>(kData%d), %d)},' % (name, i, size))
lines.append("};")
lines.append("}  // namespace")
lines.append("const std::vector<base::EmbeddedFile>& All() { return kFiles; }")
lines.append("const base::EmbeddedFile* Find(std::string_view name) {")
lines.append("  for (const auto& f : kFiles) if (f.name == name) return &f;")
lines.append("  return nullptr;")
lines.append("}")
lines.append("}  // namespace %s" % ns)
tmp = out + ".tmp"
os.makedirs(os.path.dirname(out), exist_ok=True)
with open(tmp, "w") as f:
    f.write("\n".join(lines) + "\n")
os.replace(tmp, out)
