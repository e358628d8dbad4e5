#!/usr/bin/env python3
"""The local service's account registration endpoint.

GET <prefix>/api/reg?v=V&t=mac&timestamp=T&data=D, where D is the product's
encoding of {"name":...,"mac":...,"timestamp":...}, decoded with the client
library's own decoder (regdecode). A good request creates a new numbered
account on the local XMPP server and answers {"ret":"0","uid":...,"pwd":...};
a bad one answers {"ret":"1","msg":...}. The prefixes /fail, /html and
/empty answer a refusal, an HTML error page and an empty body, for tests.

  regserver.py --decoder PATH --service-env FILE [--port N] [--host ADDRESS]

Prints "RK_SERVICE_REG_PORT=<port>" once listening; on 127.0.0.1 unless
--host names the address of a network test host.
"""
import argparse
import json
import os
import random
import string
import subprocess
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
lock = threading.Lock()
next_uid = [random.randint(100000000, 199999999)]


def service_env(path):
    env = dict(os.environ)
    with open(path) as f:
        for line in f:
            key, _, value = line.strip().partition("=")
            if key:
                env[key] = value
    env["RK_SERVICE_MODULES"] = os.path.join(ROOT, "service/prosody/modules")
    return env


class Handler(BaseHTTPRequestHandler):
    def log_message(self, fmt, *args):
        sys.stderr.write("regserver: " + (fmt % args) + "\n")

    def answer(self, status, body, kind="application/json"):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def refuse(self, why):
        self.answer(200, json.dumps({"ret": "1", "msg": why}))

    def do_GET(self):
        url = urlsplit(self.path)
        if url.path == "/fail/api/reg":
            return self.refuse("refused")
        if url.path == "/html/api/reg":
            return self.answer(500, "<html><body><h1>500 Internal Server Error</h1></body></html>",
                               "text/html")
        if url.path == "/empty/api/reg":
            return self.answer(200, "", "text/plain")
        if url.path != "/api/reg":
            return self.answer(404, "<html><body>not found</body></html>", "text/html")
        query = {k: v[0] for k, v in parse_qs(url.query).items()}
        for key in ("v", "t", "timestamp", "data"):
            if key not in query:
                return self.refuse("missing " + key)
        decoded = subprocess.run([self.server.decoder, query["data"]], capture_output=True)
        if decoded.returncode != 0:
            return self.refuse("data does not decode")
        try:
            request = json.loads(decoded.stdout.decode())
        except ValueError:
            return self.refuse("data is not JSON")
        if (not isinstance(request, dict) or list(request.keys()) != ["name", "mac", "timestamp"]
                or request["timestamp"] != query["timestamp"]
                or len(request["mac"]) != 32 or not request["mac"].isdigit()):
            return self.refuse("data does not match")
        with lock:
            uid = str(next_uid[0])
            next_uid[0] += 1
        pwd = "".join(random.choice(string.ascii_letters + string.digits) for _ in range(12))
        made = subprocess.run(
            ["prosodyctl", "--config", os.path.join(ROOT, "service/prosody/prosody.cfg.lua"),
             "register", uid, self.server.env["RK_SERVICE_DOMAIN"], pwd],
            env=self.server.env, capture_output=True)
        if made.returncode != 0:
            sys.stderr.write("regserver: prosodyctl failed: %s\n" % made.stderr.decode())
            return self.refuse("account not created")
        self.server.registered.append(request["name"])
        self.answer(200, json.dumps({"ret": "0", "uid": uid, "pwd": pwd}))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--decoder", required=True)
    parser.add_argument("--service-env", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--host", default="127.0.0.1")
    args = parser.parse_args()
    server = ThreadingHTTPServer((args.host, args.port), Handler)
    server.decoder = args.decoder
    server.env = service_env(args.service_env)
    server.registered = []
    print("RK_SERVICE_REG_PORT=%d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
