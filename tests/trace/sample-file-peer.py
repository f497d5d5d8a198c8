#!/usr/bin/env python3
"""An independent reader and writer of sample files, using only zlib, gzip and struct.

Record k holds the patch whose float i is i / 65536 * (k + 1) (exact in 32 bits).
read FILE: inflates every record (each must give 147,456 bytes), compares its floats with those
of its index and prints one line per record: the label and "same" or "differs".
write FILE: writes three such records with labels -1, 0, 1, each one gzip member made by
zlib.compressobj(5, DEFLATED, 31, 9, Z_FILTERED).
"""
import gzip
import struct
import sys
import zlib

PATCH = 36864


def patch(k):
    return struct.pack("<%df" % PATCH, *[i / 65536 * (k + 1) for i in range(PATCH)])


def varint(data, pos):
    value, shift = 0, 0
    while True:
        b = data[pos]
        pos += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return value, pos


def put_varint(value):
    out = bytearray()
    while value >= 0x80:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def read(path):
    data = open(path, "rb").read()
    count, pos = varint(data, 0)
    for k in range(count):
        zz, pos = varint(data, pos)
        label = (zz >> 1) ^ -(zz & 1)
        size, pos = varint(data, pos)
        raw = gzip.decompress(data[pos:pos + size])
        pos += size
        if len(raw) != PATCH * 4:
            sys.exit("record inflates to %d bytes" % len(raw))
        print(label, "same" if raw == patch(k) else "differs")
    if pos != len(data):
        sys.exit("%d bytes after the records" % (len(data) - pos))


def write(path):
    out = bytearray(put_varint(3))
    for k, label in enumerate((-1, 0, 1)):
        z = zlib.compressobj(5, zlib.DEFLATED, 31, 9, zlib.Z_FILTERED)
        member = z.compress(patch(k)) + z.flush()
        out += put_varint(((label << 1) ^ (label >> 31)) & 0xFFFFFFFF)
        out += put_varint(len(member))
        out += member
    open(path, "wb").write(out)


if __name__ == "__main__":
    {"read": read, "write": write}[sys.argv[1]](sys.argv[2])
