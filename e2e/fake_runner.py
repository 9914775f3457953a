#!@PYTHON@
# A stand-in for the Gitea Actions runner's executable in the end-to-end
# sandbox; the harness bakes in the version when it builds one (lib.sh,
# make_runner). It answers "--version" as the runner does and, run as
# "daemon", stays up until SIGTERM.
import signal
import sys
import time

VERSION = "@VERSION@"


def main(args):
    if args[:1] in (["--version"], ["-v"]):
        print("gitea-runner version v%s" % VERSION)
        return 0
    if args[:1] == ["daemon"]:
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
        sys.stderr.write("fake gitea-runner %s: daemon up\n" % VERSION)
        sys.stderr.flush()
        while True:
            time.sleep(3600)
    sys.stderr.write("fake gitea-runner: unsupported command %r\n" % (args,))
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
