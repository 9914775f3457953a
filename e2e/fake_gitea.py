#!@PYTHON@
# A stand-in for Gitea's executable in the end-to-end sandbox; the harness
# bakes in the version and the behaviour when it builds one (lib.sh,
# make_gitea). It answers "--version" as Gitea does and, run as "web", serves
# Gitea's version and health endpoints on [server] HTTP_ADDR:HTTP_PORT of its
# app.ini. The "broken" behaviour starts but never becomes healthy; the
# "crash" behaviour exits with status 1 at once, as a release that cannot run
# on the host would. Registered runners are listed and deleted through the
# admin API ("/api/v1/admin/runners"). With [server] PROTOCOL https it serves TLS from CERT_FILE
# and KEY_FILE, and exits with status 1 when it cannot load them, as Gitea does.
# While the marker UNHEALTHY exists, its version and health endpoints answer
# 503, as a Gitea that started but cannot serve (say, with a SECRET_KEY that
# does not open its data) would. While the marker VERSION_HANGS exists,
# "--version" takes a minute to answer, so that a scenario can catch a caller
# that leaves it running. Two gates hold a run of hovrel at a point a
# scenario chooses, so that it can start another command meanwhile: while
# GENERATE_GATE exists, the next "generate secret" takes it (renaming it to
# GENERATE_HELD, which only one run can do) and waits for GENERATE_RELEASE;
# a "web" started while HEALTH_GATE exists answers 503 on its version and
# health endpoints until HEALTH_RELEASE exists.
import configparser
import os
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
# The admin API over the registered runners: a scenario writes the one admin
# token it accepts here. Pages are small and list the newest runner first,
# so a runner registered earlier is found only by paging on.
ADMIN_TOKEN = "/run/hovrel-e2e/control/admin-token"
ADMIN_RUNNERS = "/api/v1/admin/runners"
ADMIN_PAGE_SIZE = 1
UNHEALTHY = "/run/hovrel-e2e/control/gitea-unhealthy"
# A scenario that must reach a run while it waits for Gitea to stop writes
# here how many seconds the shutdown takes instead (under the 10 s after
# which the service manager kills it).
SLOW_STOP = "/run/hovrel-e2e/control/gitea-slow-stop"
VERSION_HANGS = "/run/hovrel-e2e/control/gitea-version-hangs"
GENERATE_GATE = "/run/hovrel-e2e/control/gitea-generate-gate"
GENERATE_HELD = "/run/hovrel-e2e/control/gitea-generate-held"
GENERATE_RELEASE = "/run/hovrel-e2e/control/gitea-generate-release"
# A scenario that never releases a held generator fails instead of hanging:
# the held run gets an error after this long. (A held health check needs no
# bound of its own: hovrel gives up on it after a minute.)
GENERATE_GATE_SECONDS = 60
HEALTH_GATE = "/run/hovrel-e2e/control/gitea-health-gate"
HEALTH_RELEASE = "/run/hovrel-e2e/control/gitea-health-release"
health_held = False
runners = []  # {"id", "uuid", "name"}, oldest first; guarded by used_lock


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


def admin_token():
    try:
        with open(ADMIN_TOKEN, encoding="utf-8") as f:
            return f.read().strip()
    except OSError:
        return ""


class Handler(http.server.BaseHTTPRequestHandler):
    def admin_allowed(self):
        token = admin_token()
        if token and self.headers.get("Authorization", "") == "token " + token:
            return True
        self.answer(401, {"message": "token is required"})
        return False

    def admin_list(self):
        query = self.path.split("?", 1)[1] if "?" in self.path else ""
        page = 1
        for part in query.split("&"):
            if part.startswith("page="):
                try:
                    page = max(1, int(part[5:]))
                except ValueError:
                    pass
        with used_lock:
            newest_first = list(reversed(runners))
        chunk = newest_first[(page - 1) * ADMIN_PAGE_SIZE:page * ADMIN_PAGE_SIZE]
        self.answer(200, {"runners": chunk, "total_count": len(newest_first)})

    def do_DELETE(self):
        path = self.path.split("?", 1)[0]
        if not path.startswith(ADMIN_RUNNERS + "/"):
            self.answer(404, {"message": "not found"})
            return
        if not self.admin_allowed():
            return
        try:
            runner_id = int(path[len(ADMIN_RUNNERS) + 1:])
        except ValueError:
            self.answer(404, {"message": "not found"})
            return
        with used_lock:
            found = [r for r in runners if r["id"] == runner_id]
            for r in found:
                runners.remove(r)
        if not found:
            self.answer(404, {"message": "runner does not exist"})
            return
        self.send_response(204)
        self.end_headers()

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
        elif path in ("/api/v1/version", "/api/healthz") and os.path.exists(UNHEALTHY):
            self.answer(503, {"status": "fail", "description": "unhealthy while %s exists" % UNHEALTHY})
        elif path in ("/api/v1/version", "/api/healthz") and health_held and not os.path.exists(HEALTH_RELEASE):
            self.answer(503, {"status": "fail", "description": "held until %s exists" % HEALTH_RELEASE})
        elif path == ADMIN_RUNNERS:
            if self.admin_allowed():
                self.admin_list()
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
                runner = {"id": len(used_tokens), "uuid": str(uuid.uuid4()), "name": body.get("name", "")}
                runners.append(runner)
        if not good:
            self.answer(403, {"message": "runner registration token is invalid or used"})
            return
        self.answer(200, {"runner": dict(runner, token="runner-" + uuid.uuid4().hex)})

    def log_message(self, fmt, *args):
        sys.stderr.write("fake gitea %s: %s\n" % (VERSION, fmt % args))


def web(args):
    global health_held
    if BEHAVIOUR == "crash":
        sys.stderr.write("fake gitea %s (crash) exiting at once\n" % VERSION)
        return 1
    # Decided at start: the Gitea that runs when a scenario arms the gate
    # goes on serving; the one its command starts next is held.
    health_held = os.path.exists(HEALTH_GATE)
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
        seconds = SHUTDOWN_SECONDS
        try:
            with open(SLOW_STOP) as f:
                seconds = float(f.read())
        except (OSError, ValueError):
            pass
        time.sleep(seconds)
        sys.exit(0)

    signal.signal(signal.SIGTERM, shut_down)
    sys.stderr.write("fake gitea %s (%s) listening on %s:%d\n" % (VERSION, BEHAVIOUR, addr, port))
    sys.stderr.flush()
    server.serve_forever()
    return 0


def generate_gate_passed():
    try:
        os.rename(GENERATE_GATE, GENERATE_HELD)
    except OSError:
        return True  # not armed, or another run holds it
    deadline = time.monotonic() + GENERATE_GATE_SECONDS
    while not os.path.exists(GENERATE_RELEASE):
        if time.monotonic() > deadline:
            sys.stderr.write("fake gitea: %s did not appear within %d s\n" % (GENERATE_RELEASE, GENERATE_GATE_SECONDS))
            return False
        time.sleep(0.05)
    return True


def main(args):
    if args[:1] in (["--version"], ["-v"]) or args[:1] == ["version"]:
        if os.path.exists(VERSION_HANGS):
            time.sleep(60)
        print("Gitea version %s built with GNU Make 4.3, go1.22.5 : bindata, sqlite, sqlite_unlock_notify" % VERSION)
        return 0
    if args[:1] == ["web"]:
        return web(args[1:])
    # "generate secret TYPE", as the secrets generator (and the doctor's
    # fix) runs it: one fresh random value on standard output.
    if args[:2] == ["generate", "secret"] and len(args) == 3 and args[2] in (
        "SECRET_KEY", "INTERNAL_TOKEN", "JWT_SECRET", "LFS_JWT_SECRET"
    ):
        import secrets

        if not generate_gate_passed():
            return 1
        print(secrets.token_urlsafe(48))
        return 0
    sys.stderr.write("fake gitea: unsupported command %r\n" % (args,))
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
