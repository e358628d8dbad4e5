#!/usr/bin/env python3
"""An HTTP proxy that answers CONNECT the way a good proxy never would.

Usage: hostile_proxy.py SCENARIO
Listens on 127.0.0.1 at a free port, prints the port on its first line of
standard output, serves connections one after another, and exits when its
standard input closes (so it never outlives the test that started it).
Every request it receives is appended to the file named by $HOSTILE_LOG.
"""
import os
import select
import socket
import sys
import threading
import time

LONG = b"x" * 4000


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None
        data += chunk
    log = os.environ.get("HOSTILE_LOG")
    if log:
        with open(log, "ab") as f:
            f.write(data)
    return data


def send_slowly(conn, data, pieces):
    # The pauses only make it likely that the client reads the pieces apart;
    # it must read the same bytes however they arrive, so nothing waits on
    # them.
    step = max(1, len(data) // pieces)
    for i in range(0, len(data), step):
        conn.sendall(data[i:i + step])
        time.sleep(0.05)


def hold_until_closed(conn, seconds=10):
    """Keeps the connection open until the client closes it (at most
    `seconds`), so what was sent is read before any close from this side."""
    deadline = time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return
        ready, _, _ = select.select([conn], [], [], left)
        if ready and not conn.recv(4096):
            return


def serve(conn, scenario):
    request = read_request(conn)
    if request is None:
        return
    if scenario == "garbage":
        conn.sendall(b"SSH-2.0-notaproxy\r\n\r\n")
    elif scenario == "status201":
        conn.sendall(b"HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n")
    elif scenario == "longline":
        conn.sendall(b"HTTP/1.0 200 OK\r\nX-Filler: " + LONG + b"\r\n\r\n")
    elif scenario == "longstatus":
        conn.sendall(b"HTTP/1.0 200 " + LONG)
    elif scenario == "ntlm":
        conn.sendall(b"HTTP/1.0 407 Proxy Authentication Required\r\n"
                     b"Proxy-Authenticate: NTLM\r\n"
                     b"Proxy-Authenticate: Negotiate\r\n"
                     b"Content-Length: 0\r\n\r\n")
    elif scenario == "always407":
        # Keeps the connection and challenges every attempt.
        while request is not None:
            conn.sendall(b"HTTP/1.0 407 Proxy Authentication Required\r\n"
                         b"Proxy-Authenticate: Basic realm=\"r\"\r\n"
                         b"Proxy-Connection: Keep-Alive\r\n"
                         b"Content-Length: 0\r\n\r\n")
            request = read_request(conn)
    elif scenario == "keepalive":
        # A 407 with a body on a kept connection, bare "\n" line ends, then
        # the tunnel's first bytes in the same piece as the 200.
        conn.sendall(b"HTTP/1.1 407 Proxy Authentication Required\n"
                     b"Proxy-Authenticate: Basic realm=\"hostile\"\n"
                     b"Proxy-Connection: Keep-Alive\n"
                     b"Content-Length: 10\n\n0123456789")
        request = read_request(conn)
        if request is None or b"Proxy-Authorization: Basic " not in request:
            return
        send_slowly(conn, b"HTTP/1.0 200 Connection established\r\n\r\nhello",
                    4)
        hold_until_closed(conn)
    elif scenario == "close407":
        # Challenges, then closes: the client must come back on a new
        # connection with credentials.
        if b"Proxy-Authorization:" not in request:
            conn.sendall(b"HTTP/1.0 407 Proxy Authentication Required\r\n"
                         b"Proxy-Authenticate: Digest realm=\"hostile\", "
                         b"nonce=\"abc\", qop=\"auth\"\r\n"
                         b"Content-Length: 4\r\n\r\nbody")
        else:
            conn.sendall(b"HTTP/1.0 200 OK\r\n\r\n")
            hold_until_closed(conn)


def main():
    scenario = sys.argv[1]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print(listener.getsockname()[1], flush=True)

    def accept_loop():
        while True:
            conn, _ = listener.accept()
            try:
                serve(conn, scenario)
            except OSError:
                pass
            finally:
                conn.close()

    threading.Thread(target=accept_loop, daemon=True).start()
    # Ends with the test: its standard input is the test's pipe.
    while sys.stdin.buffer.read(1):
        pass


if __name__ == "__main__":
    main()
