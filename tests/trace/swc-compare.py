#!/usr/bin/env python3
"""Compares an SWC file given to the tracer's import with what vorn-export wrote back (either may
be gzip): the same nodes by position (within 1/1024), each with its type, radius, proofread bit
(bit 16 of the misc word) and annotations (keys beginning with '.' are not imported), and the
same undirected edges (parent links and loop lines together, as the repository may close a cycle
elsewhere). A misc line of the input ("#Vorn!<id>=<word>") is taken for its bit 16 only: the test
files keep the node line's type and radius in it. With --fin every imported node must carry bit
16. Prints "ok NODES EDGES" or the first difference."""
import gzip
import re
import sys

NODE_MISC = re.compile(r"^#Vorn!-1=([0-9A-Fa-f]{8})$")
MISC = re.compile(r"^#Vorn!(-?\d+)=([0-9A-Fa-f]{8})$")
ANNOT = re.compile(r"^#Vorn!(-?\d+)@(.*)$")
LOOP = re.compile(r"^#Vorn!(-?\d+)/(-?\d+)$")


def lines(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:2] == b"\x1f\x8b":
        data = gzip.decompress(data)
    return data.decode("utf-8").split("\n")


def read(path):
    nodes, parents, annots, loops = {}, {}, {}, []
    last = None
    for raw in lines(path):
        line = raw.rstrip("\r")
        if not line:
            continue
        m = NODE_MISC.match(line)
        if m:
            nodes[last]["bit16"] = (int(m.group(1), 16) >> 16) & 1
            continue
        m = MISC.match(line)
        if m:
            nodes[int(m.group(1))]["bit16"] = (int(m.group(2), 16) >> 16) & 1
            continue
        m = ANNOT.match(line)
        if m:
            text = m.group(2)
            if not text.startswith("."):
                # A key alone is a key with an empty value.
                annots.setdefault(int(m.group(1)), set()).add(text if "=" in text else text + "=")
            continue
        m = LOOP.match(line)
        if m:
            loops.append((int(m.group(1)), int(m.group(2))))
            continue
        if line.startswith("#"):
            continue
        f = line.split()
        nid = int(f[0])
        key = tuple(round(float(v) * 1024) for v in f[2:5])
        nodes[nid] = {"key": key, "type": min(int(f[1]) & 0xFFFFFFFF, 31),
                      "radius": float(f[5]), "bit16": 0}
        parents[nid] = int(f[6])
        last = nid
    out = {}
    for nid, n in nodes.items():
        if n["key"] in out:
            sys.exit("%s: two nodes at %s" % (path, n["key"]))
        out[n["key"]] = (n["type"], n["radius"], n["bit16"], frozenset(annots.get(nid, ())))
    edges = set()
    for a, b in [(c, p) for c, p in parents.items() if p != -1] + loops:
        edges.add(frozenset((nodes[a]["key"], nodes[b]["key"])))
    return out, edges


fin = "--fin" in sys.argv
src, dst = [a for a in sys.argv[1:] if a != "--fin"]
want, want_edges = read(src)
got, got_edges = read(dst)
if set(want) != set(got):
    sys.exit("positions differ: %d only in the input, %d only in the export"
             % (len(set(want) - set(got)), len(set(got) - set(want))))
for key, w in want.items():
    if fin:
        w = (w[0], w[1], 1, w[3])
    if got[key] != w:
        sys.exit("node at %s: %s, exported %s" % (key, w, got[key]))
if want_edges != got_edges:
    sys.exit("edges differ: %d only in the input, %d only in the export"
             % (len(want_edges - got_edges), len(got_edges - want_edges)))
print("ok", len(want), len(want_edges))
