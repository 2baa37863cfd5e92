#!/usr/bin/env python3
"""Runs one boot scenario under QEMU and judges it: the one runner of every boot
test (cmake/bootscenario.cmake declares them) and of scripts/boot.sh.

A scenario is a firmware, a client that brings the kernel in, machine options,
a command line and the expectations on the boot. The runner builds the QEMU
command (qemuboot.py lists the firmware and the clients), runs it under a hard
time limit, steers it through the monitor where the scenario asks, and judges
the serial log:

  expectations.py  what one boot must show: the ending (exit status, halted,
                   timeout), the probe's result, report fields, log lines, the
                   whole log, the initrd, the block
  judgement.py     where the kernel landed, per boot and over --boots N boots
  monitor_modes.py runs steered through the monitor: --expect-exit=halted
                   (a halt loop, --halt-cs, --halt-in), --nmi-in-image N,
                   --video-menu
  image_facts.py   what the scenario takes from the image: header fields,
                   --memory fits|short and {ram_fits}/{ram_short} in
                   --loader-args, the link's symbols

--until REGEX ends the run as soon as a line of the log matches (for scenarios
where nothing would end QEMU, such as a refused image). --sign signs KERNEL at
run time with the snakeoil Secure Boot test key of the ovmf package (the key
never leaves the scenario's scratch folder). --tpm attaches a TPM 2.0 emulator.

The serial log of a failing boot is kept as LOG_DIR/NAME.log (NAME.K.log for
boot K of several); --log PATH keeps it at PATH whatever happens.
"""
import argparse
import glob
import os
import re
import shutil
import sys
import tempfile
import time

import expectations
import image_facts
import judgement
import monitor_modes
import qemuboot
from bootlog import read_log, report_fields, strip_ansi
from expectations import UNTIL

# The line a client prints as it hands over to the image: halts before it
# belong to the client.
HANDOFF = {"grub": f"Booting `{qemuboot.GRUB_ENTRY}'", "testloader": "TESTLOADER-HANDOFF"}


def needs_monitor(a):
    return a.expect_exit == "halted" or a.nmi_in_image or a.video_menu


def build_command(a, work, log, monitor=None, kernel=None):
    """QEMU's command line for one boot; kernel: KERNEL as the client takes it
    (a signed copy), by default --kernel itself."""
    cmd = qemuboot.base_args(log, a.memory, qemu=a.qemu, accel=a.accel, display=not a.bios_text)
    if a.bios_text:
        # SeaBIOS copies its screen text to COM1 when there is no display.
        cmd += ["-nographic", "-nic", "none"]
    firmware, machine = qemuboot.firmware_args(a.firmware, work)
    machine = a.machine or machine
    cmd += firmware
    if machine:
        cmd += ["-machine", machine]
    if a.cpu:
        cmd += ["-cpu", a.cpu]
    if a.smp:
        cmd += ["-smp", str(a.smp)]
    if monitor:
        cmd += qemuboot.monitor_args(monitor)
    elif a.bios_text:
        cmd += ["-monitor", "none"]
    cmd += qemuboot.client_args(a.client, work, kernel or a.kernel, a.cmdline, a.initrd, a.testloader,
                                a.loader_args, a.grub_command, a.kernel_name, a.firmware)
    return cmd + a.qemu_arg


class Facts:
    """What the scenario reads from the image and its link, once."""

    def __init__(self, a):
        self.fields = image_facts.image_fields(a.kernel) if a.block_intact else None
        self.sized, self.plain = [], {}
        if a.elf and (a.halt_in or a.nmi_in_image):
            self.sized, self.plain = image_facts.symbols(a.elf)
        self.init_size = image_facts.header_field(a.kernel, *image_facts.INIT_SIZE) if a.nmi_in_image else None


def steer(a, facts, qemu, mon, deadline, log):
    """The monitor's part of a boot: (problems, registers of the halt the
    scenario waits for, video mode picked)."""
    problems, halt, picked = [], None, None
    if a.nmi_in_image:
        nmis = monitor_modes.inject_nmis(qemu, mon, deadline, log, facts.sized, facts.plain, facts.init_size)
        print(f"NMIs injected while decoding: {nmis}")
        if nmis < a.nmi_in_image:
            problems.append(f"{nmis} NMIs landed in the decoder, expected at least {a.nmi_in_image}")
    if a.video_menu:
        more, picked = monitor_modes.video_menu(qemu, mon, deadline, log)
        problems += more
        if more:
            qemu.kill()
    if a.expect_exit == "halted":
        def accept(regs):
            return ((a.halt_cs is None or regs["CS"] == a.halt_cs) and
                    (not a.halt_in or image_facts.halted_in(facts.plain, a.halt_in, regs["RIP"])))
        halt = monitor_modes.watch_halt(qemu, mon, deadline, log, HANDOFF.get(a.client, ""), accept)
    return problems, halt, picked


def ending(a, facts, status, how, halt):
    """Run.ended for a boot's end."""
    if halt:
        if a.halt_cs is not None and halt["CS"] != a.halt_cs:
            return f"halted under CS {halt['CS']:#x}"
        if a.halt_in and not image_facts.halted_in(facts.plain, a.halt_in, halt["RIP"]):
            return f"halted at {halt['RIP']:#x}, outside {a.halt_in}"
        return "halted"
    return {"timeout": "timeout", "until": UNTIL}.get(how, str(status))


def boot_once(a, facts, work, log):
    """One boot: (Run, problems of the steering, video mode picked, command)."""
    if os.path.exists(log):
        os.remove(log)
    kernel = qemuboot.sign_kernel(a.kernel, work) if a.sign else a.kernel
    monitor = os.path.join(work, "monitor") if needs_monitor(a) else None
    cmd = build_command(a, work, log, monitor, kernel)
    tpm = None
    if a.tpm:
        # A short path: the emulator's control socket lives there.
        tpm_dir = tempfile.mkdtemp(prefix="tpm-")
        tpm, tpm_args = qemuboot.start_tpm(tpm_dir)
        cmd += tpm_args
    deadline = time.monotonic() + a.timeout
    problems, halt, picked = [], None, None
    with open(os.path.join(work, "qemu.out"), "wb") as out:
        qemu = qemuboot.start(cmd, out)
        try:
            if monitor:
                mon = qemuboot.Monitor(monitor, deadline)
                problems, halt, picked = steer(a, facts, qemu, mon, deadline, log)
                mon.close()
            if halt:
                print(f"halted: RIP={halt['RIP']:#x} CS={halt['CS']:#x} CR0={halt['CR0']:#x}")
            until = re.compile(a.until, re.M) if a.until else None
            status, how = qemuboot.wait(qemu, time.monotonic() if halt else deadline, log, until)
        finally:
            if qemu.poll() is None:
                qemu.kill()
                qemu.wait()
            if tpm:
                tpm.kill()
                tpm.wait()
                shutil.rmtree(tpm_dir, ignore_errors=True)
    raw = strip_ansi(read_log(log, "latin-1"), keep_cr=True)
    run = expectations.Run(ending(a, facts, status, how, halt), raw.replace("\r", ""), raw, a.timeout)
    return run, problems, picked, cmd


def judge_boot(a, facts, run, steering, picked):
    """(problems, report) of one boot; where the kernel landed is judged once
    the boot passed."""
    problems = steering + expectations.check(run, a, facts.fields)
    report = report_fields(run.text)
    if picked:
        problems += monitor_modes.video_menu_problems(picked, report, run.text)
    if not problems:
        problems = judgement.one_boot(report, a.placement)
    return problems, report


def keep_logs(a, logs):
    """Copies the serial logs of a failing scenario into the log folder:
    NAME.log, or NAME.K.log for boot K of several. Returns their paths."""
    if a.log:
        return [a.log]
    kept = []
    for k, log in enumerate(logs):
        kept.append(os.path.join(a.log_dir, f"{a.name}.log" if a.boots == 1 else f"{a.name}.{k}.log"))
        if os.path.exists(log):
            shutil.copyfile(log, kept[-1])
    return kept


def show_failure(problems, logs, cmd, work):
    """The command and what QEMU said on stdout; the problems and the tail of
    the last log on stderr (scripts/boot.sh shows the problems)."""
    print("command: " + " ".join(cmd))
    said = read_log(os.path.join(work, "qemu.out")).strip()
    if said:
        print("qemu said:\n" + said)
    for p in problems:
        print(p, file=sys.stderr)
    last = logs[-1]
    print(f"---- serial log (kept in {last}) ----", file=sys.stderr)
    tail = strip_ansi(read_log(last, "latin-1")).splitlines()[-40:]
    print("\n".join(tail), file=sys.stderr)


def run(a):
    """Every boot of the scenario, judged; 0 when it passed."""
    if not a.log:
        os.makedirs(a.log_dir, exist_ok=True)
        for stale in glob.glob(os.path.join(glob.escape(a.log_dir), glob.escape(a.name)) + ".*log"):
            if re.fullmatch(r"(\d+\.)?log", os.path.basename(stale)[len(a.name) + 1:]):
                os.remove(stale)  # left by an earlier failure of this scenario
    facts = Facts(a)
    start = time.monotonic()
    reports, logs, problems = [], [], []
    with tempfile.TemporaryDirectory(prefix=f"boot-{a.name}-") as scratch:
        for k in range(a.boots):
            work = os.path.join(scratch, str(k))
            os.makedirs(work)
            log = os.path.join(work, "serial.log") if not a.log else a.log
            boot, steering, picked, cmd = boot_once(a, facts, work, log)
            found, report = judge_boot(a, facts, boot, steering, picked)
            logs.append(log)
            reports.append(report)
            if found:
                problems = [f"boot {k}: {p}" for p in found] if a.boots > 1 else found
                break
        if not problems:
            if a.boots > 1:
                for key in judgement.keys_shown(a):
                    print(f"{key} over {a.boots} boots: " + " ".join(str(r.get(key)) for r in reports))
            problems = judgement.over_boots(reports, a)
        print(f"{a.name}: {'FAIL' if problems else 'PASS'} in {time.monotonic() - start:.1f} s")
        if problems:
            show_failure(problems, keep_logs(a, logs), cmd, work)
    return 1 if problems else 0


def parser():
    p = argparse.ArgumentParser(description=__doc__ + "\n" + expectations.__doc__ + "\n" + judgement.__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--name", required=True)
    p.add_argument("--qemu", default=qemuboot.QEMU)
    p.add_argument("--firmware", default="seabios", choices=["seabios", *qemuboot.FIRMWARE])
    p.add_argument("--client", default="kernel", choices=list(qemuboot.CLIENTS))
    p.add_argument("--kernel", required=True, help="the kernel or image the client boots")
    p.add_argument("--elf", help="the image's link (for --halt-in and --nmi-in-image)")
    p.add_argument("--initrd")
    p.add_argument("--cmdline", default="")
    p.add_argument("--testloader")
    p.add_argument("--loader-args", default="")
    p.add_argument("--grub-command", default="linux", choices=["linux", "linux16"])
    p.add_argument("--kernel-name", help="the kernel's file name on the client's medium")
    p.add_argument("--machine")
    p.add_argument("--cpu")
    p.add_argument("--memory", default="512M", help="QEMU's -m, or fits/short (from the image's init_size)")
    p.add_argument("--smp", type=int)
    p.add_argument("--accel", default="tcg")
    p.add_argument("--qemu-arg", action="append", default=[])
    p.add_argument("--bios-text", action="store_true",
                   help="no display: SeaBIOS copies its screen text to COM1 as well")
    p.add_argument("--tpm", action="store_true", help="attach a TPM 2.0 emulator (swtpm)")
    p.add_argument("--sign", action="store_true")
    p.add_argument("--timeout", type=float, default=60, help="limit of each QEMU run, in seconds")
    p.add_argument("--boots", type=int, default=1)
    p.add_argument("--log-dir", default=os.path.join(tempfile.gettempdir(), "boot-logs"))
    p.add_argument("--log", help="keep the serial log here, whatever happens")
    p.add_argument("--until")
    p.add_argument("--expect-result", default="PASS", choices=["PASS", "FAIL", "NONE"])
    p.add_argument("--expect-exit", type=lambda v: v if v in ("halted", "timeout") else int(v))
    p.add_argument("--halt-cs", type=lambda v: int(v, 0))
    p.add_argument("--halt-in")
    p.add_argument("--nmi-in-image", type=int, default=0)
    p.add_argument("--video-menu", action="store_true")
    for name in ("expect", "expect-re", "expect-line", "expect-no-line", "expect-absent", "expect-bits",
                 "expect-same", "expect-log", "expect-raw-log", "expect-distinct", "expect-constant",
                 "placement"):
        p.add_argument(f"--{name}", action="append", default=[])
    p.add_argument("--check-initrd", action="store_true")
    p.add_argument("--block-intact", action="store_true")
    return p


def prepare(a):
    """Checks the options against each other and fills in what the image
    decides."""
    if a.client == "testloader" and not a.testloader:
        sys.exit("--client testloader needs --testloader")
    if (a.halt_in or a.nmi_in_image) and not a.elf:
        sys.exit("--halt-in and --nmi-in-image need --elf")
    if a.log and a.boots != 1:
        sys.exit("--log keeps the log of a single boot")
    judgement.rules(a.placement)
    if a.memory in ("fits", "short") or "{ram_" in a.loader_args:
        sizes = image_facts.memory_sizes(a.kernel)
        if a.memory in ("fits", "short"):
            print(f"init_size {image_facts.header_field(a.kernel, *image_facts.INIT_SIZE):#x}:"
                  f" -m {sizes[a.memory]}", flush=True)
            a.memory = sizes[a.memory]
        a.loader_args = image_facts.substitute_sizes(a.loader_args, sizes)
    return a


if __name__ == "__main__":
    sys.exit(run(prepare(parser().parse_args())))
