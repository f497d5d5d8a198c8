#!/usr/bin/env python3
"""An independent peer for the wire check: a TLS server (ALPN "vorn/1.1") written from the byte
table of docs/formats/framing.md alone. It checks every byte our client sends and answers with
bytes it builds itself. Prints its port, then "ok" when every check passed; exits 1 otherwise.

usage: framing-peer.py CERT KEY
"""
import socket
import ssl
import struct
import sys


def pattern(n, seed):
    return bytes((i * 131 + seed) % 251 for i in range(n))


def chunk(data, last):
    return bytes([0x90 if last else 0x80, 0, 0]) + struct.pack(">H", len(data)) + data


def fail(msg):
    print("framing-peer: " + msg, file=sys.stderr, flush=True)
    sys.exit(1)


def recv_exact(s, n):
    buf = b""
    while len(buf) < n:
        part = s.recv(n - len(buf))
        if not part:
            fail("connection ended after %d of %d bytes" % (len(buf), n))
        buf += part
    return buf


def expect(s, want, what):
    got = recv_exact(s, len(want))
    if got != want:
        at = next(i for i in range(len(want)) if got[i] != want[i])
        fail("%s: byte %d is %r, expected %r (got %r...)" % (what, at, got[at:at + 8],
                                                             want[at:at + 8], got[:24]))


def body_hdr(line, size):
    return line + b"\n\x99\x00\x00\x00\x01" + struct.pack(">Q", size)


def main():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[1], sys.argv[2])
    ctx.set_alpn_protocols(["vorn/1.1"])
    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(1)
    lsock.settimeout(60)
    print(lsock.getsockname()[1], flush=True)
    conn, _ = lsock.accept()
    conn.settimeout(60)
    s = ctx.wrap_socket(conn, server_side=True)
    if s.selected_alpn_protocol() != "vorn/1.1":
        fail("alpn is %r" % s.selected_alpn_protocol())

    # 1. a header-only request; the reply body comes in chunks of 16384, 16384 and 7232 bytes
    #    with a heartbeat between the first two, then an empty last chunk
    expect(s, b"GET.CATALOG\n\xcc\x00\x00", "GET.CATALOG")
    body = pattern(40000, 1)
    s.sendall(b"OK\n\x99\x00\x00\x00\x00" + struct.pack(">Q", 40000))
    s.sendall(chunk(body[:16384], False))
    s.sendall(b"\n")
    s.sendall(chunk(body[16384:32768], False))
    s.sendall(chunk(body[32768:], False))
    s.sendall(chunk(b"", True))

    # 2. a body of 40000 bytes in one piece, a heartbeat, then the empty last chunk
    data = pattern(40000, 2)
    expect(s, body_hdr(b"COMMIT 1027:12:0", 40000), "COMMIT header")
    expect(s, b"\x80\x00\x00\x40\x00" + data[:16384], "COMMIT chunk 1")
    expect(s, b"\x80\x00\x00\x40\x00" + data[16384:32768], "COMMIT chunk 2")
    expect(s, b"\x80\x00\x00\x1c\x40" + data[32768:], "COMMIT chunk 3")
    expect(s, b"\n", "heartbeat between chunks")
    expect(s, b"\x90\x00\x00\x00\x00", "COMMIT end")
    s.sendall(b"OK 1001:57:0\n\xcc\x00\x00")

    # 3. a piece that carries the end itself; the reply is a short string
    expect(s, body_hdr(b"FRAGMENT 1:2", 40000), "FRAGMENT header")
    expect(s, b"\x80\x00\x00\x40\x00" + data[:16384], "FRAGMENT chunk 1")
    expect(s, b"\x80\x00\x00\x40\x00" + data[16384:32768], "FRAGMENT chunk 2")
    expect(s, b"\x90\x00\x00\x1c\x40" + data[32768:], "FRAGMENT chunk 3")
    s.sendall(b"OK\n\xaa\x00\x00\x00\x00\x00\x05hello")

    # 4. a piece of 16384 bytes, then one of 16385 bytes with the end: a full chunk and a 1-byte
    #    last chunk; the reply is an empty short string
    expect(s, body_hdr(b"GET.COMMITS 7", 16384 + 16385), "GET.COMMITS header")
    expect(s, b"\x80\x00\x00\x40\x00" + data[:16384], "16384 piece")
    expect(s, b"\x80\x00\x00\x40\x00" + data[:16384], "16385 piece, first chunk")
    expect(s, b"\x90\x00\x00\x00\x01" + data[16384:16385], "16385 piece, end")
    s.sendall(b"OK\n\xaa\x00\x00\x00\x00\x00\x00")

    # 4b. exactly one full chunk that ends the body
    expect(s, body_hdr(b"COMMIT 1025:0:0", 16384), "COMMIT 16384 header")
    expect(s, b"\x90\x00\x00\x40\x00" + data[:16384], "16384 piece with the end")
    s.sendall(b"RETRY 60\n\xcc\x00\x00")

    # 5. a request parked behind the unfinished exchange goes out after it
    expect(s, b"GET.STATE\n\xcc\x00\x00", "GET.STATE")
    s.sendall(b"NO Permission denied.\n\xcc\x00\x00")
    expect(s, b"GET.MODEL\n\xcc\x00\x00", "GET.MODEL (parked)")
    s.sendall(b"OK\n\x99\x00\x00\x00\x00" + struct.pack(">Q", 0) + chunk(b"", True))

    # 6. small bodies sent whole with their header: the same bytes as header, piece and end
    small = pattern(700, 3)
    expect(s, body_hdr(b"COMMIT 1027:12:0", 700) + chunk(small, False) + chunk(b"", True),
           "COMMIT sent whole")
    s.sendall(b"OK 1001:58:0\n\xcc\x00\x00")
    expect(s, body_hdr(b"COMMIT 1027:12:0", 0) + chunk(b"", True), "empty COMMIT sent whole")
    s.sendall(b"OK 1001:59:0\n\xcc\x00\x00")
    print("ok", flush=True)
    s.close()


if __name__ == "__main__":
    main()
