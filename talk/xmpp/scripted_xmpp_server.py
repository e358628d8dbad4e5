#!/usr/bin/env python3
"""A scripted XMPP server for the sign-in tests.

Usage: scripted_xmpp_server.py SCRIPTS.json

Listens on 127.0.0.1 at a free port and prints the port on its own line.
SCRIPTS.json is a list of scripts; for each in turn it takes one connection,
plays the script and prints "OK" or "FAIL" and the reason on its own line.
A script is a JSON list of steps:
  ["expect", TEXT]   the client's next bytes must be exactly TEXT
  ["send", TEXT]     send TEXT in one piece
  ["close"]          close the connection (the client sees the peer go)
After the last step the client must close the connection without sending
anything more. Every wait is bounded.
"""
import json
import socket
import sys

TIMEOUT = 10.0


class Failure(Exception):
    pass


def fail(message):
    raise Failure(message)


def read_exactly(conn, count):
    data = b""
    while len(data) < count:
        try:
            chunk = conn.recv(count - len(data))
        except socket.timeout:
            fail("timed out after %r" % data)
        if not chunk:
            fail("connection closed after %r" % data)
        data += chunk
    return data


def play(listener, steps):
    try:
        conn, _ = listener.accept()
    except socket.timeout:
        fail("no connection")
    conn.settimeout(TIMEOUT)
    try:
        for step in steps:
            if step[0] == "expect":
                want = step[1].encode("utf-8")
                got = read_exactly(conn, len(want))
                if got != want:
                    fail("expected %r, got %r" % (want, got))
            elif step[0] == "send":
                conn.sendall(step[1].encode("utf-8"))
            elif step[0] == "close":
                return
            else:
                fail("bad step %r" % (step,))
        try:
            extra = conn.recv(4096)
        except socket.timeout:
            fail("the client did not close the connection")
        if extra:
            fail("unexpected bytes %r" % extra)
    finally:
        conn.close()


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        scripts = json.load(f)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(TIMEOUT)
    print(listener.getsockname()[1], flush=True)
    for steps in scripts:
        try:
            play(listener, steps)
            print("OK", flush=True)
        except Failure as e:
            print("FAIL " + str(e).replace("\n", " "), flush=True)


if __name__ == "__main__":
    main()
