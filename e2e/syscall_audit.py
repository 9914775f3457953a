#!/usr/bin/env python3
"""Audits a system-call trace of hovrel run as root for calls that act
through a name another account controls.

Gitea's account (git) and the runner's (gitea-runner) own directories that
root works in. Either account can swap any name there for a symbolic link, a
FIFO or another directory at any moment. A call made with root's file-system
identity on a name below such a directory is reported when it

  walk    resolves an intermediate component by name inside such a directory
          (the account can swap that component for a link to anywhere);
  follow  may follow a link at the last component: an open without O_NOFOLLOW
          (unless O_CREAT|O_EXCL, which never follows one), chown, chmod,
          fchmodat, fchownat or utimensat without AT_SYMLINK_NOFOLLOW,
          truncate, setxattr, chdir, execve, linkat with AT_SYMLINK_FOLLOW;
  block   is an open that a FIFO there would block: without O_NONBLOCK,
          O_PATH or O_DIRECTORY, and not O_CREAT|O_EXCL.

A directory of root's that such an account can write through its group
counts as that account's (the sandbox lists it so, --dirs-before), and so
does what a link of root's leads to inside such a directory: a call that
follows the link, or resolves a name through it, is reported as

  link    acts through a link of root's into a directory another account
          controls (/usr/local/bin/gitea -> /var/lib/gitea/bin/gitea).

Lookups inside directories that only root can write are not reported, nor
are calls on a descriptor, nor calls of processes whose file-system uid is
not 0 (the runner's own subprocesses once they run as its account). The
SQLite database files (--sqlite) are left out: the library opens them by
name, and the product checks their chain itself before it does.

The trace is what strace records with STRACE_ARGS (strace -f -y, see STRACE_ARGS): every line
starts with the thread id, descriptors carry their path (3</etc/gitea>,
AT_FDCWD</root>). Who owns which directory comes from three places, in this
order of trust: the calls of the trace itself (mkdir by a process, chown,
rename, rmdir: a directory root makes and then gives to git is git's from
the chown on), the directories not owned by root before the run
(--dirs-before), and after it (--dirs-after, for directories that untraced
processes made meanwhile). Both files hold one "UID PATH" line per
directory, and one "L PATH<TAB>TARGET" line per link of root's.

  syscall_audit.py strace-args      strace's options, one a line (strace -o LOG
                                    OPTIONS... -- COMMAND records a trace)
  syscall_audit.py check LOG [--account NAME|UID]... [--dirs-before F]
                   [--dirs-after F] [--sqlite PATH]...

check prints one finding per line and exits 1 when there is any, 0 when
there is none, 2 when the trace cannot be read.
"""

import argparse
import posixpath
import pwd
import re
import sys

# -f: the children hovrel spawns are audited too. -y: descriptors and
# AT_FDCWD carry their paths, so a call relative to a held directory can be
# placed. Only the calls that name a file, the ones that change owners or the
# working directory, the credential changes and the process creation are
# stopped on (--seccomp-bpf keeps every other call free of a trace stop).
STRACE_ARGS = [
    "-f", "-y", "-qq", "--seccomp-bpf", "-e", "signal=none",
    "-e", "trace=%file,fchown,fchdir,clone,clone3,fork,vfork,"
          "setuid,setreuid,setresuid,setfsuid",
]

LINE = re.compile(r"^(\d+)\s+(.*)$")
CALL = re.compile(r"^([a-z_0-9]+)\((.*)$", re.S)


# --- reading strace's notation ------------------------------------------------

def unescape(s):
    """A C-escaped string as strace prints it (without its quotes)."""
    if "\\" not in s:
        return s
    out = bytearray()
    i = 0
    while i < len(s):
        c = s[i]
        if c != "\\" or i + 1 >= len(s):
            out += c.encode("utf-8", "surrogateescape")
            i += 1
            continue
        n = s[i + 1]
        simple = {"n": 10, "t": 9, "r": 13, "v": 11, "f": 12, "a": 7, "b": 8,
                  "\\": 92, '"': 34, "'": 39, "?": 63}
        if n in simple:
            out.append(simple[n])
            i += 2
        elif n == "x":
            m = re.match(r"[0-9a-fA-F]{1,2}", s[i + 2:])
            out.append(int(m.group(0), 16) if m else ord("x"))
            i += 2 + (len(m.group(0)) if m else 0)
        elif n in "01234567":
            m = re.match(r"[0-7]{1,3}", s[i + 1:])
            out.append(int(m.group(0), 8) & 0xFF)
            i += 1 + len(m.group(0))
        else:
            out += n.encode("utf-8", "surrogateescape")
            i += 2
    return out.decode("utf-8", "surrogateescape")


TOKEN = re.compile(r'''
    (?P<str>"(?:[^"\\]|\\.)*"(?:\.\.\.)?)
  | (?P<fd>(?:AT_FDCWD|-?\d+)<(?:[^>\\]|\\.)*>)
  | (?P<comment>/\*.*?\*/)
  | (?P<open>[(\[{])
  | (?P<close>[)\]}])
  | (?P<comma>,)
  | (?P<other>[^"(\[{)\]},/<0-9A]+|.)
''', re.X | re.S)


def split_call(rest):
    """The arguments (raw text each) and the return text of 'args...) = ret'."""
    args, cur, depth = [], [], 0
    for m in TOKEN.finditer(rest):
        kind = m.lastgroup
        if kind == "open":
            depth += 1
        elif kind == "close":
            if depth == 0:
                if "".join(cur).strip() or args:
                    args.append("".join(cur).strip())
                r = re.match(r"\s*=\s*(.*)$", rest[m.end():], re.S)
                return args, (r.group(1).strip() if r else "")
            depth -= 1
        elif kind == "comma" and depth == 0:
            args.append("".join(cur).strip())
            cur = []
            continue
        cur.append(m.group(0))
    if "".join(cur).strip():
        args.append("".join(cur).strip())
    return args, ""


def string_arg(a):
    """The value of a quoted argument, or None (NULL, an address)."""
    if len(a) >= 2 and a[0] == '"':
        end = a.rfind('"')
        return unescape(a[1:end])
    return None


def fd_arg(a):
    """(number or 'AT_FDCWD', path or None) of a descriptor argument."""
    m = re.match(r"^(AT_FDCWD|-?\d+)(?:<(.*)>)?$", a, re.S)
    if not m:
        return None, None
    path = m.group(2)
    if path is not None:
        path = unescape(path)
        if not path.startswith("/") or path.endswith(" (deleted)"):
            path = None
    return m.group(1), path


def flag_set(a):
    return set(re.findall(r"[A-Z_][A-Z_0-9]*", a or ""))


def int_arg(a):
    try:
        return int(a, 0)
    except (TypeError, ValueError):
        return None


def succeeded(ret):
    return bool(re.match(r"^(0|[1-9]\d*)(\s|<|$)", ret))


def normalize(path):
    p = posixpath.normpath(path)
    return "/" + p.lstrip("/") if p.startswith("/") else p


# --- who owns a directory, when ----------------------------------------------

class Owners:
    """The owner of each directory at a point of the trace."""

    def __init__(self, before, after, eventful, moved_prefixes):
        self.before = before
        self.after = after
        self.eventful = eventful
        self.moved = moved_prefixes
        self.events = {}  # path -> (uid or None when gone)
        self.renamed = set()
        self.memo = {}

    def _touched(self, path):
        if path in self.eventful:
            return True
        return any(path == p or path.startswith(p.rstrip("/") + "/") for p in self.moved)

    def owner(self, path):
        if path not in self.memo:
            self.memo[path] = self._owner(path)
        return self.memo[path]

    def _owner(self, path):
        if path in self.events:
            return self.events[path]
        if path in self.before:
            return self.before[path]
        if self._touched(path):
            return None
        return self.after.get(path)

    def set(self, path, uid):
        self.events[path] = uid
        self.memo.clear()

    def rename(self, src, dst):
        self.renamed.update((src, dst))
        prefix = src.rstrip("/") + "/"
        known = set(self.events) | set(self.before)
        moving = {k: self.owner(k) for k in known if k == src or k.startswith(prefix)}
        dprefix = dst.rstrip("/") + "/"
        for k in known:
            if k == dst or k.startswith(dprefix):
                self.events[k] = None
        for k, uid in moving.items():
            self.events[k] = None
        for k, uid in moving.items():
            self.events[dst + k[len(src):]] = uid
        self.memo.clear()


# --- the processes ------------------------------------------------------------

class Proc:
    def __init__(self, fsuid=0, prog="?", cwd=None):
        self.fsuid = fsuid
        self.prog = prog
        self.cwd = cwd

    def copy(self):
        return Proc(self.fsuid, self.prog, self.cwd)


# --- the trace ----------------------------------------------------------------

class Call:
    __slots__ = ("index", "tid", "name", "args", "ret", "text")

    def __init__(self, index, tid, name, args, ret, text):
        self.index, self.tid, self.name, self.args, self.ret, self.text = index, tid, name, args, ret, text


def read_calls(lines):
    """Complete calls in the order they started, their halves joined."""
    pending = {}  # tid -> (index, text before "<unfinished ...>")
    calls = []
    for index, raw in enumerate(lines):
        raw = raw.rstrip("\n")
        m = LINE.match(raw)
        if not m:
            continue
        tid, body = int(m.group(1)), m.group(2)
        if body.startswith(("+++", "---")):
            continue
        if body.startswith("<..."):
            r = re.match(r"^<\.\.\. ([a-z_0-9]+) resumed>(.*)$", body, re.S)
            if not r or tid not in pending:
                continue
            start, head = pending.pop(tid)
            body = head + r.group(2)
            calls.append((start, tid, body))
            continue
        if body.endswith("<unfinished ...>"):
            pending[tid] = (index, body[: -len("<unfinished ...>")].rstrip())
            continue
        calls.append((index, tid, body))
    for tid, (start, head) in pending.items():
        calls.append((start, tid, head + ") = ?"))
    calls.sort(key=lambda c: c[0])
    out = []
    for index, tid, body in calls:
        m = CALL.match(body)
        if not m:
            continue
        args, ret = split_call(m.group(2))
        out.append(Call(index, tid, m.group(1), args, ret, body))
    return out


CLONES = {"clone", "clone3", "fork", "vfork"}


class Auditor:
    def __init__(self, accounts, before, after, sqlite, links=None):
        self.accounts = accounts  # uid -> name
        self.before = before
        self.after = after
        self.links = links or {}  # root's links: path -> where they lead (absolute)
        self.sqlite = [normalize(p) for p in sqlite]
        self.findings = []

    # The directory a name is looked up in, for each of its components.
    @staticmethod
    def lookups(base, name):
        if name.startswith("/"):
            base = "/"
        comps = [c for c in name.split("/") if c not in ("", ".")]
        out, cur = [], base
        for i, c in enumerate(comps):
            out.append((cur, c, i == len(comps) - 1))
            if c == "..":
                cur = posixpath.dirname(cur) or "/"
            else:
                cur = posixpath.join(cur, c)
        return out

    def owned(self, path):
        uid = self.owners.owner(path)
        return self.accounts.get(uid) if uid is not None else None

    def sqlite_call(self, target, call, oflags):
        for db in self.sqlite:
            if target in (db, db + "-journal", db + "-wal", db + "-shm") or target.startswith(db + "-mj"):
                return True
            if target == posixpath.dirname(db) and oflags is not None and \
                    oflags <= {"O_RDONLY", "O_CLOEXEC", "O_LARGEFILE"}:
                return True
        return False

    def report(self, kind, call, proc, why):
        self.findings.append((kind, call.tid, proc.prog, call.text, why))

    def controller(self, path):
        """(account, directory) of the nearest directory on the way to path
        that an account controls, or None."""
        cur = posixpath.dirname(path)
        while True:
            who = self.owned(cur)
            if who:
                return who, cur
            if cur == "/":
                return None
            cur = posixpath.dirname(cur)

    def audit_links(self, call, proc, target, follow):
        """A root link on the way to target, or at it for a call that
        follows one, that leads where an account controls."""
        for link, dest in self.links.items():
            if target.startswith(link.rstrip("/") + "/"):
                how = "resolves a name through"
            elif target == link and follow:
                how = "follows"
            else:
                continue
            found = self.controller(dest + "/x")
            if found:
                who, where = found
                self.report("link", call, proc, f"{how} root's link {link} -> {dest} into {who}'s {where}")

    def audit_name(self, call, proc, base, name, follow=None, block=None, walk=True, oflags=None):
        """follow/block: a reason when the last component's call would
        follow a link or block on a FIFO, else None."""
        if name is None or name == "" or (base is None and not name.startswith("/")):
            return
        steps = self.lookups(base or "/", name)
        if not steps:
            return
        target = normalize(posixpath.join(steps[-1][0], steps[-1][1]))
        if self.sqlite_call(target, call, oflags):
            return
        if self.links and walk:
            self.audit_links(call, proc, target, follow)
        if walk:
            for parent, comp, last in steps:
                if last:
                    break
                who = self.owned(parent)
                if who:
                    self.report("walk", call, proc, f'resolves "{comp}" by name in {who}\'s {parent}')
                    break
        parent, comp, _ = steps[-1]
        who = self.owned(parent)
        if not who:
            return
        if follow:
            self.report("follow", call, proc, f'{follow} "{comp}" in {who}\'s {parent}')
        if block:
            self.report("block", call, proc, f'{block} "{comp}" in {who}\'s {parent}')

    def base_of(self, proc, fdarg):
        num, path = fd_arg(fdarg)
        if num == "AT_FDCWD":
            return path or proc.cwd
        return path

    def open_checks(self, call, proc, base, name, flags, resolve=set()):
        noresolve = "RESOLVE_NO_SYMLINKS" in resolve
        excl = "O_CREAT" in flags and "O_EXCL" in flags
        follow = None
        if "O_NOFOLLOW" not in flags and not excl and not noresolve:
            follow = "opens without O_NOFOLLOW"
        block = None
        if not (flags & {"O_NONBLOCK", "O_NDELAY", "O_PATH", "O_DIRECTORY", "O_TMPFILE"}) and not excl:
            block = "opens without O_NONBLOCK"
        self.audit_name(call, proc, base, name, follow=follow, block=block, walk=not noresolve, oflags=flags)

    def audit_call(self, call, proc):
        n, a = call.name, call.args
        at = self.base_of
        s = string_arg
        arg = lambda i: a[i] if i < len(a) else None  # noqa: E731
        cwd = proc.cwd
        nofollow = "AT_SYMLINK_NOFOLLOW"

        if n == "open":
            self.open_checks(call, proc, cwd, s(arg(0) or ""), flag_set(arg(1)))
        elif n == "creat":
            self.open_checks(call, proc, cwd, s(arg(0) or ""), {"O_CREAT", "O_WRONLY", "O_TRUNC"})
        elif n == "openat":
            self.open_checks(call, proc, at(proc, arg(0) or ""), s(arg(1) or ""), flag_set(arg(2)))
        elif n == "openat2":
            how = arg(2) or ""
            fl = re.search(r"flags=([^,}]*)", how)
            rs = re.search(r"resolve=([^,}]*)", how)
            self.open_checks(call, proc, at(proc, arg(0) or ""), s(arg(1) or ""),
                             flag_set(fl.group(1) if fl else ""), flag_set(rs.group(1) if rs else ""))
        elif n in ("chown", "chmod", "truncate", "utime", "utimes", "setxattr", "removexattr"):
            self.audit_name(call, proc, cwd, s(arg(0) or ""), follow=f"{n} follows a link at")
        elif n in ("chdir", "execve"):
            self.audit_name(call, proc, cwd, s(arg(0) or ""), follow=f"{n} follows a link at")
        elif n == "execveat":
            fl = flag_set(arg(4))
            self.audit_name(call, proc, at(proc, arg(0) or ""), s(arg(1) or ""),
                            follow=None if nofollow in fl else "execveat follows a link at")
        elif n == "fchmodat":
            self.audit_name(call, proc, at(proc, arg(0) or ""), s(arg(1) or ""),
                            follow="fchmodat follows a link at")
        elif n == "fchmodat2":
            fl = flag_set(arg(3))
            self.audit_name(call, proc, at(proc, arg(0) or ""), s(arg(1) or ""),
                            follow=None if nofollow in fl else "fchmodat2 without AT_SYMLINK_NOFOLLOW follows a link at")
        elif n == "fchownat":
            fl = flag_set(arg(4))
            if "AT_EMPTY_PATH" in fl and s(arg(1) or "") == "":
                return
            self.audit_name(call, proc, at(proc, arg(0) or ""), s(arg(1) or ""),
                            follow=None if nofollow in fl else "fchownat without AT_SYMLINK_NOFOLLOW follows a link at")
        elif n == "utimensat":
            fl = flag_set(arg(3))
            self.audit_name(call, proc, at(proc, arg(0) or ""), s(arg(1) or ""),
                            follow=None if nofollow in fl else "utimensat without AT_SYMLINK_NOFOLLOW follows a link at")
        elif n == "futimesat":
            self.audit_name(call, proc, at(proc, arg(0) or ""), s(arg(1) or ""),
                            follow="futimesat follows a link at")
        elif n == "linkat":
            fl = flag_set(arg(4))
            self.audit_name(call, proc, at(proc, arg(0) or ""), s(arg(1) or ""),
                            follow="linkat with AT_SYMLINK_FOLLOW follows a link at" if "AT_SYMLINK_FOLLOW" in fl else None)
            self.audit_name(call, proc, at(proc, arg(2) or ""), s(arg(3) or ""))
        elif n in ("link", "rename"):
            self.audit_name(call, proc, cwd, s(arg(0) or ""))
            self.audit_name(call, proc, cwd, s(arg(1) or ""))
        elif n in ("renameat", "renameat2"):
            self.audit_name(call, proc, at(proc, arg(0) or ""), s(arg(1) or ""))
            self.audit_name(call, proc, at(proc, arg(2) or ""), s(arg(3) or ""))
        elif n == "symlink":
            self.audit_name(call, proc, cwd, s(arg(1) or ""))
        elif n == "symlinkat":
            self.audit_name(call, proc, at(proc, arg(1) or ""), s(arg(2) or ""))
        elif n in ("mkdirat", "mknodat", "unlinkat", "readlinkat", "newfstatat", "fstatat64", "statx",
                   "faccessat", "faccessat2", "name_to_handle_at"):
            self.audit_name(call, proc, at(proc, arg(0) or ""), s(arg(1) or ""))
        elif n == "inotify_add_watch":
            self.audit_name(call, proc, cwd, s(arg(1) or ""))
        elif a:
            # Every other call of the %file class names its file first
            # (stat, lstat, access, mkdir, rmdir, unlink, readlink, statfs,
            # lchown, getxattr...): looked up, never followed at a link
            # that matters.
            self.audit_name(call, proc, cwd, s(a[0]))

    def track_owners(self, call, proc):
        """Ownership changes a successful call makes."""
        n, a = call.name, call.args
        if not succeeded(call.ret):
            return
        arg = lambda i: a[i] if i < len(a) else ""  # noqa: E731

        def target(base, name):
            if name is None or (base is None and not name.startswith("/")):
                return None
            return normalize(posixpath.join(base or "/", name))

        if n in ("mkdir", "mkdirat"):
            p = target(proc.cwd, string_arg(arg(0))) if n == "mkdir" else \
                target(self.base_of(proc, arg(0)), string_arg(arg(1)))
            if p:
                self.owners.set(p, proc.fsuid)
        elif n in ("chown", "lchown", "fchownat", "fchown"):
            if n == "fchown":
                p, uid = fd_arg(arg(0))[1], int_arg(arg(1))
            elif n == "fchownat":
                name = string_arg(arg(1))
                base = self.base_of(proc, arg(0))
                p = base if name == "" else target(base, name)
                uid = int_arg(arg(2))
            else:
                p, uid = target(proc.cwd, string_arg(arg(0))), int_arg(arg(1))
            if p and uid is not None and uid != -1 and uid != 0xFFFFFFFF:
                self.owners.set(normalize(p), uid)
        elif n in ("rename", "renameat", "renameat2"):
            if n == "rename":
                src, dst = target(proc.cwd, string_arg(arg(0))), target(proc.cwd, string_arg(arg(1)))
            else:
                src = target(self.base_of(proc, arg(0)), string_arg(arg(1)))
                dst = target(self.base_of(proc, arg(2)), string_arg(arg(3)))
            if src and dst:
                self.owners.rename(src, dst)
        elif n == "rmdir" or (n == "unlinkat" and "AT_REMOVEDIR" in flag_set(arg(2))):
            p = target(proc.cwd, string_arg(arg(0))) if n == "rmdir" else \
                target(self.base_of(proc, arg(0)), string_arg(arg(1)))
            if p:
                self.owners.set(p, None)

    def run(self, lines):
        calls = read_calls(lines)
        # Which thread made which, at which call.
        parent = {}
        for c in calls:
            if c.name in CLONES and c.ret:
                child = int_arg(c.ret.split()[0])
                if child and child > 0:
                    parent[child] = (c.tid, c.index)
        # A first pass learns which paths change owner during the trace:
        # their state after the run says nothing of their state before.
        recorder = Owners(self.before, self.after, set(), set())
        self.walk(calls, parent, recorder, audit=False)
        self.owners = Owners(self.before, self.after, set(recorder.events), recorder.renamed)
        self.walk(calls, parent, self.owners, audit=True)
        return self.findings

    def walk(self, calls, parent, owners, audit):
        self.owners = owners
        procs = {}
        at_clone = {}  # (tid, index) -> the parent's state when the clone started
        for c in calls:
            proc = procs.get(c.tid)
            if proc is None:
                snapshot = at_clone.get(parent.get(c.tid))
                proc = snapshot.copy() if snapshot else Proc()
                procs[c.tid] = proc
            if c.args:
                num, path = fd_arg(c.args[0])
                if num == "AT_FDCWD" and path:
                    proc.cwd = path
            if c.name in CLONES:
                at_clone[(c.tid, c.index)] = proc.copy()
                continue
            if audit and proc.fsuid == 0:
                self.audit_call(c, proc)
            self.track_owners(c, proc)
            self.track_process(c, proc)

    @staticmethod
    def track_process(c, proc):
        if not succeeded(c.ret) and c.name not in ("setfsuid",):
            return
        a = c.args
        vals = [int_arg(x) for x in a] if c.name.startswith("set") else []
        if c.name == "setuid" and vals and vals[0] is not None:
            proc.fsuid = vals[0]
        elif c.name == "setreuid" and len(vals) > 1 and vals[1] not in (None, -1):
            proc.fsuid = vals[1]
        elif c.name == "setresuid" and len(vals) > 1 and vals[1] not in (None, -1):
            proc.fsuid = vals[1]
        elif c.name == "setfsuid" and vals and vals[0] not in (None, -1):
            # Granted only to a process that may take the uid; hovrel's
            # processes that call it are root's.
            proc.fsuid = vals[0]
        elif c.name in ("execve", "execveat"):
            p = string_arg(a[0] if c.name == "execve" else (a[1] if len(a) > 1 else ""))
            if p:
                proc.prog = p
        elif c.name == "chdir":
            p = string_arg(a[0]) if a else None
            if p and (p.startswith("/") or proc.cwd):
                proc.cwd = normalize(posixpath.join(proc.cwd or "/", p))
        elif c.name == "fchdir":
            p = fd_arg(a[0])[1] if a else None
            if p:
                proc.cwd = p


# --- command line -------------------------------------------------------------

def read_dirs(path, links=None):
    """The "UID PATH" lines of a directory list; its "L PATH<TAB>TARGET"
    lines go to links, each target made absolute."""
    out = {}
    if not path:
        return out
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        for line in f:
            line = line.rstrip("\n")
            uid, _, p = line.partition(" ")
            if uid == "L" and links is not None:
                at, _, dest = p.partition("\t")
                if at.startswith("/") and dest:
                    links[normalize(at)] = normalize(posixpath.join(posixpath.dirname(at), dest))
            elif uid.isdigit() and p.startswith("/"):
                out[normalize(p)] = int(uid)
    return out


def account_uids(names):
    out = {}
    for n in names:
        if n.isdigit():
            out[int(n)] = n
            continue
        try:
            out[pwd.getpwnam(n).pw_uid] = n
        except KeyError:
            pass  # the account does not exist (yet): it owns nothing
    return out


def format_findings(findings):
    counted = {}
    for kind, tid, prog, text, why in findings:
        # A repeated call (the same text by the same program) is shown once.
        key = (kind, prog, re.sub(r"\s*=\s*[^=]*$", "", text), why)
        if key not in counted:
            counted[key] = [tid, 0, text]
        counted[key][1] += 1
    lines = []
    for (kind, prog, _, why), (tid, count, text) in counted.items():
        times = f" ({count} times)" if count > 1 else ""
        lines.append(f"{kind}: {why}: pid {tid} ({prog}): {text}{times}")
    return lines


def main(argv):
    if argv[1:] == ["strace-args"]:
        print("\n".join(STRACE_ARGS))
        return 0
    p = argparse.ArgumentParser(prog="syscall_audit.py")
    sub = p.add_subparsers(dest="cmd", required=True)
    c = sub.add_parser("check")
    c.add_argument("log")
    c.add_argument("--account", action="append", default=[])
    c.add_argument("--dirs-before")
    c.add_argument("--dirs-after")
    c.add_argument("--sqlite", action="append", default=[])
    args = p.parse_args(argv[1:])
    try:
        with open(args.log, encoding="utf-8", errors="surrogateescape") as f:
            lines = f.readlines()
        links = {}
        before, after = read_dirs(args.dirs_before, links), read_dirs(args.dirs_after)
    except OSError as e:
        print(f"syscall_audit: {e}", file=sys.stderr)
        return 2
    accounts = account_uids(args.account or ["git", "gitea-runner"])
    findings = Auditor(accounts, before, after, args.sqlite, links).run(lines)
    for line in format_findings(findings):
        print(line)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
