#!@PYTHON@
# A stand-in for the Gitea Actions runner's executable in the end-to-end
# sandbox; the harness bakes in the version when it builds one (lib.sh,
# make_runner). It answers "--version" as the runner does; "generate-config"
# prints a fixed YAML; "register" logs its argv, working directory and ids
# to $E/logs/runner-register.log, refuses "--token-file" below 2.1.0 as old
# runners do, posts the token to the instance's registration endpoint and
# writes ".runner" with the uuid it answers, or prints the refused token back
# on standard error; "daemon" exits at once without ".runner" and otherwise
# stays up until SIGTERM. Built with the behaviour "broken", its "daemon"
# exits with status 1 at once, registered or not, as a runner that cannot
# start does.
#
# A compromised runner account: while $E/control/runner-plant-before holds a
# path, "register" puts a link to it at ".runner" just before writing the
# file; while $E/control/runner-plant-after does, it swaps the ".runner" it
# wrote for such a link.
#
# "register" runs as the runner's account, which cannot create files in the
# sandbox's log directory: every run as root (hovrel asks "--version" first)
# leaves the log there for it, writable by all. Where the executable is not
# root's alone, nothing runs it as root: the scenario leaves the log itself.
#
# While $E/logs/runner-calls.log exists, every run appends "UID EUID COMMAND"
# to it, whoever runs it: the scenario learns who ran the runner's code.
import sys

VERSION = "@VERSION@"
BEHAVIOUR = "@BEHAVIOUR@"

# The broken daemon leaves before the heavy imports: on a loaded machine they
# take long enough that the unit's restart would land in the health check's
# window and make a failing runner look active.
if BEHAVIOUR == "broken" and sys.argv[1:2] == ["daemon"]:
    sys.stderr.write("fake gitea-runner %s: broken build, exiting\n" % VERSION)
    sys.exit(1)

import json  # noqa: E402
import os  # noqa: E402
import signal  # noqa: E402
import time  # noqa: E402
import urllib.error  # noqa: E402
import urllib.request  # noqa: E402
E = "/run/hovrel-e2e"
REGISTER_LOG = os.path.join(E, "logs", "runner-register.log")
PLANT_BEFORE = os.path.join(E, "control", "runner-plant-before")
PLANT_AFTER = os.path.join(E, "control", "runner-plant-after")
CALLS_LOG = os.path.join(E, "logs", "runner-calls.log")
CONFIG = """# Example configuration file of the sandbox's gitea-runner.
log:
  level: info
runner:
  file: .runner
  capacity: 1
  timeout: 3h
container:
  network: ""
  privileged: false
"""


def version_tuple(v):
    return tuple(int(p) for p in v.split("."))


def flag(args, name):
    for i, a in enumerate(args):
        if a == name and i + 1 < len(args):
            return args[i + 1]
    return None


def leave_register_log():
    try:
        fd = os.open(REGISTER_LOG, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
    except OSError:
        return
    os.fchmod(fd, 0o666)
    os.close(fd)


def planted(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read().strip()
    except OSError:
        return ""


def plant_link(target):
    try:
        os.unlink(".runner")
    except FileNotFoundError:
        pass
    os.symlink(target, ".runner")


def register(args):
    with open(REGISTER_LOG, "a", encoding="utf-8") as log:
        log.write(json.dumps({"argv": args, "cwd": os.getcwd(), "uid": os.getuid(), "euid": os.geteuid(),
                              "gid": os.getgid(), "groups": sorted(os.getgroups())}) + "\n")
    token = flag(args, "--token")
    token_file = flag(args, "--token-file")
    if token_file is not None:
        if version_tuple(VERSION) < (2, 1, 0):
            sys.stderr.write("Error: unknown flag: --token-file\n")
            return 1
        with open(token_file, encoding="utf-8") as f:
            token = f.read().strip()
    instance = flag(args, "--instance")
    if not instance or not token:
        sys.stderr.write("Error: instance and token are required\n")
        return 1
    body = json.dumps({"token": token, "name": flag(args, "--name") or "sandbox",
                       "labels": (flag(args, "--labels") or "").split(",")}).encode()
    req = urllib.request.Request(instance.rstrip("/") + "/api/actions/runner.v1.RunnerService/Register",
                                 data=body, headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=10) as resp:
            runner = json.load(resp)["runner"]
    except urllib.error.HTTPError as e:
        sys.stderr.write("Error: failed to register runner with token %s: %s\n" % (token, e.code))
        return 1
    except (OSError, ValueError, KeyError) as e:
        sys.stderr.write("Error: failed to register runner: %s\n" % e)
        return 1
    if planted(PLANT_BEFORE):
        plant_link(planted(PLANT_BEFORE))
    try:
        with open(".runner", "w", encoding="utf-8") as f:
            json.dump({"WARNING": "This file is automatically generated by act-runner.",
                       "id": runner["id"], "uuid": runner["uuid"], "name": runner["name"],
                       "token": runner["token"], "address": instance}, f, indent=2)
    except OSError as e:
        sys.stderr.write("Error: failed to save runner config: %s\n" % e)
        return 1
    if planted(PLANT_AFTER):
        plant_link(planted(PLANT_AFTER))
    sys.stderr.write("INFO Runner registered successfully.\n")
    return 0


def log_call(args):
    try:
        with open(CALLS_LOG, "a", encoding="utf-8") as log:
            log.write("%d %d %s\n" % (os.getuid(), os.geteuid(), args[0] if args else ""))
    except OSError:
        pass


def main(args):
    if os.path.exists(CALLS_LOG):
        log_call(args)
    if os.geteuid() == 0:
        leave_register_log()
    if args[:1] in (["--version"], ["-v"]):
        print("gitea-runner version v%s" % VERSION)
        return 0
    if args[:1] == ["generate-config"]:
        sys.stdout.write(CONFIG)
        return 0
    if args[:1] == ["register"]:
        return register(args[1:])
    if args[:1] == ["daemon"]:
        if not os.path.exists(".runner"):
            sys.stderr.write("Error: registration file not found, please register the runner first\n")
            return 1
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
        sys.stderr.write("fake gitea-runner %s: daemon up\n" % VERSION)
        sys.stderr.flush()
        while True:
            time.sleep(3600)
    sys.stderr.write("fake gitea-runner: unsupported command %r\n" % (args,))
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
