#!/usr/bin/env bash
# Cross-builds the Windows launcher, its installer, and the Windows tests with mingw-w64.
#   scripts/windows/build.sh [build-dir]      (default build/windows)
#   STUDORA_WIN_RELEASE=1 scripts/windows/build.sh   the release: no development
#                                             settings, launcher and installer only
# The C libraries come from scripts/windows/deps.sh (cached in <build-dir>/deps). The
# build runs two tools of the build machine, the content packer and the installer-kind
# marker: STUDORA_HOST_PACKER and STUDORA_HOST_MARKER name them, else they are built
# here first in <build-dir>/host-tools.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(mkdir -p "${1:-$root/build/windows}" && cd "${1:-$root/build/windows}" && pwd -P)
jobs=${STUDORA_JOBS:-2}

bash "$root/scripts/windows/deps.sh" "$build/deps"

packer=${STUDORA_HOST_PACKER:-}
marker=${STUDORA_HOST_MARKER:-}
if [[ ! -x $packer || ! -x $marker ]]; then
  echo "windows: building the packer and the marker for this machine"
  cmake -S "$root" -B "$build/host-tools" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSTUDORA_TESTS=OFF >/dev/null
  cmake --build "$build/host-tools" -j "$jobs" --target studora-packer studora-marker >/dev/null
  packer=$build/host-tools/tools/packer/studora-packer
  marker=$build/host-tools/tools/marker/studora-marker
fi

if [[ ${STUDORA_WIN_RELEASE:-0} == 1 ]]; then
  settings=(-DSTUDORA_DEV=OFF -DSTUDORA_TESTS=OFF)
  targets=(studora-launcher studora-installer)
else
  settings=(-DSTUDORA_DEV=ON -DSTUDORA_TESTS=ON)
  targets=(studora-launcher studora-installer studora-installer-test windows_tests studora_fake
           studora_edge_relay studora_trust_root studora-launcher-fixture)
fi
# -O2: g++ 12 reports false -Wrestrict errors inside std::string at -O3.
echo "windows: configuring $build/cross"
cmake -S "$root" -B "$build/cross" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DSTUDORA_WIN_DEPS="$build/deps/prefix" \
  -DSTUDORA_HOST_PACKER="$packer" -DSTUDORA_HOST_MARKER="$marker" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DSTUDORA_WERROR=ON "${settings[@]}" >/dev/null
echo "windows: building ${targets[*]}"
cmake --build "$build/cross" -j "$jobs" --target "${targets[@]}"
echo "windows: done"
