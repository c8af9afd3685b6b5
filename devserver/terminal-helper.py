#!/usr/bin/env python3
"""Runs one shell in a pseudo-terminal for the devserver's sandbox terminal.

usage: terminal-helper.py SHELL ROWS COLS   (working directory and environment come from the caller)

Standard input carries frames: one type byte (b"d" keystrokes, b"r" resize), a four-byte big-endian
length and the payload (for a resize two big-endian 16-bit numbers, rows then columns). Standard
output carries the terminal's output as it comes. When the shell ends, or standard input closes, or
the helper gets SIGTERM, every process of the shell's session is killed; the exit status is the
shell's (128 + the signal when a signal ended it).
"""
import errno
import fcntl
import os
import pty
import select
import signal
import struct
import sys
import termios


def set_size(fd, rows, cols):
    rows = max(1, min(rows, 1000))
    cols = max(1, min(cols, 1000))
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))


def session_pids(sid):
    """Every process whose session is the shell's: background jobs live in groups of their own."""
    pids = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", "rb") as f:
                stat = f.read()
        except OSError:
            continue
        # The command name may hold spaces and parentheses: the fields start after the last ")".
        fields = stat[stat.rfind(b")") + 2 :].split()
        if len(fields) > 3 and int(fields[3]) == sid:
            pids.append(int(name))
    return pids


def kill_session(sid):
    for _ in range(50):
        pids = session_pids(sid)
        if not pids:
            return
        for p in pids:
            try:
                os.kill(p, signal.SIGKILL)
            except ProcessLookupError:
                pass
        try:
            while os.waitpid(-1, os.WNOHANG)[0]:
                pass
        except ChildProcessError:
            pass
        select.select([], [], [], 0.02)


def write_all(fd, data):
    while data:
        try:
            n = os.write(fd, data)
        except OSError as e:
            if e.errno == errno.EINTR:
                continue
            return False
        data = data[n:]
    return True


def main():
    if len(sys.argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    shell, rows, cols = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    pid, fd = pty.fork()
    if pid == 0:
        try:
            os.execv(shell, [shell])
        except OSError as e:
            os.write(2, f"cannot start {shell}: {e.strerror}\r\n".encode())
        os._exit(127)
    set_size(fd, rows, cols)

    def stop(*_):
        kill_session(pid)
        os._exit(143)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGHUP, stop)

    stdin = sys.stdin.fileno()
    out = sys.stdout.fileno()
    buf = b""
    status = None
    while status is None:
        try:
            ready, _, _ = select.select([fd, stdin], [], [], 0.5)
        except InterruptedError:
            continue
        if fd in ready:
            try:
                data = os.read(fd, 65536)
            except OSError:
                data = b""  # EIO: no process holds the terminal any more
            if data:
                if not write_all(out, data):
                    stop()
            else:
                _, st = os.waitpid(pid, 0)
                status = st
                break
        if stdin in ready:
            chunk = os.read(stdin, 65536)
            if not chunk:
                stop()
            buf += chunk
            while len(buf) >= 5:
                (n,) = struct.unpack(">I", buf[1:5])
                if len(buf) < 5 + n:
                    break
                kind, payload, buf = buf[:1], buf[5 : 5 + n], buf[5 + n :]
                if kind == b"d":
                    write_all(fd, payload)
                elif kind == b"r" and len(payload) == 4:
                    set_size(fd, *struct.unpack(">HH", payload))
        # The shell may end while a background job keeps the terminal open.
        done, st = os.waitpid(pid, os.WNOHANG)
        if done:
            status = st
    for _ in range(100):  # what the shell wrote last
        if not select.select([fd], [], [], 0.05)[0]:
            break
        try:
            data = os.read(fd, 65536)
        except OSError:
            break
        if not data or not write_all(out, data):
            break
    kill_session(pid)
    if os.WIFSIGNALED(status):
        return 128 + os.WTERMSIG(status)
    return os.WEXITSTATUS(status)


if __name__ == "__main__":
    sys.exit(main())
