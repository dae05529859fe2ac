#!/usr/bin/env python3
"""A local threat-exchange service for tests and for trying the exchange without an account.

It speaks the service side of the node's exchange calls: registration and bootstrap (unsigned
requests that hand out credentials), and the signed heartbeat, config, attack-feed and
publish-ban calls. Every signed request is verified (node ID, timestamp within 300 s, fresh
nonce, body hash, HMAC signature); every answer is signed with the node's secret.

The test steers it through files in --control-dir, read on every request:
  mode            one word for every signed answer; mode.<call> overrides it for one call
                  (<call>: heartbeat, config, feed, publish). Words: ok, unsigned, badsig,
                  badhash, stale (timestamp 301 s old), error500, unsigned500, slow:<seconds>,
                  redirect:<url> (a signed 307 to that address), hold (the answer waits until
                  the file says something else, then follows that word)
  config.json     the answer to the config call (default: sharing on, kill switch off)
  feed.json       the answer body of the feed call (default: an empty feed)
It writes there:
  ready           "<port>" once listening
  requests.jsonl  one JSON line per request received: call, method, path, query, verified,
                  error, body (parsed when JSON), headers
  credentials.json the node's credentials once registered

Standard library only. Run with --help for the options.
"""

import argparse
import hashlib
import hmac
import json
import os
import secrets
import ssl
import threading
import time
from datetime import datetime, timedelta, timezone
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

SIGNED_CALLS = {
    ("POST", "/api/vg/heartbeat"): "heartbeat",
    ("GET", "/api/vg/config"): "config",
    ("GET", "/api/vg/attack-feed"): "feed",
    ("POST", "/api/vg/publish-ban"): "publish",
}
MAX_SKEW = 300


def rfc3339(t):
    return t.astimezone(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def parse_rfc3339(text):
    return datetime.strptime(text, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=timezone.utc)


class Service:
    def __init__(self, args):
        self.args = args
        self.control = args.control_dir
        self.lock = threading.Lock()
        self.nonces = {}
        self.nodes = {}  # node ID -> secret
        if args.node_id and args.secret:
            self.nodes[args.node_id] = args.secret
        self.base_url = ""

    def read_control(self, name, default=None):
        try:
            with open(os.path.join(self.control, name), encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return default

    def mode_for(self, call):
        text = self.read_control("mode." + call) or self.read_control("mode") or "ok"
        return text.strip() or "ok"

    def record(self, entry):
        line = json.dumps(entry, sort_keys=True) + "\n"
        with self.lock:
            with open(os.path.join(self.control, "requests.jsonl"), "a", encoding="utf-8") as f:
                f.write(line)

    def issue_credentials(self):
        node_id = "vgx_" + secrets.token_hex(8)
        secret = secrets.token_hex(32)
        with self.lock:
            self.nodes[node_id] = secret
        creds = {"node_id": node_id, "tenant_id": self.args.tenant_id, "secret": secret,
                 "api_base_url": self.base_url}
        path = os.path.join(self.control, "credentials.json")
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            json.dump(creds, f)
        return creds

    def verify_request(self, method, path, headers, body):
        """Returns (node secret or None, error word or None)."""
        node_id = headers.get("X-VG-Node-Id", "")
        ts = headers.get("X-VG-Timestamp", "")
        nonce = headers.get("X-VG-Nonce", "")
        body_hash = headers.get("X-VG-Body-SHA256", "")
        sig = headers.get("X-VG-Signature", "")
        with self.lock:
            secret = self.nodes.get(node_id)
        if not (node_id and ts and nonce and body_hash and sig):
            return secret, "missing_signature_headers"
        if secret is None:
            return None, "unknown_node"
        try:
            when = parse_rfc3339(ts)
        except ValueError:
            return secret, "invalid_timestamp"
        if abs((datetime.now(timezone.utc) - when).total_seconds()) > MAX_SKEW:
            return secret, "stale_request"
        if hashlib.sha256(body).hexdigest() != body_hash:
            return secret, "body_hash_mismatch"
        signed = b"\n".join([method.encode(), path.encode(), ts.encode(), nonce.encode(), body])
        want = hmac.new(secret.encode(), signed, hashlib.sha256).hexdigest()
        if not hmac.compare_digest(want, sig):
            return secret, "invalid_signature"
        with self.lock:
            now = time.time()
            for n, t in list(self.nonces.items()):
                if now - t > 2 * MAX_SKEW:
                    del self.nonces[n]
            if (node_id, nonce) in self.nonces:
                return secret, "replayed_nonce"
            self.nonces[(node_id, nonce)] = now
        return secret, None


def make_handler(svc):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *args):  # quiet unless asked
            if svc.args.verbose:
                super().log_message(fmt, *args)

        def do_GET(self):
            self.handle_call("GET")

        def do_POST(self):
            self.handle_call("POST")

        def read_body(self):
            n = int(self.headers.get("Content-Length") or 0)
            return self.rfile.read(n) if n > 0 else b""

        def send(self, status, body, secret=None, mode="ok", location=None):
            data = body if isinstance(body, bytes) else json.dumps(body).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            if location:
                self.send_header("Location", location)
            if secret is not None and mode != "unsigned":
                when = datetime.now(timezone.utc)
                if mode == "stale":
                    when -= timedelta(seconds=301)
                ts = rfc3339(when)
                body_hash = hashlib.sha256(data).hexdigest()
                if mode == "badhash":
                    body_hash = hashlib.sha256(data + b" ").hexdigest()
                signed = "\n".join(["response", str(status), ts, body_hash]).encode()
                sig = hmac.new(secret.encode(), signed, hashlib.sha256).hexdigest()
                if mode == "badsig":
                    sig = hmac.new(b"not-the-secret", signed, hashlib.sha256).hexdigest()
                self.send_header("X-VG-Response-Timestamp", ts)
                self.send_header("X-VG-Response-Body-SHA256", body_hash)
                self.send_header("X-VG-Response-Signature", sig)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            try:
                self.wfile.write(data)
            except (BrokenPipeError, ConnectionResetError):
                pass

        def handle_call(self, method):
            url = urlsplit(self.path)
            body = self.read_body()
            try:
                parsed = json.loads(body) if body else None
            except ValueError:
                parsed = None
            entry = {"method": method, "path": self.path, "query": parse_qs(url.query),
                     "headers": {k: v for k, v in self.headers.items()}, "body": parsed}

            if method == "POST" and url.path in ("/api/nodes/register", "/api/vg/bootstrap"):
                entry["call"] = "register" if url.path.endswith("register") else "bootstrap"
                return self.handle_enrol(entry, parsed)

            call = SIGNED_CALLS.get((method, url.path))
            if call is None:
                entry.update(call="unknown", verified=False, error="not_found")
                svc.record(entry)
                return self.send(404, {"error": "not found"})
            entry["call"] = call
            secret, err = svc.verify_request(method, self.path, self.headers, body)
            entry["verified"] = err is None
            entry["error"] = err
            svc.record(entry)
            if err is not None:
                return self.send(401, {"error": err}, secret)

            mode = svc.mode_for(call)
            while mode == "hold":
                time.sleep(0.02)
                mode = svc.mode_for(call)
            if mode.startswith("slow:"):
                time.sleep(float(mode.split(":", 1)[1]))
                mode = "ok"
            if mode == "error500":
                return self.send(500, {"error": "internal error"}, secret)
            if mode == "unsigned500":
                return self.send(500, {"error": "internal error"}, secret, "unsigned")
            if mode.startswith("redirect:"):
                return self.send(307, {}, secret, "ok", location=mode.split(":", 1)[1])
            self.send(200, self.answer(call, url), secret, mode)

        def answer(self, call, url):
            if call == "heartbeat":
                return {"ok": True}
            if call == "config":
                text = svc.read_control("config.json")
                if text:
                    return json.loads(text)
                return {"tenantId": svc.args.tenant_id, "sharingEnabled": True,
                        "exchangeKillSwitch": False, "syncWindowSeconds": 300}
            if call == "feed":
                text = svc.read_control("feed.json")
                if text:
                    return json.loads(text)
                after = parse_qs(url.query).get("after", [""])[0]
                return {"cursor": after, "syncWindowSeconds": 300, "localNodeAttacks": [],
                        "connectedMeshAttacks": [], "mergedFeed": []}
            return {"accepted": True}

        def handle_enrol(self, entry, parsed):
            want = svc.args.enroll_token if entry["call"] == "register" else svc.args.bootstrap_token
            key = "enrollToken" if entry["call"] == "register" else "bootstrapToken"
            given = (parsed or {}).get(key, "") if isinstance(parsed, dict) else ""
            ok = bool(want) and isinstance(given, str) and hmac.compare_digest(given.encode(), want.encode())
            entry["verified"] = ok
            entry["error"] = None if ok else "invalid_token"
            svc.record(entry)
            if not ok:
                return self.send(403, {"error": "invalid enrollment token"})
            self.send(200, svc.issue_credentials())

    return Handler


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0, help="0 picks a free port (written to <control-dir>/ready)")
    ap.add_argument("--control-dir", required=True)
    ap.add_argument("--cert", help="PEM certificate: serve HTTPS (with --key)")
    ap.add_argument("--key", help="PEM private key for --cert")
    ap.add_argument("--enroll-token", default="", help="token accepted by registration")
    ap.add_argument("--bootstrap-token", default="", help="token accepted by machine provisioning")
    ap.add_argument("--node-id", default="", help="a node known from the start (with --secret)")
    ap.add_argument("--secret", default="", help="its shared secret")
    ap.add_argument("--tenant-id", default="tenant-local")
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args()

    os.makedirs(args.control_dir, exist_ok=True)
    svc = Service(args)
    server = ThreadingHTTPServer((args.host, args.port), make_handler(svc))
    server.daemon_threads = True
    scheme = "http"
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
        scheme = "https"
    port = server.server_address[1]
    host = args.host if ":" not in args.host else "[" + args.host + "]"
    svc.base_url = f"{scheme}://{host}:{port}"
    ready = os.path.join(args.control_dir, "ready")
    with open(ready + ".tmp", "w", encoding="utf-8") as f:
        f.write(str(port))
    os.rename(ready + ".tmp", ready)
    print(f"exchange service listening on {svc.base_url}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
