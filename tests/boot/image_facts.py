"""What a boot scenario reads from the image it boots and from the image's link:
setup-header fields, the memory sizes its init_size makes critical, and the
symbols of the link."""
import subprocess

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
INIT_SIZE = (0x260, 4)

MiB = 1 << 20
# Where the image decodes and moves itself when loaded at 1 MiB.
OUTPUT = 0x1000000
# SeaBIOS keeps the last 128 KiB below QEMU's memory size for itself: its
# memory map's RAM from 1 MiB ends there.
SEABIOS_TOP_RESERVE = 0x20000


def header_field(image, offset, width):
    with open(image, "rb") as f:
        f.seek(offset)
        return int.from_bytes(f.read(width), "little")


def image_fields(image):
    """{report key: value} of every field in IMAGE_FIELDS, as the file has it."""
    with open(image, "rb") as f:
        data = f.read(0x270)
    return {key: int.from_bytes(data[off:off + width], "little") for key, off, width in IMAGE_FIELDS}


def memory_sizes(image):
    """The sizes the window the image decodes and moves itself in makes
    critical (init_size bytes from its 16 MiB output address):
      fits       QEMU's -m, the fewest whole MiB whose RAM holds the window
      short      one MiB less
      ram_fits   RAM from 1 MiB to the window's end, for a loader's memory table
      ram_short  that less 4 KiB"""
    window_end = OUTPUT + header_field(image, *INIT_SIZE)
    fits = -(-(window_end + SEABIOS_TOP_RESERVE) // MiB)
    ram = window_end - 0x100000
    return {"fits": str(fits), "short": str(fits - 1), "ram_fits": hex(ram), "ram_short": hex(ram - 0x1000)}


def substitute_sizes(text, sizes):
    """text with {ram_fits} and {ram_short} replaced."""
    for key in ("ram_fits", "ram_short"):
        text = text.replace("{" + key + "}", sizes[key])
    return text


def symbols(elf):
    """(sized, plain): (start, end, name) of every sized symbol of the link,
    and {name: address} of every symbol."""
    out = subprocess.run(["nm", "-S", "--defined-only", elf], capture_output=True, text=True,
                         check=True).stdout
    sized, plain = [], {}
    for f in (line.split() for line in out.splitlines()):
        if len(f) == 4:
            sized.append((int(f[0], 16), int(f[0], 16) + int(f[1], 16), f[3]))
        if len(f) >= 3:
            plain[f[-1]] = int(f[0], 16)
    return sized, plain


def halted_in(plain, symbol, rip):
    """The image runs at a 4 KiB-aligned distance from its link (the move
    target is), so a halt inside SYMBOL has RIP - SYMBOL's distance from
    _head a multiple of 4 KiB, give or take the few bytes of its halt loop."""
    offset = plain[symbol] - plain["_head"]
    return (rip - offset) % 0x1000 < 16
