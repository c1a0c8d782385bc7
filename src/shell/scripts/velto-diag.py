#!/usr/bin/env python3
"""velto-diag: checks how this terminal delivers key presses inside a shared shell.

Six tests, each waiting at most 5 seconds for one key press, show whether line mode, raw
mode, the controlling terminal and the alternate screen behave; the terminal settings are
restored after each test.
"""
import os
import platform
import select
import sys
import termios
import tty

WAIT_SECONDS = 5

KEY_NAMES = {
    b"\r": "Enter", b"\n": "Enter (LF)", b"\x1b": "Escape", b"\x7f": "Backspace",
    b"\x03": "Ctrl-C", b"\x04": "Ctrl-D", b"\t": "Tab", b" ": "Space",
    b"\x1b[A": "Up", b"\x1b[B": "Down", b"\x1b[C": "Right", b"\x1b[D": "Left",
}


def key_text(data):
    name = KEY_NAMES.get(data)
    if name is None:
        text = data.decode("utf-8", "replace")
        name = text if text.isprintable() else "?"
    return "key %s, bytes %s" % (name, " ".join("%02x" % b for b in data))


def read_key_select(fd):
    ready, _, _ = select.select([fd], [], [], WAIT_SECONDS)
    if not ready:
        return None
    return os.read(fd, 32)


def read_key_poller(fd):
    if sys.platform == "darwin":
        kq = select.kqueue()
        try:
            event = select.kevent(fd, filter=select.KQ_FILTER_READ, flags=select.KQ_EV_ADD)
            events = kq.control([event], 1, WAIT_SECONDS)
        finally:
            kq.close()
        return os.read(fd, 32) if events else None
    poller = select.epoll()
    try:
        poller.register(fd, select.EPOLLIN)
        events = poller.poll(WAIT_SECONDS)
    finally:
        poller.close()
    return os.read(fd, 32) if events else None


def report(data):
    if data == b"":  # the test was skipped and said so
        return
    if data is None:
        print("  TIMEOUT: no key within %d seconds" % WAIT_SECONDS)
    else:
        print("  " + key_text(data))


def in_raw_mode(fd, read, alternate=False):
    saved = termios.tcgetattr(fd)
    try:
        if alternate:
            sys.stdout.write("\x1b[?1049h")
            sys.stdout.flush()
        tty.setraw(fd)
        return read(fd)
    finally:
        termios.tcsetattr(fd, termios.TCSADRAIN, saved)
        if alternate:
            sys.stdout.write("\x1b[?1049l")
            sys.stdout.flush()


def run_test(number, title, action):
    print()
    print("[%d] %s - press a key" % (number, title))
    sys.stdout.flush()
    try:
        report(action())
    except Exception as error:  # every failure is a result worth showing
        print("  FAILED: %s" % error)


def main():
    print("=== velto PTY diagnostic v2 ===")
    print("platform: %s %s" % (platform.system(), platform.machine()))
    print("stdin is a terminal: %s" % os.isatty(0))
    print("stdout is a terminal: %s" % os.isatty(1))
    for name in ("TERM", "TERM_PROGRAM", "VELTO_TERMINAL"):
        print("%s=%s" % (name, os.environ.get(name, "(unset)")))

    print()
    print("[1] terminal flags of standard input")
    try:
        attrs = termios.tcgetattr(0)
        size = os.get_terminal_size(0)
    except (termios.error, OSError) as error:
        print("  FAILED: %s" % error)
        return 1
    lflag = attrs[3]
    for flag in ("ICANON", "ECHO", "ISIG"):
        print("  %s: %s" % (flag, "on" if lflag & getattr(termios, flag) else "off"))
    print("  size: %d rows x %d columns" % (size.lines, size.columns))

    def controlling_terminal():
        fd = os.open("/dev/tty", os.O_RDWR)
        try:
            print("  /dev/tty opened; standard input is %s" % os.ttyname(0))
            return in_raw_mode(fd, read_key_select)
        finally:
            os.close(fd)

    def tty_raw():
        fd = os.open("/dev/tty", os.O_RDWR)
        try:
            return in_raw_mode(fd, read_key_select)
        finally:
            os.close(fd)

    def poller_raw():
        if sys.platform != "darwin" and not hasattr(select, "epoll"):
            print("  skipped (unsupported platform)")
            return b""
        return in_raw_mode(0, read_key_poller)

    run_test(2, "open /dev/tty and compare with standard input", controlling_terminal)
    run_test(3, "raw mode on standard input with select()", lambda: in_raw_mode(0, read_key_select))
    run_test(4, "raw mode with kqueue/epoll", poller_raw)
    run_test(5, "raw mode on /dev/tty with select()", tty_raw)
    run_test(6, "alternate screen with raw mode",
             lambda: in_raw_mode(0, read_key_select, alternate=True))

    print()
    print("Reading the results: a key shown in [3] to [6] reaches programs in raw mode;")
    print("a TIMEOUT where you pressed a key means that path loses input in this terminal;")
    print("a FAILED line names the call that did not work.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
