#!/usr/bin/env bash
# Installs the Debian packages this project builds and tests with, only those that
# are missing. Safe to run again; works as root or through sudo.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ gcc make binutils pkg-config python3 xz-utils
  liblzma-dev libssl-dev openssl
  # host tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev libcapstone-dev libzydis-dev
  # fuzz targets (libFuzzer with the sanitizers)
  clang libclang-rt-14-dev
  # real platforms for boot tests
  qemu-system-x86 qemu-utils ovmf ovmf-ia32 ipxe-qemu
  grub-common grub-pc-bin grub-efi-amd64-bin grub-efi-ia32-bin systemd-boot-efi
  mtools dosfstools xorriso swtpm swtpm-tools sbsigntool
  # boot loaders the boot tests run as clients (sfdisk comes with fdisk)
  syslinux syslinux-common isolinux ipxe fdisk
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

as_root=()
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null || { echo "setup: need root (or sudo) to install: ${missing[*]}" >&2; exit 1; }
  as_root=(sudo)
fi

echo "setup: installing ${missing[*]}"
"${as_root[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
