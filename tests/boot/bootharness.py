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
  * every --expect-absent KEY (the report has no such field),
  * every --expect-bits KEY=MASK:VALUE (the field's value AND MASK is VALUE),
  * every --expect-same KEY=OTHER (two fields report the same value),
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
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import zlib

EXIT_PASS = (0x10 << 1) | 1
EXIT_FAIL = (0x11 << 1) | 1
EXIT_LOADER_ERROR = (0x12 << 1) | 1

OVMF_DIR = "/usr/share/OVMF"
FIRMWARE = {
    "ovmf64": ("OVMF_CODE_4M.fd", "OVMF_VARS_4M.fd", False),
    "ovmf64-secure": ("OVMF_CODE_4M.snakeoil.fd", "OVMF_VARS_4M.snakeoil.fd", True),
    "ovmf32": ("OVMF32_CODE_4M.secboot.fd", "OVMF32_VARS_4M.fd", True),
}

ANSI = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]|\x1b[()][A-Za-z0-9]|\x1b[=>c]")


def strip_ansi(text):
    return ANSI.sub("", text).replace("\r", "")


def parse_report(text):
    """Returns (fields, result, reasons, began) from a serial log."""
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
    if args.check_initrd and args.initrd:
        data = open(args.initrd, "rb").read()
        for key, value in (("ramdisk.size", len(data)), ("ramdisk.crc32", zlib.crc32(data))):
            if as_number(fields.get(key)) != value:
                problems.append(f"{key}={fields.get(key)!r}, expected {value:#x} from {args.initrd}")
    return problems


def qemu_escape(path):
    return path.replace(",", ",,")


SNAKEOIL_KEY = "/usr/share/ovmf/PkKek-1-snakeoil.key"
SNAKEOIL_CERT = "/usr/share/ovmf/PkKek-1-snakeoil.pem"


def sign_kernel(path, work):
    key = os.path.join(work, "snakeoil.pem")
    signed = os.path.join(work, "signed-" + os.path.basename(path))
    subprocess.run(["openssl", "pkey", "-in", SNAKEOIL_KEY, "-passin", "pass:snakeoil", "-out", key],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["sbsign", "--key", key, "--cert", SNAKEOIL_CERT, "--output", signed, path],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.remove(key)
    return signed


def build_command(args, work, log):
    cmd = [args.qemu, "-display", "none", "-serial", f"file:{log}", "-no-reboot",
           "-device", "isa-debug-exit,iobase=0xf4,iosize=4", "-m", args.memory,
           "-accel", args.accel]
    machine = args.machine
    if args.firmware != "seabios":
        code, vars_file, secure = FIRMWARE[args.firmware]
        vars_copy = os.path.join(work, "vars.fd")
        shutil.copyfile(os.path.join(OVMF_DIR, vars_file), vars_copy)
        if secure:
            machine = machine or "q35,smm=on"
            cmd += ["-global", "driver=cfi.pflash01,property=secure,value=on"]
        cmd += ["-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={os.path.join(OVMF_DIR, code)}",
                "-drive", f"if=pflash,format=raw,unit=1,file={vars_copy}", "-nic", "none"]
    if machine:
        cmd += ["-machine", machine]
    if args.cpu:
        cmd += ["-cpu", args.cpu]
    if args.smp:
        cmd += ["-smp", str(args.smp)]

    client = args.client
    if client == "kernel":
        cmd += ["-kernel", args.kernel]
        if args.initrd:
            cmd += ["-initrd", args.initrd]
        if args.cmdline:
            cmd += ["-append", args.cmdline]
    elif client == "testloader":
        modules = qemu_escape(args.kernel)
        if args.initrd:
            modules += "," + qemu_escape(args.initrd)
        cmd += ["-kernel", args.testloader, "-initrd", modules,
                "-append", f"{args.loader_args} -- {args.cmdline}".strip()]
    elif client == "grub-iso":
        root = os.path.join(work, "iso")
        os.makedirs(os.path.join(root, "boot", "grub"))
        shutil.copyfile(args.kernel, os.path.join(root, "boot", "kernel"))
        lines = ["serial --unit=0 --speed=115200", "terminal_input serial",
                 "terminal_output serial", "set timeout=0", "menuentry scenario {",
                 f"  {args.grub_command} /boot/kernel {args.cmdline}"]
        if args.initrd:
            shutil.copyfile(args.initrd, os.path.join(root, "boot", "initrd"))
            lines.append(f"  {'initrd16' if args.grub_command == 'linux16' else 'initrd'} /boot/initrd")
        lines += ["}"]
        open(os.path.join(root, "boot", "grub", "grub.cfg"), "w").write("\n".join(lines) + "\n")
        iso = os.path.join(work, "boot.iso")
        subprocess.run(["grub-mkrescue", "-o", iso, root], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cmd += ["-drive", f"file={iso},media=cdrom,format=raw"]
    elif client in ("uefi-shell", "esp"):
        root = os.path.join(work, "esp")
        os.makedirs(root)
        if client == "esp":
            boot = os.path.join(root, "EFI", "BOOT")
            os.makedirs(boot)
            name = "BOOTIA32.EFI" if args.firmware == "ovmf32" else "BOOTX64.EFI"
            shutil.copyfile(args.kernel, os.path.join(boot, name))
        else:
            shutil.copyfile(args.kernel, os.path.join(root, args.efi_name))
            line = f"\\{args.efi_name} {args.cmdline}".rstrip()
            if args.initrd:
                line += " initrd=\\initrd.img"
            open(os.path.join(root, "startup.nsh"), "w").write(f"fs0:\r\n{line}\r\n")
        if args.initrd:
            shutil.copyfile(args.initrd, os.path.join(root, "initrd.img"))
        cmd += ["-drive", f"format=raw,file=fat:rw:{root}"]
    else:
        raise SystemExit(f"unknown client {client}")
    return cmd + args.qemu_arg


def run(args):
    os.makedirs(args.log_dir, exist_ok=True)
    work = tempfile.mkdtemp(prefix=f"boot-{args.name}-", dir=args.log_dir)
    log = os.path.join(work, "serial.log")
    if args.sign:
        args.kernel = sign_kernel(args.kernel, work)
    cmd = build_command(args, work, log)
    start = time.monotonic()
    timed_out = stopped = False
    qemu_log = os.path.join(work, "qemu.out")
    with open(qemu_log, "wb") as out:
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        until = re.compile(args.until, re.M) if args.until else None
        while proc.poll() is None:
            if time.monotonic() - start > args.timeout:
                timed_out = True
                break
            if until and os.path.exists(log):
                if until.search(strip_ansi(open(log, "rb").read().decode(errors="replace"))):
                    stopped = True
                    break
            time.sleep(0.1)
        if proc.poll() is None:
            proc.kill()
        status = proc.wait()
    qemu_output = open(qemu_log, "rb").read().decode(errors="replace")
    elapsed = time.monotonic() - start
    raw = open(log, "rb").read() if os.path.exists(log) else b""
    text = strip_ansi(raw.decode(errors="replace"))

    problems = [f"timed out after {args.timeout} s"] if timed_out else []
    if stopped and args.expect_exit is None:
        args.expect_exit = status  # ended by --until, not by the guest
    problems += check(text, None if timed_out else status, args)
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
    p.add_argument("--client", default="kernel",
                   choices=["kernel", "testloader", "grub-iso", "uefi-shell", "esp"])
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
    p.add_argument("--expect-absent", action="append", default=[])
    p.add_argument("--expect-bits", action="append", default=[])
    p.add_argument("--expect-same", action="append", default=[])
    p.add_argument("--expect-result", default="PASS", choices=["PASS", "FAIL", "NONE"])
    p.add_argument("--expect-exit", type=int)
    p.add_argument("--check-initrd", action="store_true")
    p.add_argument("--until")
    p.add_argument("--sign", action="store_true")
    return p


if __name__ == "__main__":
    arguments = parser().parse_args()
    if arguments.client == "testloader" and not arguments.testloader:
        sys.exit("--client testloader needs --testloader")
    sys.exit(run(arguments))
