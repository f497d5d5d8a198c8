#!/usr/bin/env python3
"""Independent check of an SWC file written by vorn-export (plain or gzip): every node id is
unique and positive, every parent appears before its child, and every loop line of the
"#Vorn!a/b" form names node ids that exist. Prints "ok NODES LOOPS" or the first fault."""
import gzip
import re
import sys

path = sys.argv[1]
with open(path, "rb") as f:
    data = f.read()
if data[:2] == b"\x1f\x8b":
    data = gzip.decompress(data)
seen = set()
loops = []
loop_re = re.compile(r"^#Vorn!(\d+)/(\d+)$")
for no, raw in enumerate(data.decode("utf-8").split("\n"), 1):
    line = raw.rstrip("\r")
    if not line:
        continue
    if line.startswith("#"):
        m = loop_re.match(line)
        if m:
            loops.append((no, int(m.group(1)), int(m.group(2))))
        continue
    f = line.split()
    if len(f) != 7:
        sys.exit("line %d: %d fields" % (no, len(f)))
    nid, parent = int(f[0]), int(f[6])
    if nid <= 0 or nid in seen:
        sys.exit("line %d: bad or repeated id %d" % (no, nid))
    if parent != -1 and parent not in seen:
        sys.exit("line %d: parent %d not written before" % (no, parent))
    seen.add(nid)
for no, a, b in loops:
    if a not in seen or b not in seen:
        sys.exit("line %d: loop names a missing node" % no)
print("ok %d %d" % (len(seen), len(loops)))
