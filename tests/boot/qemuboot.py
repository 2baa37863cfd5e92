"""QEMU for every boot test: the command line for each firmware and client,
the run under a hard time limit, the human monitor, a TPM emulator and Secure
Boot signing. tests/boot/bootharness.py is the one runner over it.

Firmware (firmware_args):
  seabios        QEMU's default BIOS; nothing to add
  ovmf64         OVMF x64 with a fresh copy of its variable store, no network
                 device (no PXE attempts before the disk)
  ovmf64-secure  the same with the snakeoil Secure Boot keys enrolled; needs
                 q35 with SMM, which becomes the default machine
  ovmf32         OVMF ia32 (its Secure Boot build, with SMM)

Clients (client_args); NAME is the kernel's file name on the client's medium:
  kernel        QEMU -kernel KERNEL [-initrd INITRD] [-append CMDLINE] (under
                SeaBIOS its loader runs the real-mode stage; under OVMF the
                firmware's own loader starts the PE entry, -initrd as LoadFile2)
  testloader    QEMU -kernel TESTLOADER -initrd "KERNEL[,INITRD]"
                -append "LOADER_ARGS -- CMDLINE"
  grub          a GRUB rescue ISO made with grub-mkrescue whose one entry,
                "bootimage", runs GRUB_COMMAND (linux or linux16) /boot/NAME
                CMDLINE (and initrd /boot/initrd), on the serial console
  uefi-shell    a FAT directory with KERNEL as NAME and startup.nsh running it
                with CMDLINE (plus " initrd=\\initrd.img"); a command line with
                \\uXXXX escapes makes it a UCS-2 script that holds those units as
                written, lone surrogates included
  esp           a FAT directory with KERNEL as the firmware's default boot entry
                \\EFI\\BOOT\\BOOTX64.EFI (BOOTIA32.EFI on ovmf32)
  systemd-boot  a FAT directory with systemd-boot as the default boot entry and
                one loader entry that runs /NAME with CMDLINE as its options
  isolinux      (seabios) an El Torito CD made with xorriso: ISOLINUX on the
                serial console runs LINUX /kernel, INITRD /initrd.img, APPEND
                CMDLINE; it adds BOOT_IMAGE= and initrd= to the command line
  syslinux      (seabios) a raw disk: SYSLINUX's MBR, one FAT partition holding
                SYSLINUX, the same entry, /kernel and /initrd.img; the disk
                signature is SYSLINUX_DISK_ID
  ipxe          iPXE fetching KERNEL (and INITRD) over the user-mode network's
                TFTP server with a boot.ipxe script: from ipxe.iso under
                SeaBIOS, as the ESP's default boot entry under OVMF x64
The BIOS loader clients run without other boot devices and with SeaBIOS's
reboot timeout, so a boot that fails ends the run.
"""
import os
import re
import shutil
import socket
import subprocess
import sys
import time

from bootlog import read_log, strip_ansi

QEMU = "qemu-system-x86_64"

# isa-debug-exit: QEMU ends with (code << 1) | 1 after the guest writes code.
EXIT_PASS = (0x10 << 1) | 1
EXIT_FAIL = (0x11 << 1) | 1
EXIT_LOADER_ERROR = (0x12 << 1) | 1

OVMF_DIR = "/usr/share/OVMF"
# firmware: (code, variable store template, needs SMM and a secure flash)
FIRMWARE = {
    "ovmf64": ("OVMF_CODE_4M.fd", "OVMF_VARS_4M.fd", False),
    "ovmf64-secure": ("OVMF_CODE_4M.snakeoil.fd", "OVMF_VARS_4M.snakeoil.fd", True),
    "ovmf32": ("OVMF32_CODE_4M.secboot.fd", "OVMF32_VARS_4M.fd", True),
}

# The clients of client_args, with the kernel's default name on their medium.
CLIENTS = {"kernel": None, "testloader": None, "grub": "bootimage", "uefi-shell": "bootimage.efi",
           "esp": None, "systemd-boot": "bootimage.efi", "isolinux": None, "syslinux": None, "ipxe": None}
# The title of the GRUB client's one menu entry, which GRUB announces as it
# hands over ("Booting `bootimage'").
GRUB_ENTRY = "bootimage"

# The loaders of the syslinux, isolinux and ipxe packages.
SYSLINUX_MBR = "/usr/lib/SYSLINUX/mbr.bin"
ISOLINUX_BIN = "/usr/lib/ISOLINUX/isolinux.bin"
SYSLINUX_LDLINUX = "/usr/lib/syslinux/modules/bios/ldlinux.c32"
IPXE_ISO = "/usr/lib/ipxe/ipxe.iso"
IPXE_EFI = "/usr/lib/ipxe/ipxe.efi"
# The disk signature of the syslinux client's partition table: the drive's MBR
# signature as the BIOS disk services report it.
SYSLINUX_DISK_ID = 0x5EEDD15C
SYSLINUX_PARTITION_OFFSET = 0x100000
# A BIOS loader's medium is SeaBIOS's only boot device (no default network
# card with an option ROM of its own), and a boot that finds nothing to run
# ends: SeaBIOS reboots after a second, which -no-reboot makes QEMU's end.
SEABIOS_LOADER = ["-nic", "none", "-boot", "reboot-timeout=1000"]

SYSTEMD_BOOT = "/usr/lib/systemd/boot/efi/systemd-bootx64.efi"

SNAKEOIL_KEY = "/usr/share/ovmf/PkKek-1-snakeoil.key"
SNAKEOIL_CERT = "/usr/share/ovmf/PkKek-1-snakeoil.pem"

UNIT_ESCAPE = re.compile(r"\\u([0-9a-fA-F]{4})")


def qemu_escape(path):
    """QEMU option values separate with commas; a comma in a path is doubled."""
    return path.replace(",", ",,")


def sign_kernel(path, work):
    """A copy of path signed with the snakeoil test key (unwrapped only inside
    work, and removed again)."""
    key = os.path.join(work, "snakeoil.pem")
    signed = os.path.join(work, "signed-" + os.path.basename(path))
    subprocess.run(["openssl", "pkey", "-in", SNAKEOIL_KEY, "-passin", "pass:snakeoil", "-out", key],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["sbsign", "--key", key, "--cert", SNAKEOIL_CERT, "--output", signed, path],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.remove(key)
    return signed


def base_args(log, memory, qemu=QEMU, accel=None, display=True):
    """QEMU with COM1 to log, no reboot, the debug-exit port and memory."""
    cmd = [qemu]
    if display:
        cmd += ["-display", "none"]
    cmd += ["-serial", f"file:{log}", "-no-reboot",
            "-device", "isa-debug-exit,iobase=0xf4,iosize=4", "-m", str(memory)]
    if accel:
        cmd += ["-accel", accel]
    return cmd


def firmware_args(firmware, work, vars_name="vars.fd"):
    """(QEMU arguments, default machine) for a firmware; OVMF gets a fresh
    copy of its variable store in work, so no boot sees another's variables."""
    if firmware == "seabios":
        return [], None
    code, vars_file, secure = FIRMWARE[firmware]
    vars_copy = os.path.join(work, vars_name)
    shutil.copyfile(os.path.join(OVMF_DIR, vars_file), vars_copy)
    args, machine = [], None
    if secure:
        machine = "q35,smm=on"
        args += ["-global", "driver=cfi.pflash01,property=secure,value=on"]
    args += ["-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={os.path.join(OVMF_DIR, code)}",
             "-drive", f"if=pflash,format=raw,unit=1,file={vars_copy}", "-nic", "none"]
    return args, machine


def grub_iso(work, kernel, cmdline, command="linux", initrd=None, name="bootimage"):
    """A GRUB rescue ISO whose only entry, GRUB_ENTRY, runs COMMAND /boot/NAME
    CMDLINE (and the matching initrd command) on the serial console."""
    root = os.path.join(work, "iso")
    os.makedirs(os.path.join(root, "boot", "grub"))
    shutil.copyfile(kernel, os.path.join(root, "boot", name))
    lines = ["serial --unit=0 --speed=115200", "terminal_input serial",
             "terminal_output serial", "set timeout=0", f"menuentry {GRUB_ENTRY} {{",
             f"  {command} /boot/{name} {cmdline}"]
    if initrd:
        shutil.copyfile(initrd, os.path.join(root, "boot", "initrd"))
        lines.append(f"  {'initrd16' if command == 'linux16' else 'initrd'} /boot/initrd")
    lines.append("}")
    with open(os.path.join(root, "boot", "grub", "grub.cfg"), "w") as f:
        f.write("\n".join(lines) + "\n")
    iso = os.path.join(work, "boot.iso")
    run_tool(["grub-mkrescue", "-o", iso, root], "grub-mkrescue")
    return iso


def systemd_boot_esp(root, kernel, cmdline, name="bootimage.efi"):
    """systemd-boot as \\EFI\\BOOT\\BOOTX64.EFI with one entry, the default,
    shown for no time, that runs /NAME with CMDLINE as its options."""
    os.makedirs(os.path.join(root, "EFI", "BOOT"))
    os.makedirs(os.path.join(root, "loader", "entries"))
    shutil.copyfile(SYSTEMD_BOOT, os.path.join(root, "EFI", "BOOT", "BOOTX64.EFI"))
    shutil.copyfile(kernel, os.path.join(root, name))
    with open(os.path.join(root, "loader", "loader.conf"), "w") as f:
        f.write("default probe.conf\ntimeout 0\n")
    with open(os.path.join(root, "loader", "entries", "probe.conf"), "w") as f:
        f.write(f"title Probe\nlinux /{name}\noptions {cmdline}\n")


def fat_drive(root):
    return ["-drive", f"format=raw,file=fat:rw:{root}"]


def run_tool(cmd, what, **kw):
    r = subprocess.run(cmd, capture_output=True, text=True, **kw)
    if r.returncode != 0:
        sys.exit(f"{what} failed:\n" + r.stdout + r.stderr)


def syslinux_config(cmdline, initrd):
    """The configuration of ISOLINUX and SYSLINUX: one entry, run at once, on
    COM1. The loader adds BOOT_IMAGE= and initrd= to the command line."""
    lines = ["SERIAL 0 115200", "PROMPT 0", "TIMEOUT 0", "DEFAULT scenario", "LABEL scenario",
             "  LINUX /kernel"]
    if initrd:
        lines.append("  INITRD /initrd.img")
    if cmdline:
        lines.append(f"  APPEND {cmdline}")
    return "\n".join(lines) + "\n"


def isolinux_iso(work, kernel, cmdline, initrd=None):
    """An El Torito CD with ISOLINUX (no emulation) whose only entry loads
    /kernel (and /initrd.img) with CMDLINE."""
    root = os.path.join(work, "cd")
    os.makedirs(os.path.join(root, "isolinux"))
    shutil.copyfile(ISOLINUX_BIN, os.path.join(root, "isolinux", "isolinux.bin"))
    shutil.copyfile(SYSLINUX_LDLINUX, os.path.join(root, "isolinux", "ldlinux.c32"))
    with open(os.path.join(root, "isolinux", "isolinux.cfg"), "w") as f:
        f.write(syslinux_config(cmdline, initrd))
    shutil.copyfile(kernel, os.path.join(root, "kernel"))
    if initrd:
        shutil.copyfile(initrd, os.path.join(root, "initrd.img"))
    iso = os.path.join(work, "isolinux.iso")
    run_tool(["xorriso", "-as", "mkisofs", "-quiet", "-o", iso, "-b", "isolinux/isolinux.bin",
              "-c", "isolinux/boot.cat", "-no-emul-boot", "-boot-load-size", "4", "-boot-info-table", root],
             "xorriso")
    return iso


def syslinux_disk(work, kernel, cmdline, initrd=None):
    """A raw disk image: SYSLINUX's MBR, one bootable FAT partition at 1 MiB
    with SYSLINUX installed in it, /kernel, /initrd.img and syslinux.cfg. Made
    with sfdisk, mtools and SYSLINUX's mtools installer: no root, no loop
    device."""
    disk = os.path.join(work, "syslinux.img")
    files = [kernel] + ([initrd] if initrd else [])
    # Room for the files, the loader and the FAT, in whole MiB; at least 32 MiB
    # so that the partition gets a FAT16 file system.
    content = sum(os.path.getsize(f) for f in files) + (4 << 20)
    size = max(32 << 20, SYSLINUX_PARTITION_OFFSET + ((content + (1 << 20) - 1) & ~((1 << 20) - 1)))
    with open(disk, "wb") as f:
        f.truncate(size)
    first = SYSLINUX_PARTITION_OFFSET // 512
    run_tool(["sfdisk", "-q", disk], "sfdisk",
             input=f"label: dos\nlabel-id: {SYSLINUX_DISK_ID:#x}\nstart={first}, type=6, bootable\n")
    part = f"{disk}@@{SYSLINUX_PARTITION_OFFSET}"
    run_tool(["mformat", "-i", part, "-T", str(size // 512 - first), "-h", "64", "-s", "32",
              "-H", str(first), "::"], "mformat")
    run_tool(["syslinux", "--install", "--offset", str(SYSLINUX_PARTITION_OFFSET), disk], "syslinux")
    # The MBR's boot code only: the partition table and signature stay.
    with open(SYSLINUX_MBR, "rb") as f:
        mbr = f.read()[:440]
    with open(disk, "r+b") as f:
        f.write(mbr)
    cfg = os.path.join(work, "syslinux.cfg")
    with open(cfg, "w") as f:
        f.write(syslinux_config(cmdline, initrd))
    copies = [(kernel, "::kernel"), (cfg, "::syslinux.cfg")] + ([(initrd, "::initrd.img")] if initrd else [])
    for source, target in copies:
        run_tool(["mcopy", "-i", part, source, target], "mcopy")
    return disk


def ipxe_script(cmdline, initrd=None):
    """boot.ipxe: the initrd, then the kernel with its command line, booted.
    The initrd is named first on the command line: iPXE under UEFI hands it
    over only as a file on the image's own volume."""
    lines = ["#!ipxe"]
    if initrd:
        lines.append("initrd initrd.img")
        cmdline = f"initrd=initrd.img {cmdline}".rstrip()
    lines += [f"kernel kernel {cmdline}".rstrip(), "boot"]
    return "\n".join(lines) + "\n"


def ipxe_network(work, kernel, cmdline, initrd=None):
    """QEMU's user-mode network whose TFTP server holds KERNEL, INITRD and
    boot.ipxe, which its DHCP server names as the boot file; an e1000 without
    an option ROM, so that the iPXE under test is the only one."""
    root = os.path.join(work, "tftp")
    os.makedirs(root)
    shutil.copyfile(kernel, os.path.join(root, "kernel"))
    if initrd:
        shutil.copyfile(initrd, os.path.join(root, "initrd.img"))
    with open(os.path.join(root, "boot.ipxe"), "w") as f:
        f.write(ipxe_script(cmdline, initrd))
    return ["-netdev", f"user,id=n,tftp={qemu_escape(root)},bootfile=boot.ipxe",
            "-device", "e1000,netdev=n,romfile="]


def client_args(client, work, kernel, cmdline="", initrd=None, testloader=None, loader_args="",
                grub_command="linux", name=None, firmware="seabios"):
    """QEMU arguments that bring KERNEL in through CLIENT; NAME is KERNEL's
    file name on the client's medium (default CLIENTS[client])."""
    if client not in CLIENTS:
        raise SystemExit(f"unknown client {client}")
    if name and not CLIENTS[client]:
        raise SystemExit(f"the {client} client names the kernel itself")
    name = name or CLIENTS[client]
    if client == "kernel":
        cmd = ["-kernel", kernel]
        if initrd:
            cmd += ["-initrd", initrd]
        if cmdline:
            cmd += ["-append", cmdline]
        return cmd
    if client == "testloader":
        if not testloader:
            sys.exit("the testloader client needs the test loader")
        # The module's own text is its name; modules are comma-separated.
        modules = qemu_escape(kernel)
        if initrd:
            modules += "," + qemu_escape(initrd)
        return ["-kernel", testloader, "-initrd", modules,
                "-append", f"{loader_args} -- {cmdline}".strip()]
    if client == "grub":
        iso = grub_iso(work, kernel, cmdline, grub_command, initrd, name)
        return ["-drive", f"file={qemu_escape(iso)},media=cdrom,format=raw"]
    if client in ("uefi-shell", "esp", "systemd-boot"):
        root = os.path.join(work, "esp")
        os.makedirs(root)
        if client == "esp":
            boot = os.path.join(root, "EFI", "BOOT")
            os.makedirs(boot)
            boot_name = "BOOTIA32.EFI" if firmware == "ovmf32" else "BOOTX64.EFI"
            shutil.copyfile(kernel, os.path.join(boot, boot_name))
        elif client == "systemd-boot":
            if initrd:
                raise SystemExit("the systemd-boot client takes no initrd")
            systemd_boot_esp(root, kernel, cmdline, name)
        else:
            shutil.copyfile(kernel, os.path.join(root, name))
            units = UNIT_ESCAPE.sub(lambda m: chr(int(m.group(1), 16)), cmdline)
            line = f"\\{name} {units}".rstrip()
            if initrd:
                line += " initrd=\\initrd.img"
            script = f"fs0:\r\n{line}\r\n"
            with open(os.path.join(root, "startup.nsh"), "wb") as f:
                if units == cmdline:
                    f.write(script.encode())
                else:
                    f.write(b"\xff\xfe" + b"".join(ord(c).to_bytes(2, "little") for c in script))
        if initrd:
            shutil.copyfile(initrd, os.path.join(root, "initrd.img"))
        return fat_drive(root)
    if client in ("isolinux", "syslinux") and firmware != "seabios":
        raise SystemExit(f"the {client} client is a BIOS loader: it runs under seabios, not {firmware}")
    if client == "isolinux":
        iso = isolinux_iso(work, kernel, cmdline, initrd)
        return ["-drive", f"file={qemu_escape(iso)},media=cdrom,format=raw"] + SEABIOS_LOADER
    if client == "syslinux":
        disk = syslinux_disk(work, kernel, cmdline, initrd)
        return ["-drive", f"file={qemu_escape(disk)},format=raw"] + SEABIOS_LOADER
    if client == "ipxe":
        if firmware == "seabios":
            start = ["-drive", f"file={IPXE_ISO},media=cdrom,format=raw,readonly=on"] + SEABIOS_LOADER
        elif firmware == "ovmf64":
            start = client_args("esp", work, IPXE_EFI, firmware=firmware)
        else:
            raise SystemExit(f"the ipxe client runs under seabios or ovmf64, not {firmware}")
        return start + ipxe_network(work, kernel, cmdline, initrd)


def monitor_args(path):
    """QEMU's human monitor on a Unix socket at path, not waited for."""
    return ["-monitor", f"unix:{path},server=on,wait=off"]


def start_tpm(directory):
    """A TPM 2.0 emulator (swtpm) with its state and control socket in
    directory: (process, QEMU arguments that attach it as a TIS device). The
    caller ends the process."""
    sock = os.path.join(directory, "swtpm.sock")
    proc = subprocess.Popen(["swtpm", "socket", "--tpm2", "--tpmstate", f"dir={directory}",
                             "--ctrl", f"type=unixio,path={sock}"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while not os.path.exists(sock):
        if proc.poll() is not None or time.monotonic() > deadline:
            proc.kill()
            raise RuntimeError("swtpm did not start")
        time.sleep(0.05)
    return proc, ["-chardev", f"socket,id=chrtpm,path={sock}", "-tpmdev", "emulator,id=tpm0,chardev=chrtpm",
                  "-device", "tpm-tis,tpmdev=tpm0"]


def start(cmd, output=None):
    """Starts QEMU; its output goes to the file object output (stdout and
    stderr) when one is given, else where ours goes."""
    return subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=output,
                            stderr=subprocess.STDOUT if output else None)


def wait(proc, deadline, log=None, until=None):
    """Waits for QEMU to end by deadline (time.monotonic()), killing it past
    that. With until (a compiled pattern), the run also ends, QEMU killed, once
    the serial log at log matches. Returns (status, how): how is "exited",
    "timeout" (status None) or "until"."""
    how = "exited"
    if until is None:
        try:
            proc.wait(timeout=max(0.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            how = "timeout"
    else:
        while proc.poll() is None:
            if time.monotonic() > deadline:
                how = "timeout"
                break
            if until.search(strip_ansi(read_log(log))):
                how = "until"
                break
            time.sleep(0.1)
    if proc.poll() is None:
        proc.kill()
    status = proc.wait()
    return (None if how == "timeout" else status), how


class Monitor:
    """QEMU's human monitor on a Unix socket, connected once QEMU made it."""

    def __init__(self, path, deadline):
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self.sock.settimeout(5)
        self._until_prompt()

    def _until_prompt(self):
        data = b""
        while not data.endswith(b"(qemu) "):
            chunk = self.sock.recv(65536)
            if not chunk:
                raise OSError("monitor closed")
            data += chunk
        return data.decode(errors="replace")

    def close(self):
        self.sock.close()

    def command(self, text):
        self.sock.sendall(text.encode() + b"\n")
        return self._until_prompt()

    def registers(self):
        """RIP (EIP in legacy modes), CR0, HLT and CS of the first processor;
        -1 for any the monitor did not show."""
        out = strip_ansi(self.command("info registers"))
        regs = {}
        for key, pattern in (("RIP", r"\b[RE]IP=([0-9a-fA-F]+)"), ("CR0", r"\bCR0=([0-9a-fA-F]+)"),
                             ("HLT", r"\bHLT=([0-9a-fA-F]+)"), ("CS", r"\bCS =([0-9a-fA-F]{4})")):
            m = re.search(pattern, out)
            regs[key] = int(m.group(1), 16) if m else -1
        return regs
