#!/usr/bin/env python3
"""A stand-in for the maker's web service on loopback, over real TLS.

Makes its certificates at start with openssl: a test certificate authority
and a server certificate it signed for 127.0.0.1, and a self-signed stranger
certificate that nobody trusts. Then serves:

  trusted port    TLS with the authority's certificate
  untrusted port  the same service with the stranger certificate
  silent port     accepts TCP connections and never says a word (no TLS)
  refused port    a port that was free a moment ago: connections are refused
  proxy port      an HTTP proxy that tunnels CONNECT requests

Paths (the rest of a path after them is ignored, so a test can use a prefix
as its server base address and the caller's own path behind it):

  /r/STATUS/DELAY_MS/BODY/...  answers STATUS with BODY (base64url, "-" for
                               none) after DELAY_MS; DELAY_MS -1 never answers
  /short/STATUS/BODY/...       announces more than BODY, sends BODY and hangs up
  /sized/STATUS/SIZE/BODY/...  answers STATUS with BODY padded with blanks to
                               SIZE bytes (still JSON if BODY is)
  /redirect/STATUS/URL/...     answers STATUS with Location: URL (base64url)
  /echo/...                    200 and a JSON object describing the request
  /scripted/...                whatever the importing program set in
                               Service.scripted (status, delay_ms, body bytes)

Every request is reported as one JSON line ({"event": "request", ...}; the
proxy's tunnels as {"event": "tunnel", "target": "HOST:PORT"}) to the
listener (stdout when run as a program), after a first {"event": "ready"}
line with the ports and the authority's file. As a program it ends when its
standard input closes or after --lifetime seconds, so it dies with its test.

    python3 https_test_service.py --dir SCRATCH_DIR
"""

import argparse
import base64
import http.server
import json
import os
import socket
import ssl
import subprocess
import sys
import threading
import time


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certificates(folder):
    """Returns (authority file, server cert, server key, stranger cert, stranger key).

    Keeps those made earlier in the folder: a program that must trust the
    authority before the service starts makes them first (--certificates-only).
    """
    os.makedirs(folder, exist_ok=True)
    path = lambda name: os.path.join(folder, name)  # noqa: E731
    files = tuple(path(name) for name in ("ca.pem", "server.pem", "server.key", "stranger.pem", "stranger.key"))
    if all(os.path.exists(f) for f in files):
        return files
    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    _openssl("req", "-x509", *key, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
             "-subj", "/CN=Tavirel loopback test authority",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)
    _openssl("req", *key, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1", cwd=folder)
    with open(os.path.join(folder, "server.ext"), "w", encoding="ascii") as f:
        f.write("basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n"
                "extendedKeyUsage=serverAuth\n")
    _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
             "-out", "server.pem", "-days", "2", "-extfile", "server.ext", cwd=folder)
    _openssl("req", "-x509", *key, "-keyout", "stranger.key", "-out", "stranger.pem", "-days", "2",
             "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost", cwd=folder)
    return files


def _decode_body(text):
    if text == "-":
        return b""
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "TavirelTestService/1"

    def setup(self):
        self.request.settimeout(60)
        # The handshake here, on the request's own thread: a client that never
        # finishes it must not hold up the others.
        self.request.do_handshake()
        super().setup()

    def log_message(self, *args):
        pass

    def do_POST(self):
        self._serve()

    def do_GET(self):
        self._serve()

    def _serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        service = self.server.service
        record = {"event": "request", "port": self.server.server_address[1], "method": self.command,
                  "target": self.path, "headers": [[k, v] for k, v in self.headers.items()],
                  "body": body.decode("utf-8", "replace")}
        service.report(record)
        parts = self.path.split("/")
        if len(parts) >= 5 and parts[1] == "r":
            self._answer(int(parts[2]), int(parts[3]), _decode_body(parts[4]))
        elif len(parts) >= 4 and parts[1] == "short":
            self._answer(int(parts[2]), 0, _decode_body(parts[3]), missing=100)
        elif len(parts) >= 5 and parts[1] == "sized":
            self._answer(int(parts[2]), 0, _decode_body(parts[4]).ljust(int(parts[3]), b" "))
        elif len(parts) >= 4 and parts[1] == "redirect":
            self._answer(int(parts[2]), 0, b"", location=_decode_body(parts[3]).decode())
        elif len(parts) >= 2 and parts[1] == "echo":
            self._answer(200, 0, json.dumps(record).encode())
        elif len(parts) >= 2 and parts[1] == "scripted":
            status, delay, reply = service.scripted
            self._answer(status, delay, reply)
        else:
            self._answer(404, 0, b'{"ok": false, "message": "unknown test path"}')

    def _answer(self, status, delay_ms, body, missing=0, location=None):
        if delay_ms < 0:
            # Never answers; ends with the service or when the client gives up.
            while not self.server.service.stopped.wait(0.2):
                pass
            return
        if delay_ms:
            time.sleep(delay_ms / 1000.0)
        self.send_response(status)
        kind = "text/html" if body[:1] == b"<" else "application/json"
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body) + missing))
        if location:
            self.send_header("Location", location)
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True


class _TlsServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, service, cert, key):
        super().__init__(("127.0.0.1", 0), _Handler)
        self.service = service
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.socket = context.wrap_socket(self.socket, server_side=True, do_handshake_on_connect=False)

    def handle_error(self, request, client_address):
        pass  # refused handshakes and clients that give up


def _pump(source, sink):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
    except OSError:
        pass
    finally:
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def _tunnel(service, client):
    with client:
        head = b""
        while b"\r\n\r\n" not in head:
            data = client.recv(4096)
            if not data:
                return
            head += data
        words = head.split(b"\r\n", 1)[0].decode("latin-1").split()
        if len(words) < 2 or words[0] != "CONNECT":
            client.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            return
        service.report({"event": "tunnel", "target": words[1]})
        host, _, port = words[1].rpartition(":")
        try:
            upstream = socket.create_connection((host.strip("[]"), int(port)), timeout=10)
        except OSError:
            client.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            return
        with upstream:
            upstream.settimeout(None)
            client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            back = threading.Thread(target=_pump, args=(upstream, client), daemon=True)
            back.start()
            _pump(client, upstream)
            back.join()


class Service:
    """The service, in the calling process: start(), the ports, stop()."""

    def __init__(self, folder, listener=None):
        self.folder = folder
        self.listener = listener or (lambda record: None)
        self.scripted = (200, 0, b'{"ok": true, "ip": "198.51.100.23"}')
        self.stopped = threading.Event()
        self.requests = []
        self._lock = threading.Lock()
        self._servers = []
        self._silent = None
        self._proxy = None

    def report(self, record):
        with self._lock:
            self.requests.append(record)
        self.listener(record)

    def start(self):
        ca, cert, key, stranger_cert, stranger_key = make_certificates(self.folder)
        self.ca_file = ca
        trusted = _TlsServer(self, cert, key)
        untrusted = _TlsServer(self, stranger_cert, stranger_key)
        self._servers = [trusted, untrusted]
        for server in self._servers:
            threading.Thread(target=server.serve_forever, daemon=True).start()
        self.port = trusted.server_address[1]
        self.untrusted_port = untrusted.server_address[1]
        # Listening, never accepting: the kernel completes the TCP handshake,
        # the TLS handshake never comes.
        self._silent = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._silent.bind(("127.0.0.1", 0))
        self._silent.listen(64)
        self.silent_port = self._silent.getsockname()[1]
        self._proxy = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._proxy.bind(("127.0.0.1", 0))
        self._proxy.listen(16)
        self.proxy_port = self._proxy.getsockname()[1]
        threading.Thread(target=self._serve_proxy, daemon=True).start()
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
            probe.bind(("127.0.0.1", 0))
            self.refused_port = probe.getsockname()[1]
        return self

    def _serve_proxy(self):
        while not self.stopped.is_set():
            try:
                client, _ = self._proxy.accept()
            except OSError:
                return
            threading.Thread(target=_tunnel, args=(self, client), daemon=True).start()

    def base_url(self, port=None):
        return "https://127.0.0.1:%d" % (port or self.port)

    def stop(self):
        self.stopped.set()
        for server in self._servers:
            server.shutdown()
            server.server_close()
        for listener in (self._silent, self._proxy):
            if listener is not None:
                listener.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True, help="scratch folder for the certificates")
    parser.add_argument("--lifetime", type=float, default=600)
    parser.add_argument("--certificates-only", action="store_true", help="make the certificates and end")
    args = parser.parse_args()
    if args.certificates_only:
        make_certificates(args.dir)
        return
    out_lock = threading.Lock()

    def emit(record):
        with out_lock:
            sys.stdout.write(json.dumps(record) + "\n")
            sys.stdout.flush()

    service = Service(args.dir, emit).start()
    emit({"event": "ready", "port": service.port, "untrusted_port": service.untrusted_port,
          "silent_port": service.silent_port, "refused_port": service.refused_port, "proxy_port": service.proxy_port, "ca": service.ca_file})
    # Ends when the test closes our input or dies, or at the latest after the lifetime.
    reader = threading.Thread(target=lambda: sys.stdin.read(), daemon=True)
    reader.start()
    reader.join(args.lifetime)
    service.stop()


if __name__ == "__main__":
    main()
