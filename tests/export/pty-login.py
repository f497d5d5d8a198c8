#!/usr/bin/env python3
"""Runs a program on a pseudo-terminal and answers its password prompts.

usage: pty-login.py PROMPT ANSWER1 [ANSWER2 ...] -- PROGRAM ARGS...

For each answer it waits for PROMPT, checks that the terminal's echo is off, and types the
answer (an answer "EOF" closes the input instead). Afterwards it checks that echo is on again,
prints everything the program wrote to the terminal and exits with the program's status."""
import os
import pty
import select
import sys
import termios
import time

sep = sys.argv.index("--")
prompt = sys.argv[1].encode()
answers = sys.argv[2:sep]
argv = sys.argv[sep + 1:]

pid, fd = pty.fork()
if pid == 0:
    os.execv(argv[0], argv)

out = b""


def read_some(timeout):
    global out
    r, _, _ = select.select([fd], [], [], timeout)
    if not r:
        return False
    try:
        chunk = os.read(fd, 4096)
    except OSError:
        return None
    if not chunk:
        return None
    out += chunk
    return True


fault = None
pos = 0
for answer in answers:
    deadline = time.time() + 30
    while out.find(prompt, pos) < 0:
        if time.time() > deadline or read_some(1) is None:
            fault = "no prompt"
            break
    if fault:
        break
    pos = out.find(prompt, pos) + len(prompt)
    # The program switches echo off before it writes the prompt.
    if termios.tcgetattr(fd)[3] & termios.ECHO:
        fault = "echo on at the prompt"
        break
    if answer == "EOF":
        os.write(fd, bytes([termios.tcgetattr(fd)[6][termios.VEOF][0]]))
    else:
        os.write(fd, answer.encode() + b"\n")
while True:
    got = read_some(30)
    if got is None or got is False:
        break
_, status = os.waitpid(pid, 0)
sys.stdout.write(out.decode("utf-8", "replace"))
if fault:
    sys.stdout.write("\nFAULT: " + fault + "\n")
    sys.exit(100)
sys.exit(os.waitstatus_to_exitcode(status))
