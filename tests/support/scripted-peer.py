#!/usr/bin/env python3
"""A TLS peer of the own protocol that answers from a script, for replies the server never sends.

usage: scripted-peer.py CERT KEY LOG RULE...

Listens on 127.0.0.1 (a free port, printed as the first line of standard output) and serves
connections one after another. A RULE is "N:WORD=REPLY" (N the connection's number from 0, or
"*" for every connection), REPLY one of:
  line:TEXT   the header-only reply TEXT
  body:FILE   "OK" with FILE's bytes as the body
  cut:FILE    the start of that reply, cut in the middle of the body's first chunk, then
              closes the connection
  close       closes the connection without a reply
A request without a rule closes the connection. Every request is appended to LOG as one line:
the connection's number and the request's header line.
"""
import socket
import ssl
import struct
import sys


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        part = conn.recv(n - len(data))
        if not part:
            raise EOFError
        data += part
    return data


def read_request(conn):
    line = b""
    while True:
        c = read_exact(conn, 1)
        if c == b"\n":
            if line:
                break
            continue  # a heartbeat
        line += c
    kind = read_exact(conn, 3)[0] & 0x70
    if kind == 0x20:
        _tag, length = struct.unpack(">HH", read_exact(conn, 4))
        read_exact(conn, length)
    elif kind == 0x10:
        read_exact(conn, 10)
        while True:
            head = read_exact(conn, 5)
            read_exact(conn, struct.unpack(">H", head[3:5])[0])
            if head[0] & 0x10:
                break
    return line.decode()


def reply(conn, action):
    if action.startswith("line:"):
        conn.sendall(action[5:].encode() + b"\n\xcc\x00\x00")
    elif action.startswith("cut:"):
        data = open(action[4:], "rb").read()
        conn.sendall(body_reply(data)[:16 + 5 + min(len(data), 16384) // 2])
        return False
    elif action.startswith("body:"):
        conn.sendall(body_reply(open(action[5:], "rb").read()))
    else:
        return False
    return True


def body_reply(data):
    """The reply "OK" with data as the body, in chunks of at most 16384 bytes."""
    out = b"OK\n\x99\x00\x00" + struct.pack(">HQ", 0, len(data))
    while len(data) > 16384:
        out += b"\x80\x00\x00" + struct.pack(">H", 16384) + data[:16384]
        data = data[16384:]
    out += b"\x90\x00\x00" + struct.pack(">H", len(data)) + data
    return out


def main():
    cert, key, log = sys.argv[1:4]
    rules = {}
    for rule in sys.argv[4:]:
        target, rest = rule.split(":", 1)
        word, action = rest.split("=", 1)
        rules[(target, word)] = action
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    ctx.set_alpn_protocols(["vorn/1.1"])
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(8)
    print(srv.getsockname()[1], flush=True)
    number = 0
    while True:
        raw, _ = srv.accept()
        try:
            conn = ctx.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError):
            raw.close()
            number += 1
            continue
        try:
            while True:
                line = read_request(conn)
                with open(log, "a") as f:
                    f.write("%d %s\n" % (number, line))
                word = line.split(" ")[0]
                action = rules.get((str(number), word), rules.get(("*", word), "close"))
                if not reply(conn, action):
                    break
        except (EOFError, OSError, ssl.SSLError):
            pass
        conn.close()
        number += 1


if __name__ == "__main__":
    main()
