#!/usr/bin/env python3
"""Self-test of syscall_audit.py: hand-written strace lines, one case each,
with the findings the audit must give; then the command line; then, as
root with strace installed, a real trace of a small program that makes each
kind of call in a directory given to another account.

  python3 e2e/syscall_audit_test.py
"""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
# The source tree stays as it is: no __pycache__ beside the script.
sys.dont_write_bytecode = True
sys.path.insert(0, HERE)
import syscall_audit  # noqa: E402


def under_ci():
    """Whether this run is CI's: any non-empty CI counts ("true", "1"), so
    that a test that cannot run fails there instead of skipping."""
    return bool(os.environ.get("CI"))


GIT, RUNNER = 999, 998
ACCOUNTS = {GIT: "git", RUNNER: "gitea-runner"}
BEFORE = {"/etc/gitea": GIT, "/var/lib/gitea": GIT, "/var/lib/gitea/custom": GIT,
          "/var/lib/gitea/data": GIT, "/var/lib/gitea-runner": RUNNER, "/srv/a": GIT}
DB = "/var/lib/gitea/data/gitea.db"

# name, strace lines (thread id first, as strace -f -o writes them), the
# findings wanted as (kind, text the call's line holds), and the
# directories owned after the run when the case needs them.
CASES = [
    ("walk by an absolute path", """
        100 openat(AT_FDCWD</root>, "/var/lib/gitea/custom/x", O_RDONLY|O_NOFOLLOW|O_NONBLOCK|O_CLOEXEC) = 3</var/lib/gitea/custom/x>
     """, [("walk", '"/var/lib/gitea/custom/x"')]),
    ("walk below a held directory", """
        100 openat(4</var/lib/gitea>, "custom/x", O_RDONLY|O_NOFOLLOW|O_NONBLOCK) = -1 ENOENT (No such file or directory)
     """, [("walk", '"custom/x"')]),
    ("walk from the working directory", """
        100 openat(AT_FDCWD</var/lib/gitea-runner>, "cache/.runner", O_RDONLY|O_NOFOLLOW|O_NONBLOCK) = 3</var/lib/gitea-runner/cache/.runner>
     """, [("walk", '"cache/.runner"')]),
    ("component by component is fine", """
        100 openat(AT_FDCWD</root>, "/var/lib/gitea", O_RDONLY|O_NOFOLLOW|O_DIRECTORY|O_CLOEXEC) = 4</var/lib/gitea>
        100 openat(4</var/lib/gitea>, "custom", O_RDONLY|O_NOFOLLOW|O_DIRECTORY|O_CLOEXEC) = 5</var/lib/gitea/custom>
        100 openat(5</var/lib/gitea/custom>, "x", O_RDONLY|O_NOFOLLOW|O_NONBLOCK|O_CLOEXEC) = 6</var/lib/gitea/custom/x>
        100 newfstatat(5</var/lib/gitea/custom>, "x", {st_mode=S_IFREG|0644, st_size=3, ...}, AT_SYMLINK_NOFOLLOW) = 0
        100 mkdirat(5</var/lib/gitea/custom>, "y", 0750) = 0
        100 unlinkat(5</var/lib/gitea/custom>, "x", 0) = 0
        100 renameat(5</var/lib/gitea/custom>, ".x.tmp", 5</var/lib/gitea/custom>, "x") = 0
        100 fchown(6</var/lib/gitea/custom/x>, 999, 999) = 0
        100 fchmod(6</var/lib/gitea/custom/x>, 0640) = 0
        100 fchownat(6</var/lib/gitea/custom/x>, "", 999, 999, AT_EMPTY_PATH) = 0
     """, []),
    ("a directory only root can write is no concern", """
        100 openat(AT_FDCWD</root>, "/etc/ssl/certs/ca-certificates.crt", O_RDONLY|O_CLOEXEC) = 3</etc/ssl/certs/ca-certificates.crt>
        100 chown("/etc/systemd/system/gitea.service", 0, 0) = 0
        100 openat(AT_FDCWD</root>, "/var/lib/gitea", O_RDONLY|O_CLOEXEC) = 3</var/lib/gitea>
        100 chown("/var/lib/gitea", 999, 999) = 0
     """, []),
    ("chown, chmod and fchownat follow a link", """
        100 chown("/etc/gitea/app.ini", 999, 999) = 0
        100 chmod("/etc/gitea/app.ini", 0640) = 0
        100 fchownat(4</etc/gitea>, "secrets.ini", 999, 999, 0) = 0
        100 fchmodat(4</etc/gitea>, "secrets.ini", 0640) = 0
        100 utimensat(4</etc/gitea>, "secrets.ini", NULL, 0) = 0
        100 truncate("/etc/gitea/app.ini", 0) = 0
     """, [("follow", 'chown("/etc/gitea/app.ini"'), ("follow", 'chmod("/etc/gitea/app.ini"'),
           ("follow", 'fchownat(4</etc/gitea>, "secrets.ini", 999, 999, 0)'),
           ("follow", 'fchmodat(4</etc/gitea>'), ("follow", 'utimensat(4</etc/gitea>'),
           ("follow", 'truncate(')]),
    ("the no-follow forms are fine", """
        100 fchownat(4</etc/gitea>, "secrets.ini", 999, 999, AT_SYMLINK_NOFOLLOW) = 0
        100 lchown("/etc/gitea/app.ini", 999, 999) = 0
        100 utimensat(4</etc/gitea>, "secrets.ini", NULL, AT_SYMLINK_NOFOLLOW) = 0
        100 utimensat(5</etc/gitea/app.ini>, NULL, NULL, 0) = 0
     """, []),
    ("an open for writing without O_NOFOLLOW follows", """
        100 openat(4</etc/gitea>, "app.ini", O_WRONLY|O_CREAT|O_TRUNC|O_NONBLOCK|O_CLOEXEC, 0640) = 5</etc/gitea/app.ini>
        100 creat("/etc/gitea/app.ini.bak", 0600) = 5</etc/gitea/app.ini.bak>
     """, [("follow", '"app.ini", O_WRONLY|O_CREAT|O_TRUNC|O_NONBLOCK'),
           ("follow", 'creat('), ("block", 'creat(')]),
    ("a new file made O_CREAT|O_EXCL is fine", """
        100 openat(4</etc/gitea>, ".app.ini.1234", O_WRONLY|O_CREAT|O_EXCL|O_CLOEXEC, 0600) = 5</etc/gitea/.app.ini.1234>
        100 openat(4</etc/gitea>, ".app.ini.1235", O_RDWR|O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC, 0600) = 5</etc/gitea/.app.ini.1235>
     """, []),
    ("a read through the name follows a link and blocks on a FIFO", """
        100 openat(AT_FDCWD</run/hovrel-e2e>, "/etc/gitea/app.ini", O_RDONLY|O_CLOEXEC) = 7</etc/gitea/app.ini>
     """, [("follow", '"/etc/gitea/app.ini", O_RDONLY|O_CLOEXEC'), ("block", '"/etc/gitea/app.ini", O_RDONLY|O_CLOEXEC')]),
    ("O_NOFOLLOW alone still blocks on a FIFO", """
        100 openat(4</etc/gitea>, "app.ini", O_RDONLY|O_NOFOLLOW|O_CLOEXEC) = 5</etc/gitea/app.ini>
     """, [("block", '"app.ini", O_RDONLY|O_NOFOLLOW|O_CLOEXEC')]),
    ("O_PATH and O_DIRECTORY do not block", """
        100 openat(4</etc/gitea>, "conf", O_RDONLY|O_NOFOLLOW|O_DIRECTORY|O_CLOEXEC) = 5</etc/gitea/conf>
        100 openat(4</etc/gitea>, "app.ini", O_RDONLY|O_NOFOLLOW|O_PATH|O_CLOEXEC) = 5</etc/gitea/app.ini>
     """, []),
    ("a directory opened through a link is followed", """
        100 openat(4</var/lib/gitea>, "custom", O_RDONLY|O_DIRECTORY|O_CLOEXEC) = 5</etc/cron.d>
     """, [("follow", '"custom", O_RDONLY|O_DIRECTORY')]),
    ("openat2 without symbolic links", """
        100 openat2(4</var/lib/gitea>, "custom/x", {flags=O_RDONLY|O_NONBLOCK|O_CLOEXEC, resolve=RESOLVE_NO_SYMLINKS}, 24) = 5</var/lib/gitea/custom/x>
        100 openat2(4</var/lib/gitea>, "custom/x", {flags=O_RDONLY|O_CLOEXEC, resolve=RESOLVE_NO_SYMLINKS}, 24) = 5</var/lib/gitea/custom/x>
     """, [("block", '{flags=O_RDONLY|O_CLOEXEC, resolve')]),
    ("a thread or process that left root is not audited", """
        100 clone(child_stack=NULL, flags=CLONE_CHILD_CLEARTID|CLONE_CHILD_SETTID|SIGCHLD, child_tidptr=0x7f0) = 101
        101 setresuid(998, 998, 998) = 0
        101 openat(AT_FDCWD</var/lib/gitea-runner>, ".runner", O_WRONLY|O_CREAT|O_TRUNC, 0644) = 3</var/lib/gitea-runner/.runner>
        101 clone(child_stack=NULL, flags=CLONE_CHILD_CLEARTID|CLONE_CHILD_SETTID|SIGCHLD, child_tidptr=0x7f0) = 103
        103 chown("/var/lib/gitea-runner/.runner", 998, 998) = 0
        100 setfsuid(999) = 0
        100 chown("/etc/gitea/app.ini", 999, 999) = 0
        100 setfsuid(0) = 999
        100 openat(AT_FDCWD</var/lib/gitea-runner>, ".runner", O_RDONLY) = 3</var/lib/gitea-runner/.runner>
     """, [("follow", '".runner", O_RDONLY)'), ("block", '".runner", O_RDONLY)')]),
    ("a child keeps root until it changes, even logged before its clone returns", """
        100 clone3({flags=CLONE_VM|CLONE_VFORK, exit_signal=SIGCHLD, stack=0x7f0, stack_size=0x9000}, 88 <unfinished ...>
        102 openat(AT_FDCWD</var/lib/gitea-runner>, "config.yaml", O_RDONLY|O_CLOEXEC) = 3</var/lib/gitea-runner/config.yaml>
        102 setresuid(-1, 998, -1) = 0
        102 execve("/usr/local/bin/gitea-runner", ["gitea-runner", "register"], 0x7ff /* 3 vars */) = 0
        102 openat(AT_FDCWD</var/lib/gitea-runner>, ".runner", O_WRONLY|O_CREAT|O_TRUNC, 0600) = 3</var/lib/gitea-runner/.runner>
        100 <... clone3 resumed>) = 102
        100 clone(child_stack=0x7f1, flags=CLONE_VM|CLONE_FS|CLONE_FILES|CLONE_SIGHAND|CLONE_THREAD|CLONE_SYSVSEM|CLONE_SETTLS|CLONE_PARENT_SETTID|CLONE_CHILD_CLEARTID, parent_tid=[104], tls=0x7f2, child_tidptr=0x7f3) = 104
        104 openat(AT_FDCWD</var/lib/gitea-runner>, "config.yaml", O_RDONLY|O_CLOEXEC) = 3</var/lib/gitea-runner/config.yaml>
     """, [("follow", '102 openat(AT_FDCWD</var/lib/gitea-runner>, "config.yaml"'),
           ("block", '102 openat(AT_FDCWD</var/lib/gitea-runner>, "config.yaml"'),
           ("follow", '104 openat(AT_FDCWD</var/lib/gitea-runner>, "config.yaml"'),
           ("block", '104 openat(AT_FDCWD</var/lib/gitea-runner>, "config.yaml"')]),
    ("a directory root makes is git's from the chown on", """
        100 mkdirat(4</var/lib>, "new", 0750) = 0
        100 openat(AT_FDCWD</root>, "/var/lib/new/x/y", O_RDONLY|O_NOFOLLOW|O_NONBLOCK) = -1 ENOENT (No such file or directory)
        100 chown("/var/lib/new/x", 0, 0) = 0
        100 fchownat(4</var/lib>, "new", 999, 999, AT_SYMLINK_NOFOLLOW) = 0
        100 openat(AT_FDCWD</root>, "/var/lib/new/x/y", O_RDONLY|O_NOFOLLOW|O_NONBLOCK) = -1 ENOENT (No such file or directory)
     """, [("walk", '"/var/lib/new/x/y"')], {"/var/lib/new": GIT}),
    ("a directory git made during the run is git's", """
        100 openat(AT_FDCWD</root>, "/var/lib/gitea/tmp/x/y", O_RDONLY|O_NOFOLLOW|O_NONBLOCK) = 3</var/lib/gitea/tmp/x/y>
     """, [("walk", '"/var/lib/gitea/tmp/x/y"')], {"/var/lib/gitea/tmp/x": GIT}),
    ("a directory given back to root is root's", """
        100 fchownat(4</var/lib>, "gitea", 0, 0, AT_SYMLINK_NOFOLLOW) = 0
        100 openat(AT_FDCWD</root>, "/var/lib/gitea/data2/a", O_RDONLY|O_NOFOLLOW|O_NONBLOCK) = 3</var/lib/gitea/data2/a>
     """, []),
    ("a renamed directory keeps its owner", """
        100 rename("/srv/a", "/srv/b") = 0
        100 openat(AT_FDCWD</root>, "/srv/b/x/y", O_RDONLY|O_NOFOLLOW|O_NONBLOCK) = 3</srv/b/x/y>
        100 openat(AT_FDCWD</root>, "/srv/a/x/y", O_RDONLY|O_NOFOLLOW|O_NONBLOCK) = -1 ENOENT (No such file or directory)
     """, [("walk", '"/srv/b/x/y"')]),
    ("the SQLite database files are left out", """
        100 openat(AT_FDCWD</root>, "/var/lib/gitea/data/gitea.db", O_RDWR|O_CREAT|O_CLOEXEC, 0644) = 9</var/lib/gitea/data/gitea.db>
        100 openat(AT_FDCWD</root>, "/var/lib/gitea/data/gitea.db-journal", O_RDWR|O_CREAT|O_CLOEXEC, 0644) = 10</var/lib/gitea/data/gitea.db-journal>
        100 newfstatat(AT_FDCWD</root>, "/var/lib/gitea/data/gitea.db-wal", 0x7ff, 0) = -1 ENOENT (No such file or directory)
        100 openat(AT_FDCWD</root>, "/var/lib/gitea/data", O_RDONLY|O_CLOEXEC) = 11</var/lib/gitea/data>
        100 openat(AT_FDCWD</root>, "/var/lib/gitea/data/other.db", O_RDWR|O_CREAT|O_CLOEXEC, 0644) = 12</var/lib/gitea/data/other.db>
        100 openat(AT_FDCWD</root>, "/var/lib/gitea/data", O_RDWR|O_CLOEXEC) = 13</var/lib/gitea/data>
     """, [("walk", '"/var/lib/gitea/data/other.db"'), ("follow", '"/var/lib/gitea/data/other.db"'),
           ("block", '"/var/lib/gitea/data/other.db"'),
           ("follow", '"/var/lib/gitea/data", O_RDWR'), ("block", '"/var/lib/gitea/data", O_RDWR')]),
    ("the calls without a descriptor start at the working directory", """
        100 chdir("/var/lib/gitea-runner") = 0
        100 unlink("cache/x") = 0
        100 access(".runner", F_OK) = 0
        100 chown(".runner", 998, 998) = 0
        100 fchdir(4</root>) = 0
        100 chown(".runner", 0, 0) = 0
     """, [("walk", 'unlink("cache/x")'), ("follow", 'chown(".runner", 998')]),
    ("chdir and execve follow a link at the last component", """
        100 chdir("/var/lib/gitea/custom") = 0
        100 execve("/var/lib/gitea-runner/act", ["act"], 0x7ff /* 1 var */) = 0
     """, [("follow", 'chdir("/var/lib/gitea/custom")'), ("follow", 'execve("/var/lib/gitea-runner/act"')]),
    ("an escaped name is read as the kernel sees it", r"""
        100 openat(AT_FDCWD</root>, "/var/lib/gitea/cus\164om/\"x\"", O_RDONLY|O_NOFOLLOW|O_NONBLOCK) = 3</var/lib/gitea/custom/"x">
     """, [("walk", r'cus\164om')]),
    ("a rename or a link names two places", """
        100 renameat2(4</var/lib/gitea>, "custom/a", 5</var/lib/hovrel>, "a", RENAME_NOREPLACE) = 0
        100 linkat(5</var/lib/hovrel>, "a", 4</etc/gitea>, "app.ini", AT_SYMLINK_FOLLOW) = 0
        100 linkat(4</etc/gitea>, "app.ini", 5</var/lib/hovrel>, "b", AT_SYMLINK_FOLLOW) = 0
     """, [("walk", 'renameat2('), ("follow", 'linkat(4</etc/gitea>, "app.ini", 5')]),
]


def run_case(lines, after=None):
    log = textwrap.dedent(lines).strip("\n").splitlines()
    auditor = syscall_audit.Auditor(ACCOUNTS, dict(BEFORE), dict(after or {}), [DB])
    return auditor.run(log)


class Cases(unittest.TestCase):
    def test_cases(self):
        for case in CASES:
            name, lines, want = case[0], case[1], case[2]
            after = case[3] if len(case) > 3 else None
            with self.subTest(name):
                got = run_case(lines, after)
                got_keys = [(kind, f"{tid} {text}") for kind, tid, _prog, text, _why in got]
                for kind, fragment in want:
                    self.assertTrue(any(k == kind and fragment in t for k, t in got_keys),
                                    f"want {kind} on a line holding {fragment!r}; got {got_keys}")
                self.assertEqual(len(got), len(want), f"got {got_keys}")

    def test_finding_names_kind_call_and_process(self):
        got = run_case("""
            100 execve("/run/hovrel-e2e/bin/hovrel", ["hovrel", "backup"], 0x7ff /* 4 vars */) = 0
            100 openat(AT_FDCWD</root>, "/etc/gitea/app.ini", O_RDONLY|O_NOFOLLOW) = 3</etc/gitea/app.ini>
            100 openat(AT_FDCWD</root>, "/etc/gitea/app.ini", O_RDONLY|O_NOFOLLOW) = 4</etc/gitea/app.ini>
        """)
        self.assertEqual(syscall_audit.format_findings(got), [
            'block: opens without O_NONBLOCK "app.ini" in git\'s /etc/gitea: pid 100 '
            '(/run/hovrel-e2e/bin/hovrel): openat(AT_FDCWD</root>, "/etc/gitea/app.ini", '
            'O_RDONLY|O_NOFOLLOW) = 3</etc/gitea/app.ini> (2 times)'])


    def test_root_links_into_an_accounts_directory(self):
        # /usr/local/bin is root's; its gitea leads into git's home, its
        # tool into a directory of root's.
        links = {"/usr/local/bin/gitea": "/var/lib/gitea/bin/gitea", "/usr/local/bin/tool": "/opt/tool",
                 "/usr/local/lib/gitea": "/var/lib/gitea/lib"}
        log = textwrap.dedent("""
            100 execve("/usr/local/bin/gitea", ["gitea", "--version"], 0x7ff /* 1 var */) = 0
            100 openat(AT_FDCWD</root>, "/usr/local/bin/gitea", O_RDONLY|O_NONBLOCK|O_CLOEXEC) = 3</var/lib/gitea/bin/gitea>
            100 openat(AT_FDCWD</root>, "/usr/local/bin/gitea", O_RDONLY|O_NOFOLLOW|O_NONBLOCK) = -1 ELOOP (Too many levels of symbolic links)
            100 newfstatat(AT_FDCWD</root>, "/usr/local/bin/gitea", 0x7ff, AT_SYMLINK_NOFOLLOW) = 0
            100 renameat(4</usr/local/bin>, "hovrel-download-1", 4</usr/local/bin>, "gitea") = 0
            100 openat(AT_FDCWD</root>, "/usr/local/lib/gitea/x", O_RDONLY|O_NOFOLLOW|O_NONBLOCK) = 3</var/lib/gitea/lib/x>
            100 execve("/usr/local/bin/tool", ["tool"], 0x7ff /* 1 var */) = 0
        """).strip("\n").splitlines()
        got = syscall_audit.Auditor(ACCOUNTS, {**BEFORE, "/var/lib/gitea/bin": GIT}, {}, [DB], links).run(log)
        got_keys = [(kind, text) for kind, _tid, _prog, text, _why in got]
        self.assertEqual(got_keys, [
            ("link", 'execve("/usr/local/bin/gitea", ["gitea", "--version"], 0x7ff /* 1 var */) = 0'),
            ("link", 'openat(AT_FDCWD</root>, "/usr/local/bin/gitea", O_RDONLY|O_NONBLOCK|O_CLOEXEC) = '
                     '3</var/lib/gitea/bin/gitea>'),
            ("link", 'openat(AT_FDCWD</root>, "/usr/local/lib/gitea/x", O_RDONLY|O_NOFOLLOW|O_NONBLOCK) = '
                     '3</var/lib/gitea/lib/x>'),
        ])
        self.assertIn("root's link /usr/local/bin/gitea -> /var/lib/gitea/bin/gitea into git's /var/lib/gitea/bin",
                      got[0][4])


SCRIPT = os.path.join(HERE, "syscall_audit.py")


class CommandLine(unittest.TestCase):
    def check(self, log_text, *extra):
        with tempfile.TemporaryDirectory() as d:
            log = os.path.join(d, "trace")
            with open(log, "w") as f:
                f.write(textwrap.dedent(log_text))
            before = os.path.join(d, "before")
            with open(before, "w") as f:
                f.write("".join(f"{uid} {p}\n" for p, uid in BEFORE.items()))
            return subprocess.run([sys.executable, SCRIPT, "check", log, "--account", str(GIT),
                                   "--dirs-before", before, *extra], capture_output=True, text=True)

    def test_findings_fail(self):
        r = self.check("""\
            7 chown("/etc/gitea/app.ini", 999, 999) = 0
            """)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn('follow: chown follows a link at "app.ini" in 999\'s /etc/gitea: pid 7', r.stdout)

    def test_clean_trace_passes(self):
        r = self.check("""\
            7 openat(4</etc/gitea>, "app.ini", O_RDONLY|O_NOFOLLOW|O_NONBLOCK|O_CLOEXEC) = 5</etc/gitea/app.ini>
            7 +++ exited with 0 +++
            """)
        self.assertEqual((r.returncode, r.stdout), (0, ""), r.stderr)

    def test_root_links_come_with_the_directories(self):
        with tempfile.TemporaryDirectory() as d:
            links = os.path.join(d, "links")
            with open(links, "w") as f:
                f.write("L /usr/local/bin/gitea\t../../../var/lib/gitea/bin/gitea\n")
            r = self.check("""\
                7 execve("/usr/local/bin/gitea", ["gitea"], 0x7ff /* 1 var */) = 0
                """, "--dirs-after", links)
            self.assertEqual((r.returncode, r.stdout), (0, ""), "only the list before the run names links")
            with open(links, "a") as f:
                f.write("999 /var/lib/gitea/bin\n")
            log = os.path.join(d, "trace")
            with open(log, "w") as f:
                f.write('7 execve("/usr/local/bin/gitea", ["gitea"], 0x7ff /* 1 var */) = 0\n')
            r = subprocess.run([sys.executable, SCRIPT, "check", log, "--account", str(GIT), "--dirs-before", links],
                               capture_output=True, text=True)
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertIn("link: follows root's link /usr/local/bin/gitea -> /var/lib/gitea/bin/gitea "
                          "into 999's /var/lib/gitea/bin: pid 7", r.stdout)

    def test_missing_trace_is_an_error(self):
        r = subprocess.run([sys.executable, SCRIPT, "check", "/nonexistent/trace"], capture_output=True, text=True)
        self.assertEqual(r.returncode, 2)
        self.assertIn("/nonexistent/trace", r.stderr)


# A program that makes, in OWNED (a directory given to another account),
# each kind of call the audit reports, the same calls in the safe form, and
# a child that leaves root before it acts.
LIVE_PROGRAM = r"""
import os, sys
owned = sys.argv[1]
os.mkfifo(os.path.join(owned, "fifo"))
os.makedirs(os.path.join(owned, "sub"))
open(os.path.join(owned, "sub", "file"), "w").close()
d = os.open(owned, os.O_RDONLY | os.O_NOFOLLOW | os.O_DIRECTORY)
s = os.open("sub", os.O_RDONLY | os.O_NOFOLLOW | os.O_DIRECTORY, dir_fd=d)
os.close(os.open("file", os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK, dir_fd=s))
os.close(os.open("fifo", os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK, dir_fd=d))
os.chown("sub", 0, 0, dir_fd=d, follow_symlinks=False)
os.close(os.open(os.path.join(owned, "sub", "file"), os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK))
os.chown(os.path.join(owned, "fifo"), 0, 0)
pid = os.fork()
if pid == 0:
    os.setresuid(65534, 65534, 65534)
    try:
        os.close(os.open(os.path.join(owned, "sub", "nothing"), os.O_RDONLY))
    except OSError:
        pass
    os._exit(0)
os.waitpid(pid, 0)
"""


class LiveTrace(unittest.TestCase):
    def test_real_strace_output(self):
        why = None
        if os.geteuid() != 0:
            why = "the live trace needs root (a directory given to another account)"
        elif subprocess.run(["sh", "-c", "command -v strace"], capture_output=True).returncode != 0:
            why = "strace is not installed (scripts/setup --tests installs it)"
        if why:
            if under_ci():
                self.fail(why + " (under CI this fails)")
            self.skipTest(why)
        with tempfile.TemporaryDirectory() as d:
            owned = os.path.join(d, "owned")
            os.mkdir(owned, 0o755)
            os.chown(owned, 65534, 65534)
            prog = os.path.join(d, "prog.py")
            with open(prog, "w") as f:
                f.write(LIVE_PROGRAM)
            args = subprocess.run([sys.executable, SCRIPT, "strace-args"], capture_output=True, text=True,
                                  check=True).stdout.split("\n")
            log = os.path.join(d, "trace")
            subprocess.run(["strace", "-o", log, *[a for a in args if a], "--", sys.executable, prog, owned],
                           check=True, cwd=d)
            before = os.path.join(d, "before")
            with open(before, "w") as f:
                f.write(f"65534 {owned}\n")
            r = subprocess.run([sys.executable, SCRIPT, "check", log, "--account", "65534",
                                "--dirs-before", before], capture_output=True, text=True)
            self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
            kinds = sorted((line.split(":")[0], line.split(": ", 2)[1]) for line in r.stdout.splitlines())
            # The mkfifo and makedirs by full path name only their last
            # component in the owned directory; the open of sub/file for
            # writing walks (sub) and the later read by full path walks too;
            # the chown of the FIFO by path follows; the child's open as
            # 65534 is not audited.
            want = sorted([
                ("walk", f'resolves "sub" by name in 65534\'s {owned}'),
                ("walk", f'resolves "sub" by name in 65534\'s {owned}'),
                ("follow", f'chown follows a link at "fifo" in 65534\'s {owned}'),
            ])
            self.assertEqual(kinds, want, r.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=1)
