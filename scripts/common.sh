# Shared by scripts/run and scripts/test: install what is missing, then build into build/.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# The next to last line is for the fault suite's drives and the stick benchmarks: FAT, exFAT and
# NTFS images are mounted through FUSE, since many kernels have no driver of their own for them;
# btrfs and ext4 through the kernel. The last builds vireon_testfs, the pass-through FUSE file
# system of tests/testfs/.
PACKAGES=(cmake g++ ninja-build qt6-base-dev libgl-dev libgtest-dev fonts-wine xvfb xauth
  librsvg2-bin desktop-file-utils appstream dpkg-dev dosfstools rsync dbus-daemon
  exfatprogs exfat-fuse ntfs-3g fusefat btrfs-progs e2fsprogs fuse3 attr
  libfuse3-dev pkg-config)

install_missing() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages: ${missing[*]}. Run this script as root, or install them with apt-get." >&2
    exit 1
  fi
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

build() {
  cmake -S "$ROOT" -B "$ROOT/build" -G Ninja
  cmake --build "$ROOT/build" --parallel "$(nproc)"
}
