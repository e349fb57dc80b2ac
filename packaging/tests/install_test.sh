#!/usr/bin/env bash
# The install layout and the DEB package, as a user gets them: `cmake --install` into a fresh
# prefix gives the programs in bin/, the menu entry naming the installed program and its icon,
# and the installed program starts without a display (it prints its window lines) and ends on
# SIGTERM. The DEB holds the same layout under /opt/tolvane with its links, and the program
# unpacked from it starts the same way.
#   install_test.sh <build folder> <silero model expected: 0|1>
# CMAKE and CPACK name the tools (default: the ones on PATH).
set -euo pipefail
cmake=${CMAKE:-cmake}
cpack=${CPACK:-cpack}

build=$1
silero_expected=$2
work=$(mktemp -d)
child=""
cleanup() {
  if [ -n "$child" ] && kill -0 "$child" 2>/dev/null; then kill -KILL "$child" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Starts <program> headless with a home of its own; it must print a line for each of its three
# windows within the bound (a failure guard on a real process: each read returns as soon as a
# line comes) and exit 0 on SIGTERM.
starts_headless() {
  local program=$1 home=$2
  mkdir -p "$home"
  mkfifo "$home/stdout"
  env -i HOME="$home" PATH=/usr/bin:/bin PULSE_SERVER="unix:$home/no-pulse" HESK_DISABLE_SENTRY=1 \
    "$program" --port 0 >"$home/stdout" 2>"$home/stderr" </dev/null &
  child=$!
  local windows=0 line deadline=$((SECONDS + 30))
  exec 3<"$home/stdout"
  while [ "$windows" -lt 3 ] && [ "$SECONDS" -lt "$deadline" ]; do
    if ! IFS= read -r -t "$((deadline - SECONDS))" line <&3; then break; fi
    if [[ "$line" =~ ^(main|status-bar|meeting-pill)\ http:// ]]; then windows=$((windows + 1)); fi
  done
  if [ "$windows" -lt 3 ]; then
    cat "$home/stderr" >&2
    fail "$program printed $windows of its 3 window lines"
  fi
  kill -TERM "$child"
  # The rest of its output, so it never blocks on a full pipe while it ends.
  cat <&3 >/dev/null &
  local status=0
  wait "$child" || status=$?
  child=""
  exec 3<&-
  [ "$status" = 0 ] || { cat "$home/stderr" >&2; fail "$program ended with status $status on SIGTERM"; }
  grep -q 'shutdown cleanup complete' "$home/stderr" || fail "$program did not run its exit sequence"
  echo "ok: $program started headless and ended on SIGTERM"
}

prefix="$work/prefix"
"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log" >&2; fail "cmake --install"; }
for file in bin/hesk_desktop bin/whisper-cli bin/tolvane-asr-gpu; do
  [ -x "$prefix/$file" ] || fail "no program $file in the install"
  # Each finds its libraries in the install, never in the build tree (the install itself may lie
  # in the build tree's temporary folder).
  if LD_LIBRARY_PATH= ldd "$prefix/$file" | grep -vF "=> $prefix/" | grep -qE "not found|$build"; then
    fail "$file does not find its libraries in the install: $(ldd "$prefix/$file")"
  fi
done
entry="$prefix/share/applications/tolvane.desktop"
[ -f "$entry" ] || fail "no menu entry"
grep -qx "Exec=\"$prefix/bin/hesk_desktop\"" "$entry" || fail "the menu entry does not name the installed program: $(grep Exec "$entry")"
grep -qx 'Icon=tolvane' "$entry" || fail "the menu entry names no icon"
grep -q '<svg' "$prefix/share/icons/hicolor/scalable/apps/tolvane.svg" || fail "no icon"
if [ "$silero_expected" = 1 ]; then
  [ -s "$prefix/resources/models/ggml-silero-v5.1.2.bin" ] || fail "no shipped Silero model"
fi
echo "ok: the install layout"
starts_headless "$prefix/bin/hesk_desktop" "$work/home-install"

if ! command -v dpkg-deb >/dev/null; then
  echo "no dpkg-deb: the DEB is not checked" >&2
  echo "1 passed, 0 failed"
  exit 0
fi
"$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$work/deb" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log" >&2; fail "cpack"; }
deb=$(ls "$work"/deb/tolvane_*_amd64.deb)
dpkg-deb -f "$deb" Package | grep -qx tolvane || fail "the package is not named tolvane"
depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libstdc++6 libpulse0 libcurl4; do
  [[ "$depends" == *"$library"* ]] || fail "the package does not depend on $library: $depends"
done
# Hindi is written in its own script on the settings pages.
recommends=$(dpkg-deb -f "$deb" Recommends)
[[ "$recommends" == *fonts-lohit-deva* ]] || fail "the package does not recommend a Devanagari font: $recommends"
listing=$(dpkg-deb -c "$deb")
for path in ./opt/tolvane/bin/hesk_desktop ./opt/tolvane/bin/whisper-cli ./opt/tolvane/bin/tolvane-asr-gpu \
  ./opt/tolvane/lib/tolvane/libggml.so \
  ./opt/tolvane/share/applications/tolvane.desktop "./usr/bin/tolvane -> /opt/tolvane/bin/hesk_desktop" \
  "./usr/share/applications/tolvane.desktop -> /opt/tolvane/share/applications/tolvane.desktop"; do
  [[ "$listing" == *"$path"* ]] || fail "the package lacks $path"
done
dpkg-deb -x "$deb" "$work/unpacked"
grep -qx 'Exec="/opt/tolvane/bin/hesk_desktop"' "$work/unpacked/opt/tolvane/share/applications/tolvane.desktop" ||
  fail "the package's menu entry does not name /opt/tolvane/bin/hesk_desktop"
echo "ok: the DEB package"
starts_headless "$work/unpacked/opt/tolvane/bin/hesk_desktop" "$work/home-deb"
echo "2 passed, 0 failed"
