#!/bin/sh
# Installs the build into a temporary prefix and uses it as a user of the installed files
# would: the example is built against the kit through pkg-config and through find_package and
# both builds move a file through the development server; the installed NorixAssist starts
# on a private Xvfb display far enough that its local API answers. On every way out the
# program, then its display, then the server are stopped and nothing of the run may be left.
#   install_test.sh <build folder> <source folder>
set -eu
BUILD=$(cd "$1" && pwd)
SOURCE=$(cd "$2" && pwd)
WORK=$(mktemp -d "${TMPDIR:-/tmp}/nrx-install.XXXXXX")
PREFIX="$WORK/prefix"
. "$SOURCE/tests/support/own-processes.sh"
own_processes_begin "$WORK"
fail() { echo "FAIL: $*"; exit 1; }

cmake --install "$BUILD" --prefix "$PREFIX" >"$WORK/install.log"

# What the prefix must hold, and what it must not.
LIBDIR=$(dirname "$(find "$PREFIX" -name libNorixKit.so -print -quit)")
[ -L "$LIBDIR/libNorixKit.so" ] || fail "no development link libNorixKit.so"
SONAME=$(objdump -p "$LIBDIR/libNorixKit.so" | sed -n 's/^ *SONAME *//p')
[ -e "$LIBDIR/$SONAME" ] || fail "no file for the SONAME $SONAME"
for f in include/NorixKit/NorixKit.h include/NorixKit/CDataStruct.h bin/NorixAssist \
         share/applications/norix-assist.desktop \
         share/icons/hicolor/32x32/apps/norix-assist.png \
         share/icons/hicolor/64x64/apps/norix-assist.png; do
    [ -e "$PREFIX/$f" ] || fail "$f not installed"
done
[ -e "$LIBDIR/pkgconfig/NorixKit.pc" ] || fail "no pkg-config file"
[ -e "$LIBDIR/cmake/NorixKit/NorixKitConfig.cmake" ] || fail "no CMake package"
[ ! -e "$PREFIX/bin/nrx-devserver" ] || fail "the development server was installed unasked"
if find "$PREFIX" -name '*.pem' -o -name '*.key' | grep -q .; then
    fail "a key or certificate was installed"
fi

# The example against the installed kit, both ways.
mkdir -p "$WORK/pc"
PKG_CONFIG_PATH="$LIBDIR/pkgconfig" pkg-config --exists NorixKit || fail "pkg-config finds no NorixKit"
# shellcheck disable=SC2046
c++ -std=c++17 -o "$WORK/pc/nrx-roundtrip" "$SOURCE/examples/roundtrip.cpp" \
    $(PKG_CONFIG_PATH="$LIBDIR/pkgconfig" pkg-config --cflags --libs NorixKit) \
    -Wl,-rpath,"$LIBDIR" -lcrypto -pthread
cmake -S "$SOURCE/examples" -B "$WORK/cmake" -DCMAKE_PREFIX_PATH="$PREFIX" >"$WORK/cmake.log"
cmake --build "$WORK/cmake" >>"$WORK/cmake.log" || { cat "$WORK/cmake.log"; fail "find_package build"; }
for example in "$WORK/pc/nrx-roundtrip" "$WORK/cmake/nrx-roundtrip"; do
    ldd "$example" | grep -q "libNorixKit.so.* => $LIBDIR/" || fail "$example does not load the installed kit"
done

# Both examples move a file through the development server of the build tree.
start_own "$BUILD/tools/devserver/nrx-devserver" --data "$WORK/server" --port 0 --udp-port 0 \
    --ws-port 0 >"$WORK/ready" 2>"$WORK/server.log"
line=""
for _ in $(seq 100); do
    line=$(head -n 1 "$WORK/ready" 2>/dev/null || true)
    [ -n "$line" ] && break
    sleep 0.1
done
REST_PORT=$(echo "$line" | sed -n 's/^listening rest=\([0-9]*\).*/\1/p')
[ -n "$REST_PORT" ] || { cat "$WORK/server.log"; fail "development server did not start"; }
head -c 3000000 /dev/urandom >"$WORK/sample.bin"
for way in pc cmake; do
    mkdir -p "$WORK/run-$way"
    "$WORK/$way/nrx-roundtrip" --host 127.0.0.1 --port "$REST_PORT" --token demo-token \
        --work "$WORK/run-$way" "$WORK/sample.bin" >"$WORK/run-$way.log" 2>&1 \
        || { cat "$WORK/run-$way.log"; fail "the $way example's round trip"; }
done

# The installed program, with a private home and display, until its local API answers.
start_own Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$WORK/display" 2>"$WORK/xvfb.log"
for _ in $(seq 100); do
    grep -q '[0-9]' "$WORK/display" && break
    sleep 0.1
done
grep -q '[0-9]' "$WORK/display" || { cat "$WORK/xvfb.log"; fail "Xvfb did not start"; }
mkdir -p "$WORK/home"
start_own env DISPLAY=":$(cat "$WORK/display")" \
    HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/home/.config" XDG_DATA_HOME="$WORK/home/.local/share" \
    XDG_CACHE_HOME="$WORK/home/.cache" XDG_RUNTIME_DIR="$WORK/home" TMPDIR="$WORK" \
    QTWEBENGINE_DISABLE_SANDBOX=1 NORIX_LOCAL_API_PORT=0 \
    "$PREFIX/bin/NorixAssist" >"$WORK/program.log" 2>&1
API_PORT=""
for _ in $(seq 600); do
    API_PORT=$(sed -n 's/.*RegisterBrowserActive StartHttpdServer .* 0 \([0-9][0-9]*\)$/\1/p' \
        "$WORK/program.log" | head -n 1)
    [ -n "$API_PORT" ] && break
    sleep 0.1
done
[ -n "$API_PORT" ] || { cat "$WORK/program.log"; fail "the installed program's local API did not start"; }
answer=$(curl -sk "https://127.0.0.1:$API_PORT/norix/local/v1/no-such-route" || true)
case "$answer" in
    *'"error"'*) ;;
    *) cat "$WORK/program.log"; fail "the local API did not answer: $answer" ;;
esac
echo "installed kit: both example builds moved a file; installed program's local API on port $API_PORT"
