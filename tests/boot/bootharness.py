#!/usr/bin/env python3
"""Runs one boot scenario under QEMU and checks what the probe kernel reports.

A scenario is a firmware, a client that brings the kernel in, machine options, a
command line and the expectations on the report. The harness builds the QEMU
command, runs it with a hard timeout, keeps the serial log only when the scenario
fails, parses the probe report ("PROBE key=value" lines, ended by
"PROBE-RESULT PASS" or "PROBE-RESULT FAIL ...") and checks:

  * the QEMU exit status (isa-debug-exit: (code << 1) | 1; 33 = probe passed,
    35 = probe failed, 37 = test loader refused; a timeout always fails),
  * the probe's result line (PASS, FAIL, or NONE when no probe should run),
  * every --expect KEY=VALUE (numbers compare by value, so 0x10 matches 16),
  * every --expect-re KEY=REGEX (full match of the reported value),
  * every --expect-line REGEX (some line of the log matches, searched),
  * every --expect-no-line REGEX (no line of the log matches),
  * every --expect-absent KEY (the report has no such field),
  * every --expect-bits KEY=MASK:VALUE (the field's value AND MASK is VALUE),
  * every --expect-same KEY=OTHER (two fields report the same value),
    where a field may also be a test-loader note as loader.KEY ("TESTLOADER
    entry=..." is loader.entry, the address the loader jumped to),
  * with --check-initrd, ramdisk.size and ramdisk.crc32 against the initrd file.

--until REGEX ends the run as soon as a line of the log matches (for scenarios
where nothing would end QEMU, such as a refused image); the exit status is then
not checked. --sign signs KERNEL at run time with the snakeoil Secure Boot test
key of the ovmf package (the key never leaves the scenario's scratch folder).

Firmware: seabios (default), ovmf64, ovmf64-secure (snakeoil keys enrolled; needs
q35 with SMM, set here), ovmf32.
Clients:
  kernel      QEMU -kernel KERNEL [-initrd INITRD] [-append CMDLINE]
  testloader  QEMU -kernel TESTLOADER -initrd "KERNEL[,INITRD]"
              -append "LOADER_ARGS -- CMDLINE"
  grub-iso    a GRUB rescue ISO made with grub-mkrescue; grub.cfg runs
              GRUB_COMMAND (linux or linux16) KERNEL CMDLINE and initrd, on the
              serial console
  uefi-shell  a FAT directory with KERNEL as EFI_NAME and startup.nsh running
              it with CMDLINE (plus " initrd=\\initrd.img" when INITRD is given)
  esp         a FAT directory with KERNEL as \\EFI\\BOOT\\BOOTX64.EFI (BOOTIA32.EFI
              on ovmf32), the firmware's default boot entry
  isolinux    (seabios) an El Torito CD made with xorriso: ISOLINUX runs
              LINUX /kernel, INITRD /initrd.img, APPEND CMDLINE on the serial
              console; it adds BOOT_IMAGE= and initrd= to the command line
  syslinux    (seabios) a raw disk with SYSLINUX's MBR and one FAT partition
              holding SYSLINUX, the same entry, /kernel and /initrd.img; the
              disk signature is qemuboot.SYSLINUX_DISK_ID
  ipxe        iPXE over QEMU's user-mode network (TFTP, boot file boot.ipxe:
              initrd initrd.img, kernel kernel [initrd=initrd.img] CMDLINE,
              boot); from ipxe.iso under seabios, \\EFI\\BOOT\\BOOTX64.EFI
              under ovmf64
The BIOS loader clients run without other boot devices and with SeaBIOS's
reboot timeout, so a boot that fails ends the run.
"""
import argparse
import os
import re
import shutil
import sys
import tempfile
import time
import zlib

import qemuboot
from qemuboot import EXIT_FAIL, EXIT_LOADER_ERROR, EXIT_PASS, FIRMWARE, loader_notes, parse_report, strip_ansi


def as_number(text):
    try:
        return int(text, 0)
    except (TypeError, ValueError):
        return None


def values_match(expected, actual):
    if actual is None:
        return False
    e, a = as_number(expected), as_number(actual)
    if e is not None and a is not None:
        return e == a
    return expected == actual


def check(text, status, args):
    """The list of failed expectations (empty when the scenario passed)."""
    problems = []
    fields, result, reasons, began = parse_report(text)
    fields.update({f"loader.{key}": value for key, value in loader_notes(text).items()})
    want_result = args.expect_result
    want_exit = args.expect_exit
    if want_exit is None:
        want_exit = {"PASS": EXIT_PASS, "FAIL": EXIT_FAIL}.get(want_result)
    if want_exit is not None and status != want_exit:
        problems.append(f"QEMU exit status {status}, expected {want_exit}")
    if want_result == "NONE":
        if began:
            problems.append("the probe ran, but this scenario expects it not to")
    elif result != want_result:
        problems.append(f"probe result {result!r}, expected {want_result!r}"
                        + (" (no report: the probe never started)" if not began else ""))
    for item in args.expect:
        key, _, value = item.partition("=")
        if not values_match(value, fields.get(key)):
            problems.append(f"{key}={fields.get(key)!r}, expected {value!r}")
    for item in args.expect_re:
        key, _, pattern = item.partition("=")
        if key not in fields or not re.fullmatch(pattern, fields[key]):
            problems.append(f"{key}={fields.get(key)!r} does not match /{pattern}/")
    for item in args.expect_bits:
        key, _, rule = item.partition("=")
        mask, _, value = rule.partition(":")
        actual = as_number(fields.get(key))
        if actual is None or actual & int(mask, 0) != int(value, 0):
            problems.append(f"{key}={fields.get(key)!r}, expected bits {mask} to be {value}")
    for item in args.expect_same:
        key, _, other = item.partition("=")
        if key not in fields or not values_match(fields[key], fields.get(other)):
            problems.append(f"{key}={fields.get(key)!r} differs from {other}={fields.get(other)!r}")
    for key in args.expect_absent:
        if key in fields:
            problems.append(f"{key}={fields[key]!r} reported, expected no such field")
    for pattern in args.expect_line:
        if not re.search(pattern, text, re.M):
            problems.append(f"no line matches /{pattern}/")
    for pattern in args.expect_no_line:
        match = re.search(pattern, text, re.M)
        if match:
            problems.append(f"a line matches /{pattern}/: {match.group(0)!r}")
    if args.check_initrd and args.initrd:
        with open(args.initrd, "rb") as f:
            data = f.read()
        for key, value in (("ramdisk.size", len(data)), ("ramdisk.crc32", zlib.crc32(data))):
            if as_number(fields.get(key)) != value:
                problems.append(f"{key}={fields.get(key)!r}, expected {value:#x} from {args.initrd}")
    return problems


def build_command(args, work, log):
    cmd = qemuboot.base_args(log, args.memory, qemu=args.qemu, accel=args.accel)
    firmware, machine = qemuboot.firmware_args(args.firmware, work)
    machine = args.machine or machine
    cmd += firmware
    if machine:
        cmd += ["-machine", machine]
    if args.cpu:
        cmd += ["-cpu", args.cpu]
    if args.smp:
        cmd += ["-smp", str(args.smp)]
    cmd += qemuboot.client_args(args.client, work, args.kernel, args.cmdline, args.initrd,
                                args.testloader, args.loader_args, args.grub_command, args.efi_name,
                                args.firmware)
    return cmd + args.qemu_arg


def run(args):
    os.makedirs(args.log_dir, exist_ok=True)
    work = tempfile.mkdtemp(prefix=f"boot-{args.name}-", dir=args.log_dir)
    log = os.path.join(work, "serial.log")
    if args.sign:
        args.kernel = qemuboot.sign_kernel(args.kernel, work)
    cmd = build_command(args, work, log)
    tpm = None
    if args.tpm:
        # A short path: the emulator's control socket lives there.
        tpm_dir = tempfile.mkdtemp(prefix="tpm-")
        tpm, tpm_args = qemuboot.start_tpm(tpm_dir)
        cmd += tpm_args
    start = time.monotonic()
    qemu_log = os.path.join(work, "qemu.out")
    with open(qemu_log, "wb") as out:
        proc = qemuboot.start(cmd, out)
        until = re.compile(args.until, re.M) if args.until else None
        status, how = qemuboot.wait(proc, start + args.timeout, log, until)
    timed_out, stopped = how == "timeout", how == "until"
    if tpm:
        tpm.kill()
        tpm.wait()
        shutil.rmtree(tpm_dir, ignore_errors=True)
    qemu_output = qemuboot.read_log(qemu_log)
    elapsed = time.monotonic() - start
    text = strip_ansi(qemuboot.read_log(log))

    problems = [f"timed out after {args.timeout} s"] if timed_out else []
    if stopped and args.expect_exit is None:
        args.expect_exit = status  # ended by --until, not by the guest
    problems += check(text, status, args)
    print(f"{args.name}: {'PASS' if not problems else 'FAIL'} in {elapsed:.1f} s")
    kept = os.path.join(args.log_dir, f"{args.name}.serial.log")
    if not problems and os.path.exists(kept):
        os.remove(kept)  # a log left by an earlier failure of this scenario
    if problems or args.keep_log:
        with open(kept, "w") as f:
            f.write(text)
        print("command: " + " ".join(cmd))
        if qemu_output.strip():
            print("qemu said:\n" + qemu_output.strip())
        for p in problems:
            print("  " + p)
        print(f"serial log kept: {kept}")
        tail = text.splitlines()[-40:]
        if tail:
            print("last lines of the serial log:\n  " + "\n  ".join(tail))
    shutil.rmtree(work, ignore_errors=True)
    return 1 if problems else 0


def parser():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--name", required=True)
    p.add_argument("--qemu", default="qemu-system-x86_64")
    p.add_argument("--firmware", default="seabios", choices=["seabios", *FIRMWARE])
    p.add_argument("--client", default="kernel", choices=qemuboot.CLIENTS)
    p.add_argument("--kernel", required=True)
    p.add_argument("--initrd")
    p.add_argument("--cmdline", default="")
    p.add_argument("--testloader")
    p.add_argument("--loader-args", default="")
    p.add_argument("--grub-command", default="linux", choices=["linux", "linux16"])
    p.add_argument("--efi-name", default="kernel.efi")
    p.add_argument("--machine")
    p.add_argument("--cpu")
    p.add_argument("--memory", default="512M")
    p.add_argument("--smp", type=int)
    p.add_argument("--accel", default="tcg")
    p.add_argument("--qemu-arg", action="append", default=[])
    p.add_argument("--timeout", type=float, default=60)
    p.add_argument("--log-dir", default=os.path.join(tempfile.gettempdir(), "boot-logs"))
    p.add_argument("--keep-log", action="store_true")
    p.add_argument("--expect", action="append", default=[])
    p.add_argument("--expect-re", action="append", default=[])
    p.add_argument("--expect-line", action="append", default=[])
    p.add_argument("--expect-no-line", action="append", default=[])
    p.add_argument("--expect-absent", action="append", default=[])
    p.add_argument("--expect-bits", action="append", default=[])
    p.add_argument("--expect-same", action="append", default=[])
    p.add_argument("--expect-result", default="PASS", choices=["PASS", "FAIL", "NONE"])
    p.add_argument("--expect-exit", type=int)
    p.add_argument("--check-initrd", action="store_true")
    p.add_argument("--until")
    p.add_argument("--sign", action="store_true")
    p.add_argument("--tpm", action="store_true", help="attach a TPM 2.0 emulator (swtpm)")
    return p


if __name__ == "__main__":
    arguments = parser().parse_args()
    if arguments.client == "testloader" and not arguments.testloader:
        sys.exit("--client testloader needs --testloader")
    sys.exit(run(arguments))
