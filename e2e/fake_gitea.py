#!@PYTHON@
# A stand-in for Gitea's executable in the end-to-end sandbox; the harness
# bakes in the version and the behaviour when it builds one (lib.sh,
# make_gitea). It answers "--version" as Gitea does and, run as "web", serves
# Gitea's version and health endpoints on [server] HTTP_ADDR:HTTP_PORT of its
# app.ini. The "broken" behaviour starts but never becomes healthy; the
# "crash" behaviour exits with status 1 at once, as a release that cannot run
# on the host would. With [server] PROTOCOL https it serves TLS from CERT_FILE
# and KEY_FILE, and exits with status 1 when it cannot load them, as Gitea does.
import configparser
import http.server
import json
import signal
import ssl
import sys
import threading
import time
import uuid

VERSION = "@VERSION@"
BEHAVIOUR = "@BEHAVIOUR@"
# Gitea shuts down gracefully on SIGTERM, which takes a moment; a rollback
# that stops it is under way at least that long, long enough for a scenario
# to reach it with a signal of its own.
SHUTDOWN_SECONDS = 0.5
# The runner registration tokens a scenario hands out, one a line; each is
# good once (the fake runner posts it to RUNNER_REGISTER).
RUNNER_TOKENS = "/run/hovrel-e2e/control/runner-tokens"
RUNNER_REGISTER = "/api/actions/runner.v1.RunnerService/Register"
used_tokens = set()
used_lock = threading.Lock()


def issued_tokens():
    try:
        with open(RUNNER_TOKENS, encoding="utf-8") as f:
            return {line.strip() for line in f if line.strip()}
    except OSError:
        return set()


def config_path(args):
    for i, a in enumerate(args):
        if a in ("--config", "-c") and i + 1 < len(args):
            return args[i + 1]
        if a.startswith("--config="):
            return a.split("=", 1)[1]
    return "/etc/gitea/app.ini"


def listen_address(path):
    ini = configparser.ConfigParser(interpolation=None, strict=False)
    try:
        with open(path, encoding="utf-8") as f:
            # Keys before the first section belong to Gitea's unnamed section.
            ini.read_string("[DEFAULT]\n" + f.read())
    except (OSError, configparser.Error) as e:
        # Gitea, too, falls back to its defaults for what it cannot read.
        sys.stderr.write("fake gitea: reading %s: %s\n" % (path, e))
    server = ini["server"] if ini.has_section("server") else {}
    addr = server.get("HTTP_ADDR", "0.0.0.0") or "0.0.0.0"
    port = int(server.get("HTTP_PORT", "3000") or "3000")
    tls = None
    if (server.get("PROTOCOL", "http") or "http").strip().lower() == "https":
        tls = (server.get("CERT_FILE", "https/cert.pem"), server.get("KEY_FILE", "https/key.pem"))
    return addr, port, tls


class Handler(http.server.BaseHTTPRequestHandler):
    def answer(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json;charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if BEHAVIOUR == "broken":
            self.answer(503, {"status": "fail", "description": "broken on purpose"})
        elif path == "/api/v1/version":
            self.answer(200, {"version": VERSION})
        elif path == "/api/healthz":
            self.answer(200, {"status": "pass", "description": "Gitea: Git with a cup of tea",
                              "checks": {"cache:ping": [{"status": "pass"}], "database:ping": [{"status": "pass"}]}})
        else:
            self.answer(404, {"message": "not found"})

    def do_POST(self):
        path = self.path.split("?", 1)[0]
        if path != RUNNER_REGISTER:
            self.answer(404, {"message": "not found"})
            return
        length = int(self.headers.get("Content-Length", "0") or "0")
        try:
            body = json.loads(self.rfile.read(length) or b"{}")
        except ValueError:
            self.answer(400, {"message": "bad json"})
            return
        token = body.get("token", "")
        with used_lock:
            good = token in issued_tokens() and token not in used_tokens
            if good:
                used_tokens.add(token)
        if not good:
            self.answer(403, {"message": "runner registration token is invalid or used"})
            return
        self.answer(200, {"runner": {"id": len(used_tokens), "uuid": str(uuid.uuid4()),
                                     "token": "runner-" + uuid.uuid4().hex, "name": body.get("name", "")}})

    def log_message(self, fmt, *args):
        sys.stderr.write("fake gitea %s: %s\n" % (VERSION, fmt % args))


def web(args):
    if BEHAVIOUR == "crash":
        sys.stderr.write("fake gitea %s (crash) exiting at once\n" % VERSION)
        return 1
    addr, port, tls = listen_address(config_path(args))
    context = None
    if tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        try:
            context.load_cert_chain(tls[0], tls[1])
        except (OSError, ssl.SSLError) as e:
            sys.stderr.write("fake gitea: loading the TLS certificate %s / %s: %s\n" % (tls[0], tls[1], e))
            return 1
    http.server.ThreadingHTTPServer.allow_reuse_address = True
    server = http.server.ThreadingHTTPServer((addr, port), Handler)
    if context:
        server.socket = context.wrap_socket(server.socket, server_side=True)
    def shut_down(*_):
        time.sleep(SHUTDOWN_SECONDS)
        sys.exit(0)

    signal.signal(signal.SIGTERM, shut_down)
    sys.stderr.write("fake gitea %s (%s) listening on %s:%d\n" % (VERSION, BEHAVIOUR, addr, port))
    sys.stderr.flush()
    server.serve_forever()
    return 0


def main(args):
    if args[:1] in (["--version"], ["-v"]) or args[:1] == ["version"]:
        print("Gitea version %s built with GNU Make 4.3, go1.22.5 : bindata, sqlite, sqlite_unlock_notify" % VERSION)
        return 0
    if args[:1] == ["web"]:
        return web(args[1:])
    # "generate secret NAME", as the secrets generator runs it: a fresh
    # random value each time, on one line.
    if args[:2] == ["generate", "secret"] and len(args) == 3:
        print(uuid.uuid4().hex + uuid.uuid4().hex)
        return 0
    sys.stderr.write("fake gitea: unsupported command %r\n" % (args,))
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
