#!/usr/bin/env bash
# Builds the boot image with the probe kernel as its payload, boots it under QEMU
# through a real boot loader and shows what happened: the build's progress, the
# image's own messages, the probe kernel's report and one closing line.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  cat <<'EOF'
usage: scripts/boot.sh [KERNEL COMMAND LINE ...]

Builds build/images/bootimage.bin (the image with the probe kernel as its
payload) and boots it under QEMU. Every argument is a word of the kernel
command line the loader passes; the default is

    earlyprintk=serial,ttyS0,115200 debug

which turns on the image's own serial console, so its messages show.

The road (BOOT_ROAD, default grub16):
  grub16   GRUB's BIOS "linux16" command: the image's real-mode stage
  grub     GRUB's BIOS "linux" command: the image's 32-bit entry
  kernel   QEMU's own -kernel loader under SeaBIOS: the real-mode stage
  ovmf     OVMF x64 firmware loading the image through QEMU -kernel: the PE entry

The test suite boots many more roads (ctest --test-dir build -L boot): the test
loader's 32- and 64-bit entries, GRUB EFI x64 and ia32, the UEFI shell, the
firmware's default boot entry, systemd-boot, Secure Boot, 32-bit UEFI firmware.

Settings: BUILD_DIR (default build/), BOOT_ROAD, BOOT_TIMEOUT (seconds, default 60).
Exit status 0 when the probe kernel ran and every one of its checks passed.
EOF
}

case "${1:-}" in
  -h|--help) usage; exit 0 ;;
esac

road=${BOOT_ROAD:-grub16}
case "$road" in
  grub|grub16|kernel|ovmf) ;;
  *) echo "boot.sh: unknown BOOT_ROAD '$road' (grub16, grub, kernel or ovmf)" >&2; exit 2 ;;
esac

"$here/scripts/setup.sh"
build=${BUILD_DIR:-$here/build}
echo "boot.sh: configuring $build"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
echo "boot.sh: building the image and the probe kernel"
cmake --build "$build" -j"$(nproc)" --target bootimage

if (($# > 0)); then
  cmdline="$*"
else
  cmdline="earlyprintk=serial,ttyS0,115200 debug"
fi
logs="$build/boot-logs"
mkdir -p "$logs"
log="$logs/boot-sh.log"
rm -f "$log" "$log.failed"

# The road as the boot tests' runner names it: client and firmware.
case "$road" in
  grub16) client=(--client=grub --grub-command=linux16) ;;
  grub) client=(--client=grub) ;;
  kernel) client=(--client=kernel) ;;
  ovmf) client=(--client=kernel --firmware=ovmf64) ;;
esac

echo "boot.sh: booting through $road with the command line: $cmdline"
status=0
python3 -B "$here/tests/boot/bootharness.py" --name=boot-sh "${client[@]}" \
  --kernel="$build/images/bootimage.bin" --log="$log" --cmdline="$cmdline" \
  --timeout="${BOOT_TIMEOUT:-60}" \
  >/dev/null 2>"$logs/boot-sh.judge" || status=$?

# A failing boot's log is kept a second time, under the name that says so.
if ((status)) && [[ -f "$log" ]]; then
  cp "$log" "$log.failed"
  log="$log.failed"
fi
exec python3 "$here/scripts/boot_summary.py" --road "$road" --log "$log" \
  --judge "$logs/boot-sh.judge" --status "$status"
