# Shared by scripts/test and scripts/demo: installing what a fresh Debian 12
# machine lacks, and running Windows programs under a private Wine prefix with
# one wineserver kept alive for the whole run.

QUIV_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# Log lines carry the minutes and seconds since the command started (kept
# across the re-run inside the private network namespace).
: "${QUIV_STARTED:=$(date +%s)}"
export QUIV_STARTED
quiv_log() {
  local t=$(( $(date +%s) - QUIV_STARTED ))
  printf '==> [%d:%02d] %s\n' $((t / 60)) $((t % 60)) "$*" >&2
}

quiv_sudo() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Debian packages the build, the tests and the demo need.
QUIV_PACKAGES=(
  cmake ninja-build g++ make python3 zlib1g-dev libjpeg-dev
  libssl-dev openssl
  googletest
  g++-mingw-w64-i686 libz-mingw-w64-dev
  wine wine32:i386
  xvfb xauth x11-utils imagemagick
  nginx-light libjpeg-turbo-progs
  fonts-nanum
  iproute2 util-linux
  haproxy python3-prometheus-client
  strace
  locales   # the sources the end-to-end suites compile a ko_KR.UTF-8 locale from
)

quiv_install_dependencies() {
  local missing=() pkg
  for pkg in "${QUIV_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}\n' "$pkg" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  quiv_log "installing: ${missing[*]}"
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    quiv_sudo dpkg --add-architecture i386
  fi
  quiv_sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  quiv_sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  quiv_log "installed"
}

# quiv_configure <preset> [extra cmake arguments...]
quiv_configure() {
  local preset=$1; shift
  quiv_log "configuring preset $preset"
  cmake --preset "$preset" "$@" >"$QUIV_ROOT/build/$preset.configure.log" 2>&1 \
    || { cat "$QUIV_ROOT/build/$preset.configure.log" >&2; return 1; }
}

# Private Wine prefix inside the build tree, with a persistent wineserver.
# Start the display before: Wine's desktop process starts with the first
# Wine program and stays on the display it found.
quiv_wine_start() {
  export WINEPREFIX="${QUIV_WINEPREFIX:-$QUIV_ROOT/build/win32/wineprefix}"
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml="   # no Mono or Gecko installer dialogs
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    quiv_log "creating the Wine prefix (first start takes a few seconds)"
    wineboot -i >/dev/null 2>&1 || true
    wineserver -w
  fi
  # A wineserver of this prefix left running outside this run's network
  # namespace would create this run's sockets out there.
  if [ "${QUIV_NETNS:-}" = private ]; then
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
  fi
  wineserver -p
  quiv_wine_fonts
  # Start Wine's background services now, with their output going nowhere:
  # started later from inside a test they would inherit the test's output pipe
  # and keep CTest waiting for it to close.
  wine cmd /c exit </dev/null >/dev/null 2>&1 || true
}

# Hangul for the interface: the dialog fonts the launcher names map to a
# Korean font from fonts-nanum, and the system font falls back to it, so that
# message boxes and dialogs show Korean texts instead of empty boxes. Done
# once per prefix.
quiv_wine_fonts() {
  local marker="$WINEPREFIX/.quiv-fonts" font
  [ -f "$marker" ] && return 0
  local reg="$WINEPREFIX/quiv-fonts.reg"
  printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\Wine\\Fonts\\Replacements]\r\n' >"$reg.utf8"
  for font in 굴림 돋음 돋움 Gulim Dotum; do
    printf '"%s"="NanumGothic"\r\n' "$font" >>"$reg.utf8"
  done
  iconv -f UTF-8 -t UTF-16 "$reg.utf8" >"$reg" && rm -f "$reg.utf8"
  wine regedit /S "$(winepath -w "$reg")" </dev/null >/dev/null 2>&1 || true
  for font in Tahoma "MS Shell Dlg" "MS Shell Dlg 2" "MS Sans Serif"; do
    wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink' \
      /v "$font" /t REG_MULTI_SZ /d 'NanumGothic.ttf,NanumGothic' /f </dev/null >/dev/null 2>&1 || true
  done
  touch "$marker"
}

quiv_wine_stop() {
  [ -n "${WINEPREFIX:-}" ] && wineserver -k >/dev/null 2>&1 || true
}

# An X display for programs that open windows: the user's own when there is
# one (and QUIV_USE_XVFB is not set), else a private Xvfb.
QUIV_XVFB_PID=
quiv_display_start() {
  if [ -n "${DISPLAY:-}" ] && [ -z "${QUIV_USE_XVFB:-}" ] && xdpyinfo >/dev/null 2>&1; then
    return 0
  fi
  local n
  for n in $(seq 90 140); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
    QUIV_XVFB_PID=$!
    export DISPLAY=":$n"
    for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && return 0; sleep 0.1; done
    kill "$QUIV_XVFB_PID" 2>/dev/null; QUIV_XVFB_PID=
  done
  quiv_log "could not start Xvfb"
  return 1
}

quiv_display_stop() {
  [ -n "$QUIV_XVFB_PID" ] && kill "$QUIV_XVFB_PID" 2>/dev/null || true
  QUIV_XVFB_PID=
}

# quiv_private_network "$0" "$@": runs the calling script again inside a network
# namespace of its own, with only a loopback interface, so that its servers on
# fixed ports (the update server's 3115) and the launchers it starts can reach
# nothing on the machine and nothing on the machine can reach them; two runs at
# once do not meet. The Wine prefix's wineserver must be started inside (it
# creates the sockets of every Wine program of the prefix), so call this before
# quiv_wine_start. As root the namespace is a plain one; otherwise a user
# namespace is tried. Where neither can be made, says so once and goes on.
quiv_private_network() {
  [ -n "${QUIV_NETNS:-}" ] && return 0
  local script=$1; shift
  local unshare_args=(--net)
  [ "$(id -u)" -eq 0 ] || unshare_args=(--net --map-root-user)
  if unshare "${unshare_args[@]}" sh -c 'ip link set lo up' 2>/dev/null; then
    export QUIV_NETNS=private
    exec unshare "${unshare_args[@]}" bash -c 'ip link set lo up && exec "$0" "$@"' "$script" "$@"
  fi
  quiv_log "no private network namespace can be made here (unshare --net refused); running on the machine's loopback"
  export QUIV_NETNS=shared
}
