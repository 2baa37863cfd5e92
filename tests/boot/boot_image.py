#!/usr/bin/env python3
"""Boots a boot image under QEMU through a real client and judges the boot from
QEMU's exit status and the serial log (COM1).

    boot_image.py --client grub|grub16|kernel|testloader|ovmf --image FILE --log LOG
                  [--cmdline TEXT] [--loader-args TEXT] [--initrd FILE] [--timeout S]
                  [--qemu-arg ARG ...] --exit E [--halt-cs SEL]
                  [--halt-in SYMBOL --elf IMAGE.elf] [--expect REGEX]
                  [--expect-raw REGEX] [--bios-text]
                  [--block-intact] [--field KEY=VALUE ...] [--show all]
                  [--nmi-in-image N --elf IMAGE.elf]

Clients:
  grub        GRUB's BIOS "linux" command from an ISO under SeaBIOS: the
              image's 32-bit entry.
  grub16      GRUB's BIOS "linux16" command: the image's real-mode stage.
  kernel      QEMU's own -kernel loader under SeaBIOS: the real-mode stage.
  testloader  the multiboot test loader (QEMU -kernel) with the image as its
              module; --loader-args are its options (entry=32|64, load=...,
              paging=..., sentinel=..., ...). TESTLOADER_ELF names it.
  ovmf        OVMF x64 loading the image itself through QEMU -kernel: the
              firmware's PE loader and the image's PE entry.

Judgement:
  --exit          expected status: a number (2*n+1 after the guest wrote n to
                  the debug-exit port), "halted" (the processor sits in a halt
                  loop, seen through the QEMU monitor; --halt-cs names the code
                  selector it must halt under, --halt-in the routine of the
                  image's link it must halt in) or "timeout"
  --expect        a regular expression the whole log (ANSI escapes and carriage
                  returns removed) must match; \\Z anchors at its end
  --expect-raw    the same for the log with its carriage returns kept
  --bios-text     no display: SeaBIOS copies its screen text to COM1 as well
  --block-intact  every setup-header field the image owns arrives unchanged
                  in the block the probe kernel reports
  --field         a "PROBE KEY=VALUE" line the report must hold
  --nmi-in-image  while the moved image decodes its payload (the processor,
                  paused through the monitor, is inside the decoder's code),
                  inject non-maskable interrupts; at least N must land there

On failure the log is kept next to LOG as LOG.failed and printed.
"""
import argparse
import os
import time
import re
import shutil
import subprocess
import sys
import tempfile

import qemuboot

# Setup-header fields a loader copies from the image and nothing on the way
# changes: (report key, file offset, width). boot_flag is left out: GRUB does
# not carry it into the block.
IMAGE_FIELDS = [
    ("hdr.setup_sects", 0x1F1, 1), ("hdr.root_flags", 0x1F2, 2), ("hdr.syssize", 0x1F4, 4),
    ("hdr.root_dev", 0x1FC, 2), ("hdr.jump", 0x200, 2),
    ("hdr.header", 0x202, 4), ("hdr.version", 0x206, 2), ("hdr.start_sys_seg", 0x20C, 2),
    ("hdr.kernel_version", 0x20E, 2), ("hdr.setup_move_size", 0x212, 2),
    ("hdr.initrd_addr_max", 0x22C, 4), ("hdr.kernel_alignment", 0x230, 4),
    ("hdr.relocatable_kernel", 0x234, 1), ("hdr.min_alignment", 0x235, 1),
    ("hdr.xloadflags", 0x236, 2), ("hdr.cmdline_size", 0x238, 4),
    ("hdr.hardware_subarch", 0x23C, 4), ("hdr.hardware_subarch_data", 0x240, 8),
    ("hdr.payload_offset", 0x248, 4), ("hdr.payload_length", 0x24C, 4),
    ("hdr.pref_address", 0x258, 8), ("hdr.init_size", 0x260, 4),
    ("hdr.handover_offset", 0x264, 4), ("hdr.kernel_info_offset", 0x268, 4),
]

# The line a client prints as it hands over to the image: halts before it
# belong to the client.
HANDOFF = {"grub": "Booting `bootimage'", "grub16": "Booting `bootimage'", "kernel": "",
           "testloader": "TESTLOADER-HANDOFF", "ovmf": ""}


def wait_halted(qemu, mon, deadline, log, handoff, accept):
    """Once the client has handed over, polls until the processor has been
    halted at the same place twice running (a halt loop) where accept() says
    the image halts; a firmware idling in a halt elsewhere is waited out.
    Returns the registers of the last halt seen (None when there was none)."""
    while time.monotonic() < deadline and qemu.poll() is None:
        try:
            if handoff in open(log, "rb").read().decode("latin-1"):
                break
        except OSError:
            pass
        time.sleep(0.1)
    last = seen = None
    while time.monotonic() < deadline and qemu.poll() is None:
        try:
            regs = mon.registers()
        except OSError:
            break
        if regs["HLT"] == 1 and last and last["HLT"] == 1 and last["RIP"] == regs["RIP"]:
            seen = regs
            if accept(regs):
                return regs
        last = regs
        time.sleep(0.3)
    return seen


def halted_in(elf, symbol, rip):
    """The image runs at a 4 KiB-aligned distance from its link (the move
    target is), so a halt inside SYMBOL has RIP - SYMBOL's distance from
    _head a multiple of 4 KiB, give or take the few bytes of its halt loop."""
    out = subprocess.run(["nm", elf], capture_output=True, text=True, check=True).stdout
    syms = {f[2]: int(f[0], 16) for f in (l.split() for l in out.splitlines()) if len(f) == 3}
    offset = syms[symbol] - syms["_head"]
    return (rip - offset) % 0x1000 < 16


def symbol_table(elf):
    """(start, end, name) of every sized symbol of the image's link."""
    out = subprocess.run(["nm", "-S", "--defined-only", elf], capture_output=True, text=True,
                         check=True).stdout
    syms, plain = [], {}
    for f in (l.split() for l in out.splitlines()):
        if len(f) == 4:
            syms.append((int(f[0], 16), int(f[0], 16) + int(f[1], 16), f[3]))
        if len(f) >= 3:
            plain[f[-1]] = int(f[0], 16)
    return syms, plain


# Code that only runs while the payload is decoded.
DECODER_CODE = re.compile(r"^(lzma|lz_|x86_code|simple_code|crc)")


def inject_nmis(qemu, mon, deadline, a):
    """Pauses the guest every few milliseconds once the loader has handed over;
    when it stands in the decoder of the moved image, queues an NMI, which the
    processor takes as soon as it runs on. Returns how many were injected."""
    syms, plain = symbol_table(a.elf)
    footprint = plain["image_end"] - plain["_head"]
    init_size = int.from_bytes(open(a.image, "rb").read()[0x260:0x264], "little")
    moved = None
    sent = 0
    while time.monotonic() < deadline and qemu.poll() is None:
        if moved is None:
            try:
                m = re.search(r"TESTLOADER output=(0x[0-9a-f]+)", open(a.log, "rb").read().decode("latin-1"))
            except OSError:
                m = None
            if m:
                moved = int(m.group(1), 16) + init_size - footprint
            time.sleep(0.01)
            continue
        try:
            mon.command("stop")
            rip = mon.registers()["RIP"]
            link = rip - moved + plain["_head"]
            if any(lo <= link < hi and DECODER_CODE.match(name) for lo, hi, name in syms):
                mon.command("nmi")
                sent += 1
            mon.command("cont")
        except OSError:
            break
        time.sleep(0.02)
    return sent


def judge(a, status, text, raw):
    report = qemuboot.report_fields(text)
    problems = []
    if status != a.exit:
        problems.append(f"QEMU ended with {status}, expected {a.exit}")
    if a.expect is not None and not re.search(a.expect, text.rstrip("\n"), re.S):
        problems.append(f"serial log does not match: {a.expect!r}")
    if a.expect_raw is not None and not re.search(a.expect_raw, raw, re.S):
        problems.append(f"raw serial log does not match: {a.expect_raw!r}")
    if a.block_intact:
        image = open(a.image, "rb").read()
        for key, off, width in IMAGE_FIELDS:
            want = int.from_bytes(image[off:off + width], "little")
            got = report.get(key)
            if got is None or int(got, 16) != want:
                problems.append(f"{key}: block has {got}, image has {want:#x}")
    for f in a.field:
        key, _, value = f.partition("=")
        if report.get(key) != value:
            problems.append(f"{key}: expected {value}, report has {report.get(key)}")
    return problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--client", choices=["grub", "grub16", "kernel", "testloader", "ovmf"],
                    required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--cmdline", default="")
    ap.add_argument("--loader-args", default="")
    ap.add_argument("--initrd", help="testloader: the initial RAM disk it loads as its second module")
    ap.add_argument("--timeout", type=float, default=20)
    ap.add_argument("--qemu-arg", action="append", default=[])
    ap.add_argument("--memory", default="512")
    ap.add_argument("--exit", required=True)
    ap.add_argument("--halt-cs", type=lambda v: int(v, 0))
    ap.add_argument("--halt-in")
    ap.add_argument("--elf")
    ap.add_argument("--expect")
    ap.add_argument("--expect-raw")
    ap.add_argument("--bios-text", action="store_true")
    ap.add_argument("--block-intact", action="store_true")
    ap.add_argument("--field", action="append", default=[])
    ap.add_argument("--show", choices=["tail", "all"], default="tail")
    ap.add_argument("--nmi-in-image", type=int, default=0)
    a = ap.parse_args()

    with tempfile.TemporaryDirectory() as work:
        if a.client in ("grub", "grub16"):
            iso = qemuboot.grub_iso(work, a.image, a.cmdline, "linux16" if a.client == "grub16" else "linux",
                                    name="bootimage", title="bootimage", explicit_boot=True)
            boot = ["-cdrom", iso]
        elif a.client in ("kernel", "ovmf"):
            boot = qemuboot.firmware_args("ovmf64" if a.client == "ovmf" else "seabios", work)[0]
            boot += qemuboot.client_args("kernel", work, a.image, a.cmdline, always_append=True)
        else:
            loader = os.environ.get("TESTLOADER_ELF")
            if not loader:
                sys.exit("TESTLOADER_ELF is not set")
            boot = qemuboot.client_args("testloader", work, a.image, a.cmdline, initrd=a.initrd,
                                        testloader=loader, loader_args=a.loader_args)
        if os.path.exists(a.log):
            os.remove(a.log)
        base = qemuboot.base_args(a.log, a.memory, display=not a.bios_text)
        if a.bios_text:
            # SeaBIOS copies its screen text to COM1 when there is no display.
            base += ["-nographic", "-nic", "none"]
        sock = os.path.join(work, "monitor")
        if a.exit == "halted" or a.nmi_in_image:
            base += qemuboot.monitor_args(sock)
        elif a.bios_text:
            base += ["-monitor", "none"]
        cmd = base + boot + a.qemu_arg
        deadline = time.monotonic() + a.timeout
        qemu = qemuboot.start(cmd, subprocess.DEVNULL if a.bios_text else None)
        halt = None
        nmis = None
        if a.nmi_in_image:
            nmis = inject_nmis(qemu, qemuboot.Monitor(sock, deadline), deadline, a)
            print(f"NMIs injected while decoding: {nmis}")
        if a.exit == "halted":
            def accept(regs):
                return ((a.halt_cs is None or regs["CS"] == a.halt_cs) and
                        (not a.halt_in or halted_in(a.elf, a.halt_in, regs["RIP"])))
            halt = wait_halted(qemu, qemuboot.Monitor(sock, deadline), deadline, a.log,
                               HANDOFF[a.client], accept)
        code, how = qemuboot.wait(qemu, time.monotonic() if halt else deadline)
        status = "timeout" if how == "timeout" else str(code)
        if halt:
            status = "halted"
            if a.halt_cs is not None and halt["CS"] != a.halt_cs:
                status = f"halted under CS {halt['CS']:#x}"
            elif a.halt_in and not halted_in(a.elf, a.halt_in, halt["RIP"]):
                status = f"halted at {halt['RIP']:#x}, outside {a.halt_in}"
            print(f"halted: RIP={halt['RIP']:#x} CS={halt['CS']:#x} CR0={halt['CR0']:#x}")

    raw = qemuboot.read_log(a.log, "latin-1")
    text = qemuboot.strip_ansi(raw)
    problems = judge(a, status, text, qemuboot.strip_ansi(raw, keep_cr=True))
    if nmis is not None and nmis < a.nmi_in_image:
        problems.append(f"{nmis} NMIs landed in the decoder, expected at least {a.nmi_in_image}")
    if problems:
        shutil.copy(a.log, a.log + ".failed") if os.path.exists(a.log) else None
        print("\n".join(problems), file=sys.stderr)
        print(f"---- serial log (kept in {a.log}.failed) ----", file=sys.stderr)
        print(text, file=sys.stderr)
        return 1
    lines = text.splitlines()
    print("\n".join(lines if a.show == "all" else lines[-40:]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
