#!/usr/bin/env python3
"""Shows one boot of scripts/boot.sh: the image's own messages, the probe
kernel's report and a closing line that says what happened.

    boot_summary.py --road ROAD --log SERIAL.LOG --judge JUDGE.TXT --status N

The exit status is 0 only when the probe kernel reported PASS and QEMU ended as
the probe's pass asks (status 33); otherwise 1.
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "boot"))
from bootlog import parse_report, read_log, strip_ansi  # noqa: E402

ROADS = {
    "grub16": ("GRUB linux16", "real-mode stage"),
    "grub": ("GRUB linux", "32-bit entry"),
    "kernel": ("QEMU -kernel under SeaBIOS", "real-mode stage"),
    "ovmf": ("OVMF x64 -kernel", "PE entry"),
}

# The lines of the report worth a first look; the whole report stays in the log.
HEADLINE_KEYS = ("phys_base", "virt_base", "delta", "paging_levels", "hdr.type_of_loader",
                 "hdr.loadflags", "cmdline", "e820.count", "ramdisk.size")

# What a client prints before it hands over, which is not the image's.
CLIENT_NOISE = ("Booting `bootimage'", "BdsDxe:", "EFI stub: Loaded", "Welcome to GRUB")


def split_log(text):
    """(image messages, report lines) of a serial log without its escapes."""
    lines = text.splitlines()
    begin = next((i for i, line in enumerate(lines) if "PROBE-BEGIN" in line), None)
    before = lines if begin is None else lines[:begin] + [lines[begin].split("PROBE-BEGIN")[0]]
    report = [] if begin is None else ["PROBE-BEGIN"] + lines[begin + 1:]
    start = 0
    for i, line in enumerate(before):
        if "Booting `bootimage'" in line:
            start = i + 1
    messages = [line.rstrip() for line in before[start:] if line.strip()]
    messages = [m for m in messages if not any(n in m for n in CLIENT_NOISE)]
    return messages, report


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--road", required=True, choices=sorted(ROADS))
    ap.add_argument("--log", required=True)
    ap.add_argument("--judge", required=True)
    ap.add_argument("--status", type=int, required=True)
    a = ap.parse_args()

    text = strip_ansi(read_log(a.log, "latin-1"))
    messages, report = split_log(text)
    values = parse_report("\n".join(report))[0]
    result = next((line for line in report if line.startswith("PROBE-RESULT")), None)

    print("---- the image's messages ----")
    print("\n".join(messages) if messages else "(none)")
    print("---- the probe kernel's report (whole report in %s) ----" % a.log)
    if report:
        for line in report:
            key = line[6:].partition("=")[0] if line.startswith("PROBE ") else ""
            if key in HEADLINE_KEYS or key.startswith("check.") or line.startswith("PROBE-RESULT"):
                print(line)
        if not result:
            print("(the report stops before its result line)")
    else:
        print("(no report: the probe kernel never ran)")

    problems = []
    try:
        with open(a.judge, encoding="utf-8", errors="replace") as f:
            for line in f:
                if line.startswith("---- serial log"):
                    break
                if line.strip():
                    problems.append(line.strip())
    except OSError:
        pass
    if problems:
        print("---- what went wrong ----")
        print("\n".join(problems))

    loader, entry = ROADS[a.road]
    passed = a.status == 0 and result == "PROBE-RESULT PASS"
    if values.get("phys_base"):
        landed = "kernel at phys %s virt %s, %s-level paging" % (
            values.get("phys_base"), values.get("virt_base", "?"), values.get("paging_levels", "?"))
    else:
        landed = "the kernel never reported where it landed"
    verdict = "PASS" if passed else "FAIL"
    detail = result[len("PROBE-RESULT "):] if result else "no probe result"
    status = 0 if passed else 1
    print(f"boot.sh: {verdict}: {loader} -> the image's {entry}"
          f" (type_of_loader {values.get('hdr.type_of_loader', '?')}); {landed}; probe {detail};"
          f" exit status {status}")
    return status


if __name__ == "__main__":
    sys.exit(main())
