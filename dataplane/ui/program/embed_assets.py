"""Turns a folder of page files into a C++ source holding them as a table (quornell::ui::embeddedAssets).

Usage: embed_assets.py <folder> <output.cpp>. The output is rewritten only when its text changes, so an
unchanged folder compiles nothing again.
"""
import os
import sys


def main():
    folder, output = sys.argv[1], sys.argv[2]
    files = []
    for base, dirs, names in os.walk(folder):
        dirs.sort()
        for name in sorted(names):
            full = os.path.join(base, name)
            rel = os.path.relpath(full, folder).replace(os.sep, "/")
            with open(full, "rb") as f:
                files.append((rel, f.read()))
    if not any(rel == "index.html" for rel, _ in files):
        sys.exit("embed_assets: %s has no index.html" % folder)
    out = ['// Generated from the page files at build time; do not edit.',
           '#include "dataplane/ui/assets.h"', '', 'namespace quornell::ui {', '', 'namespace {', '']
    for i, (rel, data) in enumerate(files):
        out.append("const unsigned char kAsset%d[] = {" % i)
        for start in range(0, len(data), 24):
            out.append("  " + ",".join(str(b) for b in data[start:start + 24]) + ",")
        out.append("  0};")
    out.append("")
    out.append("const Asset kAssets[] = {")
    for i, (rel, data) in enumerate(files):
        out.append('  {"%s", {reinterpret_cast<const char*>(kAsset%d), %d}},' % (rel.replace('"', '\\"'), i, len(data)))
    out.append("};")
    out += ["", "}  // namespace", "",
            "const AssetTable& embeddedAssets() {",
            "  static const AssetTable table{kAssets, sizeof kAssets / sizeof kAssets[0]};",
            "  return table;", "}", "", "}  // namespace quornell::ui", ""]
    text = "\n".join(out)
    try:
        with open(output) as f:
            if f.read() == text:
                return
    except OSError:
        pass
    os.makedirs(os.path.dirname(output), exist_ok=True)
    with open(output + ".tmp", "w") as f:
        f.write(text)
    os.replace(output + ".tmp", output)


main()
