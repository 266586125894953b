#!/usr/bin/env python3
"""Black-box tests for the segundos executable.

Every check compares the whole of standard output byte for byte, checks that
standard error is empty, and checks the exit status.

Environment:
  SEGUNDOS             path of the executable under test (needed to run tests)
  SEGUNDOS_EMULATOR    command that runs it, ';'-separated (e.g. wine, qemu)
  SEGUNDOS_SYSTEM      the system it was built for, as CMAKE_SYSTEM_NAME names
                       it (default: this one); on Windows the line break is CR LF
  SEGUNDOS_CXX_LIBRARY the C++ library it was built with: libstdc++ (default)
                       or libc++; they read a long number differently, and
                       the memory test checks what each one does
  SEGUNDOS_SKIP        what the target cannot run at all, ';'-separated
                       NAME=REASON entries, NAME a group (Terminal) or a test
                       (Pipes.test_reader_gone_before_the_total); tests/
                       CMakeLists.txt sets it for the target it builds
  SEGUNDOS_WAIT        seconds a wait for the prompt or for one answer gives
                       up after (default 10, and 60 under an emulator); a
                       whole run with all of its input gets 120 s, and 720
                       under an emulator
  SEGUNDOS_SEED        seed of the randomized test (default 20261222)
  SEGUNDOS_STRICT      1: a test skipped for any reason but SEGUNDOS_SKIP
                       fails instead, naming what is missing; 0 or unset:
                       it is skipped. CI=true changes nothing, since CI
                       systems set it for every job, whatever it installs

What only some systems have (a pty, /dev/full, GNU time on PATH, tmux,
closing a child's descriptors before it starts) is looked for when the suite
starts, and a test that needs what is missing is skipped with the reason; so
is the screen test where tmux is there but cannot start. tmux runs on a
socket in a folder of the test's own, removed at the end, and reads no
configuration.

The whole output for 123456 is tests/output-123456, the bytes a Linux build
writes (CR LF for LF on Windows). Peak memory on very long inputs is compared
with the same input at 1 MB, so what the user or an emulator adds to every
run cancels out.

  test_segundos.py [NAME...]   run every test, or the groups and tests named
                               (Cases, Cases.test_table); exits 77 when every
                               test that ran was skipped
  test_segundos.py --list      one line for each test: its name, and for one
                               that does not run here a tab, "skip" (missing
                               here), "declared" (SEGUNDOS_SKIP) or "fail" (a
                               skip under SEGUNDOS_STRICT=1), a tab and the
                               reason
"""

import concurrent.futures
import os
import random
import select
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

try:
    import fcntl
    import termios
except ImportError:  # not on Windows
    fcntl = termios = None

EXE = os.environ.get("SEGUNDOS", "")
EMULATOR = [part for part in os.environ.get("SEGUNDOS_EMULATOR", "").split(";") if part]
COMMAND = EMULATOR + [EXE]
# The program's C runtime, not the emulator it runs under, decides how its
# streams behave.
WINDOWS = os.environ.get("SEGUNDOS_SYSTEM", "Windows" if os.name == "nt" else "") == "Windows"
POSIX_HOST = os.name == "posix"
EOL = b"\r\n" if WINDOWS else b"\n"
CXX_LIBRARY = os.environ.get("SEGUNDOS_CXX_LIBRARY", "libstdc++")
SEED = int(os.environ.get("SEGUNDOS_SEED", "20261222"))
STRICT = os.environ.get("SEGUNDOS_STRICT", "")
if STRICT not in ("", "0", "1"):
    sys.exit(f"SEGUNDOS_STRICT is 1 (a skip fails) or 0, not {STRICT!r}")
STRICT = STRICT == "1"
# Under an emulator every limit below is six times longer.
SLOWER = 6 if EMULATOR else 1
# A whole run, all of its input given at once: natively the longest (30 MB of
# digits) takes well under a second; under qemu on an idle core, about 4 s.
TIMEOUT = 120 * SLOWER
# A wait for the prompt or for the answer to one line typed: natively both come
# in a millisecond or two, so after 10 s the program is stuck. The prompt takes
# about 30 ms under qemu and half a second under Wine; with every wait cut to
# 1 s, the suite still passed under both on 2 cores running 4 tests at once,
# so 60 s leaves a wide margin on a loaded machine.
WAIT = float(os.environ.get("SEGUNDOS_WAIT") or 10 * SLOWER)
EXPECTED_123456 = os.path.join(os.path.dirname(os.path.abspath(__file__)), "output-123456")

PROMPT = b" Digite a hora no formato \tHHMMSS  "
LABEL = EOL + b"Ototal de segundos eh: "


def posix_host_only(test):
    return unittest.skipUnless(POSIX_HOST, "needs a POSIX system to run the tests on")(test)


def strict_failure(reason):
    return f"skipped, and under SEGUNDOS_STRICT=1 a skip fails: {reason}"


def lacking(test, reason):
    """Skip `test` for what this machine lacks, as found while it runs; under
    SEGUNDOS_STRICT=1 fail it instead."""
    if STRICT:
        test.fail(strict_failure(reason))
    test.skipTest(reason)


def gnu_time():
    """GNU time, which reports peak memory with -f %M, as found on PATH:
    (its path, None), or (None, why it is missing)."""
    path = shutil.which("time")
    if path is None:
        return None, "needs GNU time, and there is no time on PATH"
    try:
        probe = subprocess.run([path, "-f", "%M", sys.executable, "-c", ""],
                               capture_output=True, timeout=TIMEOUT)
    except (OSError, subprocess.TimeoutExpired) as e:
        return None, f"needs GNU time, and {path} does not run: {e}"
    if probe.returncode != 0 or not probe.stderr.strip().isdigit():
        return None, f"needs GNU time, and {path} does not report peak memory with -f %M"
    return path, None


GNU_TIME, GNU_TIME_MISSING = gnu_time()


def output(total):
    """The whole of standard output for a run that prints `total`."""
    return PROMPT + LABEL + str(total).encode("ascii")


def run(data, args=(), before=(), **kwargs):
    """Run the program with `data` as standard input: bytes, or a file, read
    from its start; `before` is a command that runs the program (GNU time)."""
    # Under heavy parallel load Wine now and then fails to start a process or
    # trips over its own exit (no output, or an assertion of its loader on
    # standard error). The program always writes its prompt, never writes to
    # standard error and exits 0 or 1, so a run that shows none of that did
    # not run properly and is tried again. The same input gives the same
    # result, so a fault of the program still shows.
    for _ in range(3 if EMULATOR and WINDOWS else 1):
        if hasattr(data, "seek"):
            data.seek(0)
            kwargs["stdin"] = data
        else:
            kwargs["input"] = data
        result = subprocess.run([*before, *COMMAND, *args], capture_output=True,
                                timeout=TIMEOUT, **kwargs)
        if result.stdout and not result.stderr and result.returncode in (0, 1):
            break
    return result


def read_from(fd, seconds, size=None):
    """What arrives on fd within `seconds`: up to end of file, or until `size`
    bytes have arrived."""
    got = b""
    deadline = time.monotonic() + seconds
    while (size is None or len(got) < size) and (left := deadline - time.monotonic()) > 0:
        if not select.select([fd], [], [], left)[0]:
            break
        try:
            chunk = os.read(fd, 4096 if size is None else size - len(got))
        except OSError:  # a pty master reads EIO once the other side is gone
            break
        if not chunk:
            break
        got += chunk
    return got


class Program(unittest.TestCase):
    def assertRun(self, result, total, status):
        self.assertEqual(result.stdout, output(total))
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.returncode, status)

    def start(self, **kwargs):
        """The program started with pipes, killed at the end of the test."""
        options = dict(stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        proc = subprocess.Popen(COMMAND, **{**options, **kwargs})
        self.addCleanup(proc.__exit__, None, None, None)  # closes the pipes, reaps it
        self.addCleanup(proc.kill)
        return proc


# What is typed, the total printed, the exit status.
CASES = [
    # times of day
    (b"123456\n", 45296, 0),
    (b"083000\n", 30600, 0),
    (b"000000\n", 0, 0),
    (b"235959\n", 86399, 0),
    (b"3045\n", 1845, 0),
    (b"7\n", 7, 0),
    (b"1234567\n", 85567, 0),
    (b"999999\n", 362439, 0),
    (b"-123456\n", -45296, 0),
    (b"+010203\n", 3723, 0),
    (b"12:30:45\n", 12, 0),
    # digits are always decimal
    (b"08\n", 8, 0),
    (b"0x1F\n", 0, 0),
    (b"00000000000000000000123456\n", 45296, 0),
    (b"-0\n", 0, 0),
    # the ends of the range of int
    (b"2147483647\n", 175007, 0),
    (b"-2147483648\n", -175008, 0),
    # blanks and empty lines before the number
    (b"\n\n\n123456\n", 45296, 0),
    (b"  \t 123456\n", 45296, 0),
    (b"\v\f\r\n \t235959\n", 86399, 0),
    (b"\r\n123456\r\n", 45296, 0),
    # text after the number
    (b"123456 e mais texto\n", 45296, 0),
    (b"123456abc\n", 45296, 0),
    (b"123456 235959\n", 45296, 0),
    (b"7\nsegunda linha\n", 7, 0),
    # input that ends right after the digits
    (b"123456", 45296, 0),
    (b"-7", -7, 0),
    # no number: nothing at all, only blanks, not a digit, a lone sign
    (b"", 0, 1),
    (b"\n\n \t\n", 0, 1),
    (b"abc\n", 0, 1),
    (b":30\n", 0, 1),
    (b"+\n", 0, 1),
    (b"-", 0, 1),
    (b"- 5\n", 0, 1),
    (b"+-5\n", 0, 1),
    # out of the range of int
    (b"2147483648\n", 0, 1),
    (b"-2147483649\n", 0, 1),
    (b"99999999999999999999\n", 0, 1),
]


class Cases(Program):
    def test_table(self):
        for typed, total, status in CASES:
            with self.subTest(typed=typed):
                self.assertRun(run(typed), total, status)

    def test_whole_output_for_123456(self):
        # tests/output-123456 holds the bytes of a Linux build, the same file CI
        # compares installed programs with; a Windows build ends lines with CR LF.
        with open(EXPECTED_123456, "rb") as f:
            expected = f.read()
        if WINDOWS:
            expected = expected.replace(b"\n", b"\r\n")
        result = run(b"123456\n")
        self.assertEqual(result.stdout, expected)
        self.assertEqual((result.stderr, result.returncode), (b"", 0))


class Surroundings(Program):
    def test_arguments_are_ignored(self):
        for args in (["--help"], ["-v", "235959"], ["--", "a b", ""]):
            with self.subTest(args=args):
                self.assertRun(run(b"123456\n", args), 45296, 0)

    def test_locale_changes_nothing(self):
        for name in ("pt_BR.UTF-8", "de_DE.UTF-8", "C.UTF-8", "POSIX"):
            env = dict(os.environ, LC_ALL=name, LANG=name, LC_NUMERIC=name)
            with self.subTest(locale=name):
                self.assertRun(run(b"-1234567\n", env=env), -85567, 0)

    def test_empty_environment(self):
        # An emulator keeps only what it needs itself.
        env = {k: v for k, v in os.environ.items()
               if EMULATOR and (k.startswith("WINE") or k == "HOME")}
        self.assertRun(run(b"235959\n", env=env), 86399, 0)

    def test_rest_of_a_file_is_left_unread(self):
        # A shell script may read the rest of its input after the program.
        for data, total, consumed in ((b"123456 resto\nlinha\n", 45296, 6),
                                      (b"\n\n  42:00\n", 42, 6),
                                      (b"+7", 7, 2)):
            with self.subTest(data=data), tempfile.TemporaryFile() as f:
                f.write(data)
                self.assertRun(run(f), total, 0)
                self.assertEqual(os.lseek(f.fileno(), 0, os.SEEK_CUR), consumed)


class Pipes(Program):
    def test_prompt_comes_before_any_input(self):
        # A thread does the reading: not every system can select() on a pipe.
        def read_prompt(fd):
            got = b""
            while len(got) < len(PROMPT) and (chunk := os.read(fd, len(PROMPT) - len(got))):
                got += chunk
            return got

        proc = self.start()
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            reading = pool.submit(read_prompt, proc.stdout.fileno())
            try:
                prompt = reading.result(timeout=WAIT)
            except concurrent.futures.TimeoutError:
                proc.kill()  # which ends the read
                self.fail(f"no prompt within {WAIT:g} s with no input written")
        self.assertEqual(prompt, PROMPT)
        self.assertIsNone(proc.poll(), "the program must wait for input")
        rest, err = proc.communicate(b"123456\n", timeout=WAIT)
        self.assertEqual(prompt + rest, output(45296))
        self.assertEqual(err, b"")
        self.assertEqual(proc.returncode, 0)

    @posix_host_only
    def test_reader_gone_before_the_total(self):
        # Like any command in a pipeline whose reader has quit (`| head -c 5`).
        proc = self.start()
        self.assertEqual(read_from(proc.stdout.fileno(), WAIT, len(PROMPT)), PROMPT)
        proc.stdout.close()
        _, err = proc.communicate(b"123456\n", timeout=WAIT)
        self.assertEqual(err, b"")
        self.assertEqual(proc.returncode, -signal.SIGPIPE)


def pty_missing():
    """Why this system cannot run the program at a pty, or None."""
    if termios is None or not hasattr(termios, "TIOCSCTTY"):
        return "needs the fcntl and termios modules, with TIOCSCTTY"
    try:
        for fd in os.openpty():
            os.close(fd)
    except (AttributeError, OSError) as e:
        return f"no pty here: {getattr(e, 'strerror', None) or e}"
    return None


PTY_MISSING = pty_missing()


@unittest.skipIf(PTY_MISSING, PTY_MISSING)
class Terminal(unittest.TestCase):
    """The program at a pseudo-terminal, as a person at the console sees it."""

    def start(self):
        master, slave = os.openpty()
        self.proc = subprocess.Popen(
            COMMAND, stdin=slave, stdout=slave, stderr=subprocess.PIPE,
            start_new_session=True,
            preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        os.close(slave)
        self.master = master
        self.addCleanup(os.close, master)
        self.addCleanup(self.proc.stderr.close)
        self.addCleanup(self.proc.wait)
        self.addCleanup(self.proc.kill)
        self.assertEqual(read_from(master, WAIT, len(PROMPT)), PROMPT)

    def waiting(self):
        """Nothing more is written for a while and the program keeps waiting."""
        self.assertEqual(read_from(self.master, 0.3), b"")
        self.assertIsNone(self.proc.poll())

    def type(self, keys, echo):
        os.write(self.master, keys)
        self.assertEqual(read_from(self.master, WAIT, len(echo)), echo)

    def finish(self):
        """What is written from here to the end, and how the program ended."""
        rest = read_from(self.master, WAIT)
        status = self.proc.wait(timeout=WAIT)
        self.assertEqual(self.proc.stderr.read(), b"")
        return rest, status

    def test_prompt_then_result(self):
        self.start()
        self.waiting()
        self.type(b"123456\r", b"123456\r\n")
        self.assertEqual(self.finish(), (b"\r\nOtotal de segundos eh: 45296", 0))

    def test_empty_lines_are_passed_over(self):
        self.start()
        for _ in range(3):
            self.type(b"\r", b"\r\n")
            self.waiting()
        self.type(b"  \t\r", b"  \t\r\n")
        self.waiting()
        self.type(b"235959\r", b"235959\r\n")
        self.assertEqual(self.finish(), (b"\r\nOtotal de segundos eh: 86399", 0))

    def test_interrupt_while_waiting(self):
        self.start()
        self.waiting()
        os.write(self.master, b"\x03")
        rest, status = self.finish()
        self.assertEqual(status, -signal.SIGINT)
        self.assertIn(rest, (b"", b"^C"))  # the terminal's own echo, if any

    def test_end_of_input_typed(self):
        self.start()
        os.write(self.master, b"\x04")
        self.assertEqual(self.finish(), (b"\r\nOtotal de segundos eh: 0", 1))

    @unittest.skipIf(shutil.which("tmux") is None, "tmux is not installed")
    def test_screen(self):
        """The screen itself, drawn by a real terminal emulator."""
        # A server of the test's own, on a socket in its own folder, not one
        # in /tmp/tmux-UID that would be left behind (and that some builders
        # cannot write). Cleanups run last first: the server is killed, then
        # the folder removed.
        folder = tempfile.mkdtemp(prefix="segundos-tmux-")
        self.addCleanup(shutil.rmtree, folder)
        base = ["tmux", "-S", os.path.join(folder, "socket"), "-f", os.devnull]
        self.addCleanup(subprocess.run, [*base, "kill-server"], capture_output=True,
                        timeout=WAIT)

        def tmux(*args, check=True):
            return subprocess.run([*base, *args], capture_output=True, text=True,
                                  check=check, timeout=WAIT)

        # The sleep keeps the pane open, so the cursor can be read after the
        # program has ended.
        script = shlex.join(COMMAND) + "; exec sleep 60"
        started = tmux("new-session", "-d", "-x", "80", "-y", "24", "sh", "-c", script,
                       check=False)
        if started.returncode != 0:
            lacking(self, "tmux cannot start here: "
                    + (started.stderr.strip() or f"its new-session exited {started.returncode}"))

        def screen(until):
            deadline = time.monotonic() + WAIT
            while True:
                lines = tmux("capture-pane", "-p").stdout.rstrip("\n").split("\n")
                if until in lines[-1] or time.monotonic() > deadline:
                    return lines
                time.sleep(0.05)

        prompt = PROMPT.decode().expandtabs(8)
        self.assertEqual(screen(until="HHMMSS"), [prompt.rstrip()])
        tmux("send-keys", "123456", "Enter")
        self.assertEqual(screen(until="45296"),
                         [prompt + "123456", "", "Ototal de segundos eh: 45296"])
        self.assertEqual(tmux("display-message", "-p", "#{cursor_x},#{cursor_y}").stdout,
                         "28,2\n")


# Very long inputs: each is written at two sizes, about 1 MB and 30 MB, made
# of `unit` between `head` and `tail`; `number` says whether the unit is part
# of the number read.
LONG_INPUTS = [
    # name, head, unit, tail, total, status, number
    ("digits", b"", b"9", b"\n", 0, 1, True),
    ("zeros", b"", b"0", b"123456\n", 45296, 0, True),
    ("a sign and digits", b"-", b"1", b"", 0, 1, True),
    ("empty lines", b"", b"\n", b"235959\n", 86399, 0, False),
    ("blank lines", b"", b" \t\r\n", b"7", 7, 0, False),
]
MB = 1_000_000
# What grows in memory with the length of the input, by C++ library. The
# program reads with the stream's own formatted input. libstdc++ turns the
# digits into a number as they come, so every input reads in the same memory.
# libc++ first keeps every character of the number (sign, zeros and all
# digits) in a buffer it doubles as needed, and only then converts it: the
# peak grows by a byte or more for each digit, while the blanks skipped before
# the number are never kept. Any other library is held to flat memory.
KEEPS_THE_NUMBER = {"libc++"}
# The most a 30 MB input may take beyond its 1 MB twin where nothing is kept.
FLAT_KIB = 4096


class Faults(Program):
    @unittest.skipUnless(os.path.exists("/dev/full"), "needs /dev/full")
    def test_output_that_cannot_be_written(self):
        with open("/dev/full", "wb") as full:
            result = subprocess.run(COMMAND, input=b"123456\n", stdout=full,
                                    stderr=subprocess.PIPE, timeout=TIMEOUT)
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.returncode, 1)

    @posix_host_only
    def test_closed_standard_output(self):
        result = subprocess.run(COMMAND, input=b"123456\n", stderr=subprocess.PIPE,
                                preexec_fn=lambda: os.close(1), timeout=TIMEOUT)
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.returncode, 1)

    def test_no_standard_input(self):
        with open(os.devnull, "rb") as null:
            self.assertRun(run(null), 0, 1)

    @posix_host_only
    def test_closed_standard_input(self):
        self.assertRun(run(None, stdin=None, preexec_fn=lambda: os.close(0)), 0, 1)

    @unittest.skipUnless(GNU_TIME, GNU_TIME_MISSING)
    def test_memory_on_very_long_input(self):
        # Growth is measured against the same input at 1 MB, not against a
        # short run, so what the system or an emulator adds to every run for
        # any input (the user, Wine, qemu) is left out.
        def peak(head, unit, megabytes, tail, total, status):
            """Peak RSS in KiB of a run on head, `megabytes` MB of unit, tail."""
            with tempfile.TemporaryFile() as f, tempfile.NamedTemporaryFile("r") as report:
                f.write(head)
                block = unit * (MB // len(unit))
                for _ in range(megabytes):
                    f.write(block)
                f.write(tail)
                self.assertRun(run(f, before=[GNU_TIME, "-f", "%M", "-o", report.name]),
                               total, status)
                return int(report.read().split()[-1])

        keeps = CXX_LIBRARY in KEEPS_THE_NUMBER
        for name, head, unit, tail, total, status, number in LONG_INPUTS:
            with self.subTest(name):
                small = peak(head, unit, 1, tail, total, status)
                large = peak(head, unit, 30, tail, total, status)
                growth = large - small
                seen = (f"{name} with {CXX_LIBRARY}: peak {small} KiB on 1 MB, "
                        f"{large} KiB on 30 MB")
                print(seen, file=sys.stderr)
                if keeps and number:
                    self.assertGreaterEqual(growth * 1024, 29 * MB, seen)
                else:
                    self.assertLess(growth, FLAT_KIB, seen)


BLANKS = b" \t\n\v\f\r"
DIGITS = b"0123456789"


def oracle(data):
    """The total and exit status the program must give for `data`, from the rules:
    skip blanks, one optional sign, decimal digits; no digits or a value outside
    int means 0 and status 1; otherwise the last six digits as HHMMSS, each pair
    weighted unchecked, with the sign of the number."""
    i = 0
    while i < len(data) and data[i] in BLANKS:
        i += 1
    negative = i < len(data) and data[i] == ord("-")
    if i < len(data) and data[i] in b"+-":
        i += 1
    j = i
    while j < len(data) and data[j] in DIGITS:
        j += 1
    digits = data[i:j].decode("ascii")
    if not digits or not -2**31 <= (-1 if negative else 1) * int(digits) < 2**31:
        return 0, 1
    hhmmss = digits.zfill(6)[-6:]
    total = int(hhmmss[0:2]) * 3600 + int(hhmmss[2:4]) * 60 + int(hhmmss[4:6])
    return -total if negative else total, 0


class Random(unittest.TestCase):
    # Each kind of input 3000 times, a third of that under an emulator, where
    # a run costs a hundred times more: the numbers are the same source's on
    # every CPU, which the native suite puts through all of them, and the
    # emulated one through the table of cases whole.
    EACH = 1000 if EMULATOR else 3000

    def test_against_oracle(self):
        rng = random.Random(SEED)
        inputs = []
        for _ in range(self.EACH):
            n = rng.choice((rng.randint(-2**31, 2**31 - 1),
                            rng.randint(-9999999, 9999999),
                            rng.randint(0, 235959)))
            text = (rng.choice(("", "+")) if n >= 0 else "-") + "0" * rng.randint(0, 3) + str(abs(n))
            inputs.append(rng.choice(("", " ", "\n\n", "\t")).encode() + text.encode()
                          + rng.choice(("\n", "", " x\n", ":00\n")).encode())
        alphabet = DIGITS * 3 + BLANKS + b"+-+-:xX\x00\xff" + bytes(range(256))
        for _ in range(self.EACH):
            inputs.append(bytes(rng.choice(alphabet) for _ in range(rng.randint(0, 12))))

        def check(data):
            result = run(data)
            total, status = oracle(data)
            if (result.stdout, result.stderr, result.returncode) != (output(total), b"", status):
                return data, result.stdout, result.stderr, result.returncode, total, status
            return None

        workers = min(os.cpu_count() or 2, 8 if EMULATOR else 32)
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            failures = [f for f in pool.map(check, inputs) if f]
        self.assertEqual(failures[:5], [], f"{len(failures)} of {len(inputs)} inputs differ (seed {SEED})")


def declared_skips():
    """SEGUNDOS_SKIP as {name: reason}."""
    skips = {}
    for entry in os.environ.get("SEGUNDOS_SKIP", "").split(";"):
        name, _, reason = entry.partition("=")
        if name.strip():
            skips[name.strip()] = reason.strip() or "declared for this target"
    return skips


def settle_skips():
    """Skip what SEGUNDOS_SKIP names and, under SEGUNDOS_STRICT=1, turn every
    other skip into a failure. Returns (name, how, reason) for every test,
    `how` being "" for a test that runs, "skip", "declared" or "fail"."""
    declared = declared_skips()
    tests = []
    for group in [c for c in globals().values()
                  if isinstance(c, type) and issubclass(c, unittest.TestCase)]:
        group_skip = group.__dict__.get("__unittest_skip__") and group.__unittest_skip_why__
        # Each test carries its own skip from here, so that a test of a
        # skipped group can be declared or made to fail on its own.
        group.__unittest_skip__ = False
        for method in unittest.defaultTestLoader.getTestCaseNames(group):
            name = f"{group.__name__}.{method}"
            test = getattr(group, method)
            reason = declared.get(name, declared.get(group.__name__))
            if reason is not None:
                how = "declared"
            else:
                reason = (getattr(test, "__unittest_skip__", False)
                          and test.__unittest_skip_why__) or group_skip
                how = ("fail" if STRICT else "skip") if reason else ""
            if how == "fail":
                def test(self, reason=reason):
                    self.fail(strict_failure(reason))
            elif how:
                test = unittest.skip(reason)(test)
            setattr(group, method, test)
            tests.append((name, how, reason or ""))
    unknown = set(declared) - {name for name, _, _ in tests} - {
        name.partition(".")[0] for name, _, _ in tests}
    if unknown:
        sys.exit(f"SEGUNDOS_SKIP names no test or group here: {', '.join(sorted(unknown))}")
    return tests


if __name__ == "__main__":
    # Settled here, once every class of the module is defined.
    tests = settle_skips()
    if sys.argv[1:] == ["--list"]:
        for name, how, reason in tests:
            print(f"{name}\t{how}\t{reason}" if how else name)
        sys.exit(0)
    if not EXE:
        sys.exit("SEGUNDOS must name the executable under test")
    program = unittest.main(exit=False, verbosity=2)
    result = program.result
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(77 if result.testsRun and len(result.skipped) == result.testsRun else 0)
