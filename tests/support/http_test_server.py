#!/usr/bin/env python3
"""A scriptable HTTP server for the kit's tests: plain HTTP or HTTPS on a free 127.0.0.1 port,
or plain HTTP on a unix-domain socket.

usage: http_test_server.py tcp
       http_test_server.py tls <certificate file> <key file>
       http_test_server.py unix <socket path>

It prints "READY <port>" (or "READY <socket path>") once it listens, then reads commands on
standard input, one per line, and answers each on standard output. Texts travel as hex ("-" for
an empty one) so that any byte can be scripted or recorded.

  RESPONSE <status> <delay ms> <piece delay ms> <drop> <length> [<hex method> <hex path>]
                                                                   then, one per line,
  HEADER <hex name> <hex value>                                    extra response headers
  PIECE <hex>                                                      body pieces, in order
  END                                  -> OK   the answer to every later request; with a method
                                               and path, to the requests of that method whose
                                               path (before any "?") is that path
      drop:   none | before (close without answering) | mid_body (close after the first piece)
      length: auto (Content-Length of all pieces) | none (no Content-Length; the close ends it)
      a delay longer than the client waits is a stall: the connection stays silent
  ROLE hub <hex verify code> <hex secret> <hex crypt key>
  ROLE daemon <hex verify code> <token lifetime ms>
  ROLE none                            -> OK   the server plays the node's hub or local daemon
                                               (see Hub and Daemon below) for the requests no
                                               RESPONSE with a method and path answers
  REQUESTS                             -> for each request received so far, in order:
                                          REQUEST <method> <hex path>, HEADER lines, BODY <hex>;
                                          then END
  FORGET                               -> OK   the requests received so far are forgotten
  QUIT (or end of input)               -> BYE, and the server stops

Hub (HTTPS): POST /gatewell/api/v1/modules/bind with {"module_id", "verify_code"} answers 200
{"secret", "crypt_key"} for the known verify code, else 401. Requests with "Authorization:
<client id>;<module id>;<password>" whose password is the HMAC-SHA256 (hex) of the client id
under the secret: GET /gatewell/api/v1/credentials/agency answers a cloud token, POST
/gatewell/api/v1/devices/commands and GET /gatewell/api/v1/devices/statuses answer 200; a
wrong or missing line gets 401.

Daemon (unix socket; a new daemon role keeps the tokens the previous one issued): POST
/v2/modules/<id>/bind with {"verify_code"} issues a token valid for the lifetime ({"token",
"expires_at"} in ms since the epoch) for the known verify code, else 401. Requests with
"Authorization:<a token issued and not expired>": GET .../sign issues a new token; POST
.../verify {"token"} answers {"module_id", "expires_at"} for an issued token; GET
.../cloud-token, .../certs, .../trust-certs and /v2/device/sign answer their records; POST
.../encrypt, .../decrypt and .../digest answer the hex of the plaintext, its inverse, and the
SHA-256 of the data. Anything else: 404.
"""
import hashlib
import hmac
import http.server
import json
import os
import secrets
import socket
import socketserver
import ssl
import sys
import threading
import time

# Bounds every read and write on a connection, so a stuck client cannot hold a thread forever.
CONNECTION_TIMEOUT = 10.0


def unhex(text):
    return b"" if text == "-" else bytes.fromhex(text)


def hexed(data):
    if isinstance(data, str):
        data = data.encode("latin-1")
    return data.hex() if data else "-"


class Script:
    """The answer given to requests, and what the requests were. Shared by handler threads."""

    def __init__(self):
        self.lock = threading.Lock()
        self.response = {"status": 200, "delay": 0, "piece_delay": 0, "drop": "none",
                         "length": "auto", "headers": [], "pieces": []}
        self.requests = []
        self.routes = {}
        self.role = None

    def answer(self, method, path):
        with self.lock:
            route = self.routes.get((method, path.split("?", 1)[0]))
            if route is not None:
                return route, None
            return self.response, self.role

    def record(self, request):
        with self.lock:
            self.requests.append(request)


SCRIPT = Script()


def json_answer(status, record):
    body = json.dumps(record).encode()
    return {"status": status, "delay": 0, "piece_delay": 0, "drop": "none", "length": "auto",
            "headers": [], "pieces": [body]}


def now_ms():
    return int(time.time() * 1000)


class Hub:
    """The node's hub, as far as a module sees it."""

    def __init__(self, verify_code, secret, crypt_key):
        self.verify_code, self.secret, self.crypt_key = verify_code, secret, crypt_key

    def authorised(self, headers):
        parts = (headers.get("Authorization") or "").split(";")
        if len(parts) != 3:
            return False
        client_id, _, password = parts
        expected = hmac.new(self.secret, client_id.encode(), hashlib.sha256).hexdigest()
        return hmac.compare_digest(expected, password)

    def answer(self, method, path, headers, body):
        path = path.split("?", 1)[0]
        if method == "POST" and path == "/gatewell/api/v1/modules/bind":
            request = json.loads(body or b"{}")
            if request.get("verify_code", "").encode() != self.verify_code:
                return json_answer(401, {"error": "verify code refused"})
            return json_answer(200, {"secret": self.secret.decode(), "crypt_key": self.crypt_key.decode()})
        known = {("GET", "/gatewell/api/v1/credentials/agency"), ("POST", "/gatewell/api/v1/devices/commands"),
                 ("GET", "/gatewell/api/v1/devices/statuses")}
        if (method, path) not in known:
            return json_answer(404, {"error": "no such endpoint"})
        if not self.authorised(headers):
            return json_answer(401, {"error": "credentials refused"})
        if path.endswith("/agency"):
            expiry = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + 3600))
            return json_answer(200, {"access_key": "ak-" + secrets.token_hex(8),
                                     "secret_key": "sk-" + secrets.token_hex(16),
                                     "region": "local", "expires_at": expiry})
        if path.endswith("/commands"):
            return json_answer(200, {"result": "accepted"})
        return json_answer(200, {"devices": []})


class Daemon:
    """The node's local daemon, as far as a module sees it."""

    def __init__(self, verify_code, lifetime_ms):
        self.verify_code, self.lifetime_ms = verify_code, lifetime_ms
        self.lock = threading.Lock()
        self.tokens = {}  # token -> (module id, expiry in ms)

    def issue(self, module_id):
        token, expires_at = secrets.token_hex(24), now_ms() + self.lifetime_ms
        with self.lock:
            self.tokens[token] = (module_id, expires_at)
        return {"token": token, "expires_at": expires_at}

    def holder(self, token):
        with self.lock:
            entry = self.tokens.get(token)
        return entry if entry is not None and entry[1] > now_ms() else None

    def answer(self, method, path, headers, body):
        path = path.split("?", 1)[0]
        words = path.strip("/").split("/")
        request = json.loads(body) if body else {}
        if method == "POST" and len(words) == 4 and words[:2] == ["v2", "modules"] and words[3] == "bind":
            if request.get("verify_code", "").encode() != self.verify_code:
                return json_answer(401, {"error": "verify code refused"})
            return json_answer(200, self.issue(words[2]))
        caller = self.holder((headers.get("Authorization") or "").strip())
        if caller is None:
            return json_answer(401, {"error": "token refused"})
        module_id, expires_at = caller
        if (method, words) == ("GET", ["v2", "device", "sign"]):
            return json_answer(200, {"client_id": "device_" + module_id, "password": secrets.token_hex(16)})
        if len(words) != 4 or words[:2] != ["v2", "modules"]:
            return json_answer(404, {"error": "no such endpoint"})
        what = (method, words[3])
        later = now_ms() + self.lifetime_ms
        if what == ("GET", "sign"):
            return json_answer(200, self.issue(words[2]))
        if what == ("POST", "verify"):
            known = self.holder(request.get("token") or "")
            if known is None:
                return json_answer(401, {"error": "unknown token"})
            return json_answer(200, {"module_id": known[0], "expires_at": known[1]})
        if what == ("GET", "cloud-token"):
            return json_answer(200, {"access_key": "ak-local", "secret_key": secrets.token_hex(16),
                                     "auth_token": secrets.token_hex(16), "region": "local",
                                     "expires_at": str(later), "token": secrets.token_hex(8),
                                     "kelp_address": "127.0.0.1:9000", "dock_api_address": "127.0.0.1:9001"})
        if what == ("GET", "certs"):
            return json_answer(200, {"certificate": "-----BEGIN CERTIFICATE-----node", "expires_at": later,
                                     "private_key": "-----BEGIN PRIVATE KEY-----node"})
        if what == ("GET", "trust-certs"):
            return json_answer(200, {"certificate": "-----BEGIN CERTIFICATE-----trust", "expires_at": later})
        if what == ("POST", "encrypt"):
            return json_answer(200, {"ciphertext": request.get("plaintext", "").encode().hex()})
        if what == ("POST", "decrypt"):
            try:
                plain = bytes.fromhex(request.get("ciphertext", "")).decode()
            except ValueError:
                return json_answer(400, {"error": "not a cipher text"})
            return json_answer(200, {"plaintext": plain})
        if what == ("POST", "digest"):
            return json_answer(200, {"digest": hashlib.sha256(request.get("data", "").encode()).hexdigest()})
        return json_answer(404, {"error": "no such endpoint"})


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = CONNECTION_TIMEOUT

    def address_string(self):  # a unix socket peer has no address
        return "client"

    def log_message(self, *args):  # keep the tests' output clean
        pass

    def serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        SCRIPT.record((self.command, self.path, list(self.headers.items()), body))
        r, role = SCRIPT.answer(self.command, self.path)
        if role is not None:
            try:
                r = role.answer(self.command, self.path, self.headers, body)
            except (ValueError, AttributeError):
                r = json_answer(400, {"error": "bad request"})
        if r["delay"]:
            time.sleep(r["delay"] / 1000.0)
        self.close_connection = True
        if r["drop"] == "before":
            return
        payload = b"".join(r["pieces"])
        self.send_response(r["status"])
        for name, value in r["headers"]:
            self.send_header(name.decode("latin-1"), value.decode("latin-1"))
        if r["length"] == "auto":
            self.send_header("Content-Length", str(len(payload)))
        self.send_header("Connection", "close")
        self.end_headers()
        for i, piece in enumerate(r["pieces"]):
            if i > 0 and r["piece_delay"]:
                time.sleep(r["piece_delay"] / 1000.0)
            self.wfile.write(piece)
            self.wfile.flush()
            if r["drop"] == "mid_body":
                return

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = serve


class QuietAboutHangUps:
    """A client that hung up before its answer (a test's client that gave up or was torn
    down) is what the test intended, not an error of the server worth a traceback."""

    def handle_error(self, request, client_address):
        if isinstance(sys.exc_info()[1], (BrokenPipeError, ConnectionResetError)):
            return
        super().handle_error(request, client_address)


class TcpServer(QuietAboutHangUps, socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True


class TlsServer(TcpServer):
    def __init__(self, address, handler, context):
        super().__init__(address, handler)
        self.context = context

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, so a client that refuses the
        # certificate (or stalls) never blocks the accepting loop.
        request.settimeout(CONNECTION_TIMEOUT)
        try:
            conn = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            self.RequestHandlerClass(conn, client_address, self)
        except (ssl.SSLError, OSError):
            pass
        finally:
            conn.close()


class UnixServer(QuietAboutHangUps, socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True


def read_response(stdin, head):
    _, status, delay, piece_delay, drop, length = head[:6]
    response = {"status": int(status), "delay": int(delay), "piece_delay": int(piece_delay),
                "drop": drop, "length": length, "headers": [], "pieces": []}
    for line in stdin:
        words = line.split()
        if words[0] == "END":
            break
        if words[0] == "HEADER":
            response["headers"].append((unhex(words[1]), unhex(words[2])))
        elif words[0] == "PIECE":
            response["pieces"].append(unhex(words[1]))
    return response


def main():
    mode = sys.argv[1]
    if mode == "unix":
        path = sys.argv[2]
        server = UnixServer(path, Handler)
        where = path
    elif mode == "tls":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
        server = TlsServer(("127.0.0.1", 0), Handler, context)
        where = str(server.server_address[1])
    else:
        server = TcpServer(("127.0.0.1", 0), Handler)
        where = str(server.server_address[1])
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    thread.start()
    out = sys.stdout
    out.write("READY %s\n" % where)
    out.flush()
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "RESPONSE":
            response = read_response(sys.stdin, words)
            with SCRIPT.lock:
                if len(words) == 8:
                    SCRIPT.routes[(unhex(words[6]).decode(), unhex(words[7]).decode())] = response
                else:
                    SCRIPT.response = response
            out.write("OK\n")
        elif words[0] == "ROLE":
            if words[1] == "hub":
                role = Hub(unhex(words[2]), unhex(words[3]), unhex(words[4]))
            elif words[1] == "daemon":
                role = Daemon(unhex(words[2]), int(words[3]))
                with SCRIPT.lock:
                    if isinstance(SCRIPT.role, Daemon):
                        role.tokens = SCRIPT.role.tokens  # tokens issued so far stay valid
            else:
                role = None
            with SCRIPT.lock:
                SCRIPT.role = role
            out.write("OK\n")
        elif words[0] == "FORGET":
            with SCRIPT.lock:
                SCRIPT.requests = []
            out.write("OK\n")
        elif words[0] == "REQUESTS":
            with SCRIPT.lock:
                requests = list(SCRIPT.requests)
            for method, path, headers, body in requests:
                out.write("REQUEST %s %s\n" % (method, hexed(path)))
                for name, value in headers:
                    out.write("HEADER %s %s\n" % (hexed(name), hexed(value)))
                out.write("BODY %s\n" % hexed(body))
            out.write("END\n")
        elif words[0] == "QUIT":
            break
        out.flush()
    server.shutdown()
    server.server_close()
    if mode == "unix":
        try:
            os.unlink(where)
        except OSError:
            pass
    out.write("BYE\n")
    out.flush()


if __name__ == "__main__":
    main()
