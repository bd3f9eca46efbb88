#!/usr/bin/env python3
"""core_dumps.py VORNIK-ADMIN VORNIK-LOGONUI BRISCO-DIALOG

Each program that holds PINs, keys or passwords is started with the largest core-file
limit this process may give, held where it waits for a secret, and its limit read from
/proc/PID/limits: the program has set it to 0 (soft and hard) itself. Then its input is
closed (or Esc typed) and it ends.
  vornik-admin config set AutoPIN   waits for the PIN on standard input (a pipe)
  vornik-logonui --hash-password    waits for the password on standard input (a pipe)
  brisco-dialog verify              waits for the PIN on its terminal (a pseudo-terminal)
"""
import os
import pty
import resource
import select
import subprocess
import sys
import tempfile
import time

SKIP = 77
# The limit is read again until the program has set it or has ended; only a program that
# never turns core dumps off waits this long.
DEADLINE_S = 20


def raise_core_limit():
    _, hard = resource.getrlimit(resource.RLIMIT_CORE)
    resource.setrlimit(resource.RLIMIT_CORE, (hard, hard))


def core_limit(pid):
    """(soft, hard) of "Max core file size" in /proc/PID/limits, or None once it ended."""
    try:
        with open(f"/proc/{pid}/limits") as f:
            for line in f:
                if line.startswith("Max core file size"):
                    soft, hard = line.split()[4:6]
                    return soft, hard
    except (FileNotFoundError, ProcessLookupError):
        return None
    return None


def wait_for_limit(pid, alive):
    """The limit once it is 0 0, or the last one seen when the program ended or the time ran out."""
    seen = None
    end = time.monotonic() + DEADLINE_S
    while time.monotonic() < end:
        limit = core_limit(pid)
        if limit is None or not alive():
            return seen
        seen = limit
        if limit == ("0", "0"):
            return limit
        time.sleep(0.01)
    return seen


def check_pipe(name, argv, env):
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, env=env, preexec_fn=raise_core_limit)
    limit = wait_for_limit(proc.pid, lambda: proc.poll() is None)
    proc.stdin.close()
    proc.wait(timeout=60)
    return report(name, limit)


def check_terminal(name, argv, env):
    pid, fd = pty.fork()
    if pid == 0:
        raise_core_limit()
        os.execve(argv[0], argv, env)
    exited = []

    def alive():
        if not exited:
            done, _ = os.waitpid(pid, os.WNOHANG)
            if done == pid:
                exited.append(True)
        return not exited

    limit = wait_for_limit(pid, alive)
    os.write(fd, b"\x1b")  # Esc cancels the dialog
    end = time.monotonic() + 60
    while alive() and time.monotonic() < end:
        select.select([fd], [], [], 0.1)
        try:
            os.read(fd, 4096)
        except OSError:
            pass
    if alive():
        os.kill(pid, 9)
        os.waitpid(pid, 0)
    os.close(fd)
    return report(name, limit)


def report(name, limit):
    if limit == ("0", "0"):
        print(f"ok {name}: core dumps off")
        return True
    print(f"FAILED {name}: core-file limit {limit} while it waits for a secret, not 0 0")
    return False


def main():
    admin, logonui, dialog = sys.argv[1:4]
    if resource.getrlimit(resource.RLIMIT_CORE)[1] == 0:
        print("the core-file limit is 0 for this test already: nothing to show")
        return SKIP
    base = os.environ.get("VORNIK_TEST_TMP") or tempfile.gettempdir()
    os.makedirs(base, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=base) as root:
        env = dict(os.environ, VORNIK_SYSTEM_ROOT=root, TERM="xterm", LC_ALL="C")
        ok = [
            check_pipe("vornik-admin", [admin, "config", "set", "AutoPIN"], env),
            check_pipe("vornik-logonui", [logonui, "--hash-password"], env),
            check_terminal("brisco-dialog", [dialog, "verify"], env),
        ]
    return 0 if all(ok) else 1


if __name__ == "__main__":
    sys.exit(main())
