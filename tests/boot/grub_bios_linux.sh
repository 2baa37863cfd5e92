#!/usr/bin/env bash
# Boots a boot image through GRUB's BIOS "linux" command (the image's 32-bit
# entry) under SeaBIOS in QEMU and checks the serial log.
#
#   grub_bios_linux.sh IMAGE LOG EXPECT_REGEX EXPECT_EXIT [CMDLINE [QEMU ARGS...]]
#
# EXPECT_EXIT is QEMU's exit status: 2*n+1 when the guest wrote n to the
# isa-debug-exit port, "timeout" when the guest must still be running (halted)
# when the time runs out. The log is kept (next to LOG) when the check fails.
# BOOT_TIMEOUT (seconds, default 20) bounds the run; BOOT_SHOW=all prints the
# whole log on success instead of its end.
set -uo pipefail
image=$1 log=$2 expect=$3 expect_exit=$4 cmdline=${5:-}
shift 5 2>/dev/null || shift $#
seconds=${BOOT_TIMEOUT:-20}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/iso/boot/grub"
cp "$image" "$work/iso/boot/bootimage"
cat > "$work/iso/boot/grub/grub.cfg" <<CFG
serial --unit=0 --speed=115200
terminal_output serial
terminal_input serial
set timeout=0
menuentry bootimage {
  ${GRUB_LINUX_COMMAND:-linux} /boot/bootimage $cmdline
  boot
}
CFG
if ! grub-mkrescue -o "$work/boot.iso" "$work/iso" >"$work/mkrescue.log" 2>&1; then
  cat "$work/mkrescue.log" >&2
  exit 1
fi

rm -f "$log"
timeout --foreground "$seconds" qemu-system-x86_64 -display none -no-reboot -m 512 \
  -serial "file:$log" -cdrom "$work/boot.iso" \
  -device isa-debug-exit,iobase=0xf4,iosize=4 "$@"
status=$?
[[ $status -eq 124 ]] && status=timeout

# GRUB draws with ANSI escapes; the image's own output is plain text.
text=$(sed -e 's/\x1b\[[0-9;]*[A-Za-z]//g' -e 's/\r//g' "$log" 2>/dev/null)
ok=1
if [[ "$status" != "$expect_exit" ]]; then
  echo "QEMU ended with $status, expected $expect_exit" >&2
  ok=0
fi
if ! grep -Pzq -- "$expect" <<<"$text"; then
  echo "serial log does not match: $expect" >&2
  ok=0
fi
if ((ok)); then
  if [[ ${BOOT_SHOW:-} == all ]]; then echo "$text"; else echo "$text" | tail -n 40; fi
  exit 0
fi
cp "$log" "$log.failed"
echo "---- serial log (kept in $log.failed) ----" >&2
echo "$text" >&2
exit 1
