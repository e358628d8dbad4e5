#!/usr/bin/env python3
"""A stand-in for the far side's local file server, for the file-manager
tests: GET /file/get?auth=&path= answers the file under ROOT, PUT
/file/put?auth=&path= stores the body there (creating missing folders).
auth must be the MD5 of CLIENT_ID followed by the path, else 401. A path
whose last name is "missing" answers 404, "refused" 501, "silent" never
answers. Prints "port N" once it listens on 127.0.0.1."""
import hashlib
import os
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROOT = sys.argv[1]
CLIENT_ID = sys.argv[2]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def target(self):
        url = urllib.parse.urlsplit(self.path)
        # As the far side reads it: a backslash is a separator, an escaped
        # one (%5C) part of a name.
        query = urllib.parse.parse_qs(url.query.replace("\\", "/"), keep_blank_values=True)
        path = query.get("path", [""])[0]
        auth = query.get("auth", [""])[0]
        want = hashlib.md5((CLIENT_ID + path).encode()).hexdigest()
        name = path.rstrip("/").split("/")[-1]
        local = os.path.join(ROOT, path.lstrip("/"))
        return url.path, path, auth == want, name, local

    def answer(self, code, body=b""):
        self.send_response(code)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def special(self, name):
        if name == "missing":
            self.answer(404, b"<html>not found</html>")
            return True
        if name == "refused":
            self.answer(501, b"<html>not implemented</html>")
            return True
        if name == "silent":
            time.sleep(3600)
            return True
        return False

    def do_GET(self):
        route, path, ok, name, local = self.target()
        print("GET " + path, flush=True)
        if route != "/file/get" or not ok:
            return self.answer(401)
        if self.special(name):
            return
        # Streamed: a file of any size costs the stand-in no memory.
        try:
            f = open(local, "rb")
        except OSError:
            return self.answer(404)
        with f:
            size = os.fstat(f.fileno()).st_size
            self.send_response(200)
            self.send_header("Content-Length", str(size))
            self.end_headers()
            self.wfile.flush()
            sent = 0
            while sent < size:
                n = os.sendfile(self.connection.fileno(), f.fileno(), sent, size - sent)
                if n <= 0:
                    break
                sent += n

    def do_PUT(self):
        route, path, ok, name, local = self.target()
        length = int(self.headers.get("Content-Length", "0"))
        if route != "/file/put" or not ok or name in ("missing", "refused", "silent"):
            body = self.rfile.read(length)
            print("PUT %s %d" % (path, len(body)), flush=True)
            if route != "/file/put" or not ok:
                return self.answer(401)
            self.special(name)
            return
        # Streamed to the file: a body of any size costs no memory.
        os.makedirs(os.path.dirname(local), exist_ok=True)
        got = 0
        with open(local, "wb") as f:
            while got < length:
                chunk = self.rfile.read(min(1 << 20, length - got))
                if not chunk:
                    break
                f.write(chunk)
                got += len(chunk)
        print("PUT %s %d" % (path, got), flush=True)
        self.answer(200, b"{\"ret\":0,\"msg\":\"Ok\"}")


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print("port %d" % server.server_address[1], flush=True)
server.serve_forever()
