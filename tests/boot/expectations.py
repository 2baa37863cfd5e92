"""What one boot must show: how the QEMU run ended, the probe kernel's result,
the fields of its report, lines of the serial log and the log as a whole.

Every check returns the list of its problems, empty when the boot showed what
was expected. The expectations are the runner's options (bootharness.py):

  ending
    --expect-exit N|halted|timeout
        N: QEMU's exit status (isa-debug-exit: (code << 1) | 1; 33 the probe
        passed, 35 it failed, 37 the test loader refused); halted: the
        processor sits in a halt loop (--halt-cs, --halt-in say where);
        timeout: the run lasts its whole time limit. Default: 33 for a PASS
        result, 35 for FAIL, none for NONE. Any other run that reaches its
        time limit fails; one ended by --until is not judged by its status.
    --expect-result PASS|FAIL|NONE
        PASS (default): the log ends with "PROBE-RESULT PASS", the probe's
        last word before it leaves QEMU; FAIL: the probe's result is FAIL;
        NONE: the probe never started.
  the log
    --expect-log REGEX       the whole log (escapes and carriage returns
                             removed, trailing newlines too) matches, searched
                             with "." across lines: \\A and \\Z anchor at its ends
    --expect-raw-log REGEX   the same for the log with its carriage returns kept
    --expect-line REGEX      some line matches (searched, ^ and $ at line ends)
    --expect-no-line REGEX   no line matches
  report fields (a test loader note KEY is the field loader.KEY)
    --expect KEY=VALUE       numbers compare by value, so 0x10 matches 16
    --expect-re KEY=REGEX    the value matches in full
    --expect-bits KEY=MASK:VALUE   the value AND MASK is VALUE
    --expect-same KEY=OTHER  two fields report the same value
    --expect-absent KEY      the report has no such field
  the boot's data
    --check-initrd           ramdisk.size and ramdisk.crc32 are those of --initrd
    --block-intact           every setup-header field the image owns arrives
                             unchanged in the block the probe reports
"""
import re
import zlib

from bootlog import as_number, parse_report, report_fields

EXIT_PASS = (0x10 << 1) | 1
EXIT_FAIL = (0x11 << 1) | 1
EXIT_LOADER_ERROR = (0x12 << 1) | 1

RESULT_EXIT = {"PASS": EXIT_PASS, "FAIL": EXIT_FAIL}
# A passing boot's log ends with the probe's result line.
PASS_END = r"PROBE-RESULT PASS\Z"
UNTIL = "stopped at the --until line"


class Run:
    """One boot as the runner saw it. ended: the exit status as text, or
    "timeout", UNTIL (the runner stopped it at an --until line), "halted" or
    how a halt missed the place asked for ("halted under CS 0x8")."""

    def __init__(self, ended, text, raw=None, timeout=None):
        self.ended, self.text, self.timeout = ended, text, timeout
        # The log with its carriage returns kept (text without them).
        self.raw = text if raw is None else raw


def values_match(expected, actual):
    if actual is None:
        return False
    e, a = as_number(expected), as_number(actual)
    if e is not None and a is not None:
        return e == a
    return expected == actual


def wanted_exit(run, a):
    """The ending --expect-exit asks for, as Run.ended writes it (None: any)."""
    if a.expect_exit is not None:
        return str(a.expect_exit)
    if run.ended == UNTIL:
        return None
    want = RESULT_EXIT.get(a.expect_result)
    return None if want is None else str(want)


def ending(run, a):
    want = wanted_exit(run, a)
    if want is not None and run.ended != want:
        return [f"QEMU ended with {run.ended}, expected {want}"]
    if want is None and run.ended == "timeout":
        return [f"QEMU ran into its time limit of {run.timeout} s"]
    return []


def result(run, a):
    _, got, reasons, began = parse_report(run.text)
    if a.expect_result == "PASS":
        if got != "PASS" or not re.search(PASS_END, run.text.rstrip("\n")):
            return [f"serial log does not match: {PASS_END!r}"]
    elif a.expect_result == "NONE":
        if began:
            return ["the probe ran, but this scenario expects it not to"]
    elif got != a.expect_result:
        return [f"probe result {got!r}, expected {a.expect_result!r}"
                + (" (no report: the probe never started)" if not began else "")]
    return []


def whole_log(run, a):
    problems = []
    for pattern in a.expect_log:
        if not re.search(pattern, run.text.rstrip("\n"), re.S):
            problems.append(f"serial log does not match: {pattern!r}")
    for pattern in a.expect_raw_log:
        if not re.search(pattern, run.raw, re.S):
            problems.append(f"raw serial log does not match: {pattern!r}")
    return problems


def lines(run, a):
    problems = []
    for pattern in a.expect_line:
        if not re.search(pattern, run.text, re.M):
            problems.append(f"no line matches /{pattern}/")
    for pattern in a.expect_no_line:
        match = re.search(pattern, run.text, re.M)
        if match:
            problems.append(f"a line matches /{pattern}/: {match.group(0)!r}")
    return problems


def fields(report, a):
    problems = []
    for item in a.expect:
        key, _, value = item.partition("=")
        if not values_match(value, report.get(key)):
            problems.append(f"{key}={report.get(key)!r}, expected {value!r}")
    for item in a.expect_re:
        key, _, pattern = item.partition("=")
        if key not in report or not re.fullmatch(pattern, report[key]):
            problems.append(f"{key}={report.get(key)!r} does not match /{pattern}/")
    for item in a.expect_bits:
        key, _, rule = item.partition("=")
        mask, _, value = rule.partition(":")
        actual = as_number(report.get(key))
        if actual is None or actual & int(mask, 0) != int(value, 0):
            problems.append(f"{key}={report.get(key)!r}, expected bits {mask} to be {value}")
    for item in a.expect_same:
        key, _, other = item.partition("=")
        if key not in report or not values_match(report[key], report.get(other)):
            problems.append(f"{key}={report.get(key)!r} differs from {other}={report.get(other)!r}")
    for key in a.expect_absent:
        if key in report:
            problems.append(f"{key}={report[key]!r} reported, expected no such field")
    return problems


def initrd(report, a):
    if not (a.check_initrd and a.initrd):
        return []
    with open(a.initrd, "rb") as f:
        data = f.read()
    problems = []
    for key, value in (("ramdisk.size", len(data)), ("ramdisk.crc32", zlib.crc32(data))):
        if as_number(report.get(key)) != value:
            problems.append(f"{key}={report.get(key)!r}, expected {value:#x} from {a.initrd}")
    return problems


def block_intact(report, image_fields):
    """image_fields: {report key: value in the image file}."""
    problems = []
    for key, want in image_fields.items():
        got = report.get(key)
        if as_number(got) != want:
            problems.append(f"{key}: block has {got}, image has {want:#x}")
    return problems


def check(run, a, image_fields=None):
    """Every problem of one boot, the ending and the result first."""
    report = report_fields(run.text)
    problems = ending(run, a) + result(run, a) + whole_log(run, a) + fields(report, a) + lines(run, a)
    problems += initrd(report, a)
    if a.block_intact:
        problems += block_intact(report, image_fields or {})
    return problems
