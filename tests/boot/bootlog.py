"""The serial log of a boot as text, and what the probe kernel and the test
loader report in it.

The log is COM1 as QEMU wrote it. Firmware consoles mirror their screen there
with terminal escapes (the screen mode's ESC [ = 3 h among them) and carriage
returns; strip_ansi takes those out (and keeps the carriage returns on
request, for checks of a stage's own line ends).

The probe's report is "PROBE-BEGIN", one "PROBE key=value" line per field and
"PROBE-RESULT PASS" or "PROBE-RESULT FAIL name,name,..." (probe/README.md); the
test loader writes "TESTLOADER key=value" notes (testloader/README.md).
"""
import re

ANSI = re.compile(r"\x1b\[[0-9;?=]*[A-Za-z]|\x1b[()][A-Za-z0-9]|\x1b[=>c]")


def strip_ansi(text, keep_cr=False):
    text = ANSI.sub("", text)
    return text if keep_cr else text.replace("\r", "")


def read_log(path, encoding="utf-8"):
    """The serial log as text (escapes kept); empty when QEMU never wrote it."""
    try:
        with open(path, "rb") as f:
            return f.read().decode(encoding, errors="replace")
    except OSError:
        return ""


def parse_report(text):
    """Returns (fields, result, reasons, began) from a serial log: the
    "PROBE key=value" fields, the word after the last "PROBE-RESULT", the
    reasons of a failing result and whether "PROBE-BEGIN" was seen."""
    fields, result, reasons, began = {}, None, [], False
    for line in text.splitlines():
        if line.startswith("PROBE-BEGIN"):
            began = True
        elif line.startswith("PROBE-RESULT "):
            words = line.split()
            result = words[1] if len(words) > 1 else ""
            reasons = words[2].split(",") if len(words) > 2 else []
        elif line.startswith("PROBE "):
            key, sep, value = line[len("PROBE "):].partition("=")
            if sep:
                fields[key] = value
    return fields, result, reasons, began


def loader_notes(text):
    """The test loader's "TESTLOADER key=value" notes of a serial log (the last
    one wins where a key repeats)."""
    notes = {}
    for line in text.splitlines():
        if line.startswith("TESTLOADER "):
            key, sep, value = line[len("TESTLOADER "):].partition("=")
            if sep:
                notes[key] = value
    return notes


def report_fields(text):
    """The probe's fields and, as loader.KEY, the test loader's notes."""
    fields = parse_report(text)[0]
    fields.update({f"loader.{key}": value for key, value in loader_notes(text).items()})
    return fields


def as_number(text):
    try:
        return int(text, 0)
    except (TypeError, ValueError):
        return None
