#!/usr/bin/env python3
"""Boot tests of the firmware path that need more than one boot or a boot
manager of their own, under OVMF x64 (q35, a fresh variable store per boot, no
network device). Each boot must end in the probe kernel's passing report, with
the image's loader type and signature, and a memory table whose RAM covers the
probe's pages.

  firmware_boots.py placement --image IMAGE --cmdline TEXT --boots N
        --physical fixed|varies --virtual fixed|varies
      boots IMAGE N times through QEMU's -kernel and checks how the probe's
      physical and virtual placement behave across the boots.
  firmware_boots.py systemd-boot --image IMAGE --cmdline TEXT
      boots IMAGE from a systemd-boot entry whose options are TEXT.

Serial logs go to --log-dir; a failing run keeps them and prints the tail."""
import argparse
import os
import re
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "boot"))
import qemuboot  # noqa: E402

SYSTEMD_BOOT = "/usr/lib/systemd/boot/efi/systemd-bootx64.efi"
PROBE_PASS_EXIT = qemuboot.EXIT_PASS


def boot(work, tag, extra, timeout):
    log = os.path.join(work, f"{tag}.serial.log")
    firmware, _ = qemuboot.firmware_args("ovmf64", work, f"{tag}.vars.fd")
    cmd = qemuboot.base_args(log, "512M", accel="tcg") + ["-machine", "q35"] + firmware + extra
    status, _ = qemuboot.wait(qemuboot.start(cmd), time.monotonic() + timeout)
    text = qemuboot.strip_ansi(qemuboot.read_log(log, "latin-1"))
    return status, text, qemuboot.report_fields(text), log


def passed(status, text, report, problems, tag):
    if status != PROBE_PASS_EXIT or not re.search(r"^PROBE-RESULT PASS$", text, re.M):
        problems.append(f"{tag}: no passing probe report (QEMU status {status})")
        return False
    if report.get("hdr.type_of_loader") != "0x21":
        problems.append(f"{tag}: type_of_loader {report.get('hdr.type_of_loader')}")
    if report.get("efi.loader_signature") != "EL64":
        problems.append(f"{tag}: loader signature {report.get('efi.loader_signature')}")
    # The table converted from the final map describes the kernel's own pages
    # as usable memory.
    base, span = int(report.get("phys_base", "0"), 16), int(report.get("kernel_span", "0"), 16)
    ram = []
    for i in range(int(report.get("e820.count", "0"))):
        addr, size, kind = (int(v, 16) for v in report.get(f"e820.{i}", "0,0,0").split(","))
        if kind == 1:
            ram.append((addr, addr + size))
    if not any(lo <= base and base + span <= hi for lo, hi in ram):
        problems.append(f"{tag}: no RAM entry of the memory table covers the kernel at {base:#x}")
    return True


def placement(a, work, problems, logs):
    seen = []
    for i in range(a.boots):
        tag = f"boot{i}"
        status, text, report, log = boot(work, tag, ["-kernel", a.image, "-append", a.cmdline], a.timeout)
        logs.append(log)
        if not passed(status, text, report, problems, tag):
            return
        if report.get("cmdline") != a.cmdline:
            problems.append(f"{tag}: command line {report.get('cmdline')!r}")
        seen.append((report.get("phys_base"), report.get("virt_base")))
    for index, name, want in ((0, "physical", a.physical), (1, "virtual", a.virtual)):
        values = {s[index] for s in seen}
        if want == "fixed" and len(values) != 1:
            problems.append(f"{name} placement varies: {sorted(values)}")
        if want == "varies" and len(values) == 1:
            problems.append(f"{name} placement stayed {values.pop()} over {a.boots} boots")
    print("placements:", seen)


def systemd_boot(a, work, problems, logs):
    esp = os.path.join(work, "esp")
    os.makedirs(os.path.join(esp, "EFI", "BOOT"))
    os.makedirs(os.path.join(esp, "loader", "entries"))
    shutil.copyfile(SYSTEMD_BOOT, os.path.join(esp, "EFI", "BOOT", "BOOTX64.EFI"))
    shutil.copyfile(a.image, os.path.join(esp, "bootimage.efi"))
    open(os.path.join(esp, "loader", "loader.conf"), "w").write("default probe.conf\ntimeout 0\n")
    open(os.path.join(esp, "loader", "entries", "probe.conf"), "w").write(
        f"title Probe\nlinux /bootimage.efi\noptions {a.cmdline}\n")
    status, text, report, log = boot(work, "systemd-boot", qemuboot.fat_drive(esp), a.timeout)
    logs.append(log)
    if passed(status, text, report, problems, "systemd-boot") and report.get("cmdline") != a.cmdline:
        problems.append(f"command line {report.get('cmdline')!r}, expected {a.cmdline!r}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", choices=["placement", "systemd-boot"])
    ap.add_argument("--image", required=True)
    ap.add_argument("--cmdline", default="console=ttyS0")
    ap.add_argument("--boots", type=int, default=3)
    ap.add_argument("--physical", choices=["fixed", "varies", "any"], default="any")
    ap.add_argument("--virtual", choices=["fixed", "varies", "any"], default="any")
    ap.add_argument("--timeout", type=int, default=60)
    ap.add_argument("--log-dir", required=True)
    a = ap.parse_args()
    os.makedirs(a.log_dir, exist_ok=True)
    work = tempfile.mkdtemp(prefix=f"{a.mode}-", dir=a.log_dir)
    problems, logs = [], []
    (placement if a.mode == "placement" else systemd_boot)(a, work, problems, logs)
    if problems:
        for p in problems:
            print("FAIL:", p)
        for log in logs[-1:]:
            print(f"serial log kept in {work}; last lines of {os.path.basename(log)}:")
            lines = open(log, "rb").read().decode("latin-1").splitlines() if os.path.exists(log) else []
            for line in lines[-25:]:
                print("  " + line)
        return 1
    shutil.rmtree(work)
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
