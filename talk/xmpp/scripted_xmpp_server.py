#!/usr/bin/env python3
"""A scripted XMPP server for the sign-in tests.

Usage: scripted_xmpp_server.py SCRIPTS.json

Listens on 127.0.0.1 at a free port and prints the port on its own line.
SCRIPTS.json is a list of scripts; for each in turn it takes one connection,
plays the script and prints "OK" or "FAIL" and the reason on its own line.
A script is a JSON list of steps:
  ["expect", TEXT]   the client's next bytes must be exactly TEXT
  ["await", TEXT]    read (and skip) the client's bytes up to and including
                     the next TEXT
  ["send", TEXT]     send TEXT in one piece; ["send", TEXT, COUNT] sends it
                     COUNT times over
  ["close"]          close the connection (the client sees the peer go)
  ["closed"]         the client closes the connection (whatever it sends
                     first is skipped); a send just before may fail then
After the last step but "closed" the client must close the connection
without sending anything more. Every wait is bounded.
"""
import json
import socket
import sys

# Every wait only bounds a broken run: a loaded machine can keep a client
# busy for many seconds between two of its writes (parsing a large stanza,
# logging it), and a bound it can reach would close a sound connection.
TIMEOUT = 120.0
SEND_TIMEOUT = 120.0


class Failure(Exception):
    pass


def fail(message):
    raise Failure(message)


class Connection:
    def __init__(self, conn):
        self.conn = conn
        self.buffered = b""

    def receive(self, what):
        try:
            chunk = self.conn.recv(65536)
        except socket.timeout:
            fail("timed out waiting for %s after %r" % (what, self.buffered))
        except OSError as e:
            fail("%s while waiting for %s" % (e, what))
        if not chunk:
            fail("connection closed waiting for %s after %r"
                 % (what, self.buffered))
        self.buffered += chunk

    def read_exactly(self, count):
        while len(self.buffered) < count:
            self.receive("%d bytes" % count)
        data, self.buffered = self.buffered[:count], self.buffered[count:]
        return data

    def read_through(self, text):
        while text not in self.buffered:
            self.receive(repr(text))
        end = self.buffered.index(text) + len(text)
        self.buffered = self.buffered[end:]

    def wait_closed(self):
        while True:
            try:
                chunk = self.conn.recv(65536)
            except socket.timeout:
                fail("the client did not close the connection")
            except OSError:
                return
            if not chunk:
                return


def play(listener, steps):
    try:
        conn, _ = listener.accept()
    except socket.timeout:
        fail("no connection")
    conn.settimeout(TIMEOUT)
    peer = Connection(conn)
    try:
        for index, step in enumerate(steps):
            if step[0] == "expect":
                want = step[1].encode("utf-8")
                got = peer.read_exactly(len(want))
                if got != want:
                    fail("expected %r, got %r" % (want, got))
            elif step[0] == "await":
                peer.read_through(step[1].encode("utf-8"))
            elif step[0] == "send":
                count = step[2] if len(step) > 2 else 1
                data = step[1].encode("utf-8") * count
                try:
                    # A large send lasts as long as the client takes to read.
                    conn.settimeout(SEND_TIMEOUT)
                    conn.sendall(data)
                    conn.settimeout(TIMEOUT)
                except OSError as e:
                    closing = (index + 1 < len(steps)
                               and steps[index + 1][0] == "closed")
                    if not closing:
                        fail("send failed: %s" % e)
            elif step[0] == "close":
                return
            elif step[0] == "closed":
                peer.wait_closed()
                return
            else:
                fail("bad step %r" % (step,))
        if peer.buffered:
            fail("unexpected bytes %r" % peer.buffered)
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
