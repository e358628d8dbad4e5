#!/usr/bin/env python3
"""Plays the registration web service for the registration tests.

Listens on 127.0.0.1 at a port the system picks and prints "PORT <n>" first;
then, for every connection, "GET <path>" for an HTTP request or "TLS" when the
client opens with a TLS handshake instead.

  reg_testpeer.py reply FILE   answers every request with the bytes FILE holds
                               at that moment
  reg_testpeer.py stall        reads the request and never answers
  reg_testpeer.py big          answers with 1 MiB of 'x'

Exits by itself after 60 seconds; the tests stop it sooner.
"""
import select
import socket
import sys
import time

DEADLINE = time.monotonic() + 60


def read_request(conn):
    data = b""
    conn.settimeout(5)
    while b"\r\n\r\n" not in data and len(data) < 65536:
        if data[:1] == b"\x16":
            break
        try:
            chunk = conn.recv(4096)
        except OSError:
            break
        if not chunk:
            break
        data += chunk
    return data


def main():
    mode = sys.argv[1]
    big = b"x" * (1 << 20) if mode == "big" else b""

    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.bind(("127.0.0.1", 0))
    srv.listen(8)
    print("PORT %d" % srv.getsockname()[1], flush=True)
    while time.monotonic() < DEADLINE:
        srv.settimeout(max(0.1, DEADLINE - time.monotonic()))
        try:
            conn, _ = srv.accept()
        except socket.timeout:
            break
        with conn:
            data = read_request(conn)
            if data[:1] == b"\x16":
                print("TLS", flush=True)
                continue
            line = data.split(b"\r\n", 1)[0].decode("latin-1")
            parts = line.split(" ")
            print("GET %s" % (parts[1] if len(parts) > 1 else ""), flush=True)
            if mode == "stall":
                # Silent until the client gives up and closes (or the peer's
                # own deadline), then on to the next connection.
                conn.settimeout(None)
                while time.monotonic() < DEADLINE:
                    ready, _, _ = select.select(
                        [conn], [], [], DEADLINE - time.monotonic())
                    try:
                        if ready and not conn.recv(4096):
                            break
                    except OSError:
                        break
                continue
            body = big
            if mode == "reply":
                with open(sys.argv[2], "rb") as f:
                    body = f.read()
            head = ("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                    "Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body))
            try:
                conn.sendall(head.encode("ascii") + body)
            except OSError:
                pass


if __name__ == "__main__":
    main()
