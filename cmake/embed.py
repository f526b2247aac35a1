#!/usr/bin/python3
"""Writes a C++ source holding files as byte arrays.

usage: embed.py OUT NAMESPACE ROOT FILE...

The source defines, in NAMESPACE, `const EmbeddedFile* Find(std::string_view)`
and `const std::vector<EmbeddedFile>& All()` (see base/embedded.h).
"""
import os
import sys

out, ns, root, files = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
lines = ['#include "base/embedded.h"', "", "namespace %s {" % ns, "namespace {"]
for i, name in enumerate(files):
    with open(os.path.join(root, name), "rb") as f:
        data = f.read()
    lines.append("alignas(16) const unsigned char kData%d[] = {" % i)
    for off in range(0, len(data), 24):
        lines.append(",".join(str(b) for b in data[off:off + 24]) + ",")
    lines.append("0};")
lines.append("const std::vector<base::EmbeddedFile> kFiles = {")
for i, name in enumerate(files):
    size = os.path.getsize(os.path.join(root, name))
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
