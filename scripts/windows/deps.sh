#!/usr/bin/env bash
# Cross-builds the C libraries the Windows launcher links (zlib, brotli, libsodium, libzip)
# from Debian's own source packages, with Debian's patches applied, into a prefix that the
# mingw-w64 toolchain file reads. The result is cached: a second run does nothing.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-$root/build/win-deps}
prefix=$out/prefix
host=x86_64-w64-mingw32
stamp=$prefix/.studora-deps-2
[[ -f $stamp ]] && exit 0

# apt-get source needs a deb-src entry for the same mirror as the binary packages.
if ! grep -rqs '^Types: deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src' /etc/apt/sources.list; then
  sudo=""; [[ $(id -u) -eq 0 ]] || sudo="sudo"
  $sudo tee /etc/apt/sources.list.d/studora-src.sources >/dev/null <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  $sudo apt-get update -qq
fi

src=$out/src
rm -rf "$src" "$prefix"
mkdir -p "$src" "$prefix"
cd "$src"
echo "win-deps: fetching Debian sources"
apt-get source -qq zlib brotli libsodium libzip >/dev/null 2>&1
jobs=$(nproc)
export CC=$host-gcc-posix CXX=$host-g++-posix AR=$host-ar RANLIB=$host-ranlib RC=$host-windres
toolchain=$root/cmake/mingw-w64.cmake
cmake_common=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DSTUDORA_WIN_DEPS="$prefix"
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF)

echo "win-deps: zlib"
cmake -S zlib-*/ -B build-zlib "${cmake_common[@]}" >/dev/null
cmake --build build-zlib -j "$jobs" --target zlibstatic >/dev/null
install -D -m644 build-zlib/libzlibstatic.a "$prefix/lib/libz.a"
install -D -m644 zlib-*/zlib.h build-zlib/zconf.h -t "$prefix/include/"
mkdir -p "$prefix/lib/pkgconfig"
cat > "$prefix/lib/pkgconfig/zlib.pc" <<PC
prefix=$prefix
Name: zlib
Description: zlib compression library
Version: 1.2.13
Libs: -L\${prefix}/lib -lz
Cflags: -I\${prefix}/include
PC

echo "win-deps: brotli"
cmake -S brotli-*/ -B build-brotli "${cmake_common[@]}" -DBROTLI_DISABLE_TESTS=ON >/dev/null
cmake --build build-brotli -j "$jobs" >/dev/null
cmake --install build-brotli >/dev/null
# brotli installs both shared and "-static" archives; link the static ones under the plain names.
for lib in common dec enc; do
  if [[ -f $prefix/lib/libbrotli${lib}-static.a ]]; then
    cp "$prefix/lib/libbrotli${lib}-static.a" "$prefix/lib/libbrotli${lib}.a"
  fi
done
rm -f "$prefix"/lib/*.dll.a "$prefix"/bin/*.dll

echo "win-deps: libsodium"
(cd libsodium-*/ && autoreconf -fi >/dev/null 2>&1 && ./configure -q --host=$host --prefix="$prefix" --disable-shared --enable-static \
   --disable-dependency-tracking >/dev/null && make -s -j "$jobs" >/dev/null 2>&1 && make -s install >/dev/null)

echo "win-deps: libzip"
cmake -S libzip-*/ -B build-libzip "${cmake_common[@]}" -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
  -DENABLE_GNUTLS=OFF -DENABLE_OPENSSL=OFF -DENABLE_MBEDTLS=OFF -DENABLE_WINDOWS_CRYPTO=ON \
  -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF \
  -DZLIB_LIBRARY="$prefix/lib/libz.a" -DZLIB_INCLUDE_DIR="$prefix/include" >/dev/null
cmake --build build-libzip -j "$jobs" >/dev/null
cmake --install build-libzip >/dev/null

# The consumers link static archives with plain pkg-config calls: fold the private
# libraries into the public ones, and tell the headers that nothing comes from a DLL.
for pc in "$prefix"/lib/pkgconfig/*.pc; do
  private=$(sed -n 's/^Libs.private: *//p' "$pc")
  sed -i -e '/^Libs.private:/d' -e 's/^Requires.private:/Requires:/' "$pc"
  [[ -z $private ]] || sed -i "s|^Libs: \(.*\)|Libs: \1 $private|" "$pc"
done
sed -i 's|^Cflags: \(.*\)|Cflags: \1 -DSODIUM_STATIC=1|' "$prefix/lib/pkgconfig/libsodium.pc"
sed -i 's|^Cflags: \(.*\)|Cflags: \1 -DZIP_STATIC|' "$prefix/lib/pkgconfig/libzip.pc"

# Header-only libraries come from the build machine's Debian packages.
mkdir -p "$prefix/include"
ln -sfn /usr/include/nlohmann "$prefix/include/nlohmann"
ln -sfn /usr/include/boost "$prefix/include/boost"
# nlohmann's CMake package, found inside the prefix like the rest (it locates the
# headers relative to itself).
mkdir -p "$prefix/share/cmake"
ln -sfn /usr/share/cmake/nlohmann_json "$prefix/share/cmake/nlohmann_json"

touch "$stamp"
echo "win-deps: done ($prefix)"
