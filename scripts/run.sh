#!/usr/bin/env bash
# Installs what is missing, builds what the program needs and starts it.
# When no card is plugged in, the card emulator stands in for it behind a fake
# sysfs tree, so the whole start can be seen: set KOVRA_EMU_PIN=1234 to have the
# emulated SIM ask for that PIN, KOVRA_EMU=0 to never start the emulator,
# KOVRA_RUN_BUILD=0 to start what is built without installing or building.
# While Kovra already runs (started by this script or otherwise), the script
# only brings its window to the front.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

# As the user who runs Kovra: what a run under sudo builds (build/, the
# install prefix the configure fixes) would be root's.
if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
  echo "Run scripts/run.sh as yourself, without sudo: it asks sudo for the packages it installs," \
    "and what it builds as root would be root's." >&2
  exit 1
fi

# Kovra needs a display, as the program itself decides (DISPLAY,
# WAYLAND_DISPLAY or QT_QPA_PLATFORM set, or Qt's -display or -platform among
# the arguments): without one nothing is installed, built or started.
has_display() {
  local prev="" a
  [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}${QT_QPA_PLATFORM:-}" ] && return 0
  for a in "$@"; do
    case $prev in -display | --display | -platform | --platform) [ -n "$a" ] && return 0 ;; esac
    prev=$a
  done
  return 1
}
if ! has_display "$@"; then
  echo "No display to show Kovra's window on (DISPLAY is not set): run scripts/run.sh in the desktop session," \
    "or set DISPLAY to the X display to show it on (over ssh, ssh -X sets it). Nothing was installed, built or" \
    "started." >&2
  exit 69
fi

build=${BUILD_DIR:-$here/build}
folder="$build/Kovra"
prog="$folder/Kovra"
config="$folder/Config.ini"

# One key of a section of an ini file: its value, and status 1 when missing.
ini_get() {
  [ -f "$1" ] || return 1
  awk -v sec="[$2]" -v key="$3" '
    { sub(/\r$/, "") }
    /^\[/ { insec = ($0 == sec); next }
    insec && index($0, key "=") == 1 { print substr($0, length(key) + 2); found = 1; exit }
    END { exit !found }
  ' "$1"
}

# Sets (value given) or removes (no value) one key of a section of an ini file.
ini_key() {
  local file=$1 section=$2 key=$3 tmp
  tmp=$(mktemp "$file.XXXXXX")
  awk -v sec="[$section]" -v key="$key" -v set="${4+1}" -v val="${4-}" '
    function put() { if (set && !done) { print key "=" val; done = 1 } }
    /^\[/ { if (insec) put(); insec = ($0 == sec); seen = seen || insec }
    insec && index($0, key "=") == 1 { put(); next }
    { print }
    END { if (insec) put(); else if (set && !done) { if (!seen) print sec; print key "=" val } }
  ' "$file" > "$tmp" && mv "$tmp" "$file"
}

# Whether Kovra runs for this user: some process holds its single-instance
# lock (<runtime>/mutex/<encoded name>, as the program names it). Read from
# /proc/locks: taking the lock to try it could make a starting Kovra believe
# that another one runs.
# The runtime folder as every program of the suite finds it
# (kovra::sys::RuntimeFolder): $XDG_RUNTIME_DIR/kovra when it names a folder of
# ours; else /run/user/<uid>/kovra when the login manager's folder for the
# user's sessions is ours and private (a shell of su, sudo -u or cron meets
# the desktop's Kovra there); else /tmp/kovra-<uid>.
runtime_dir() {
  local uid sessions
  uid=$(id -u)
  if [[ ${XDG_RUNTIME_DIR:-} == /* ]] && [ -d "$XDG_RUNTIME_DIR" ] && [ -O "$XDG_RUNTIME_DIR" ]; then
    echo "$XDG_RUNTIME_DIR/kovra"
    return
  fi
  sessions=/run/user/$uid
  if [ -d "$sessions" ] && [ ! -L "$sessions" ] && [ -O "$sessions" ] && (((8#$(stat -c %a "$sessions") & 8#077) == 0)); then
    echo "$sessions/kovra"
    return
  fi
  echo "/tmp/kovra-$uid"
}
encode_name() {
  local LC_ALL=C s=$1 out="" c i
  for ((i = 0; i < ${#s}; i++)); do
    c=${s:i:1}
    case $c in
      [A-Za-z0-9_-]) out+=$c ;;
      .) if ((i > 0)); then out+=$c; else out+=%2E; fi ;;
      *) printf -v c '%%%02X' "'$c"; out+=$c ;;
    esac
  done
  printf '%s' "${out:-%00}"
}
lock_held() {
  local maj min ino
  [ -f "$1" ] || return 1
  read -r maj min ino < <(stat -L -c '%Hd %Ld %i' "$1") || return 1
  grep -q " $(printf '%02x:%02x' "$maj" "$min"):$ino " /proc/locks
}
kovra_running() {
  local name file
  name=$(ini_get "$config" Application AppMutexName) || name='Global\TOLVEX.Qel8810.KOVRA'
  file=$(encode_name "$name")
  lock_held "$(runtime_dir)/mutex/$file" || lock_held "${XDG_CONFIG_HOME:-$HOME/.config}/kovra/mutex/$file"
}
# Whether a live process shows a window with the program's title (the window
# registry <runtime>/wnd/<handle>.title; a handle carries its process id).
kovra_window() {
  local title f h
  title=$(ini_get "$config" Application AppTitle) || title=Kovra
  for f in "$(runtime_dir)"/wnd/*.title; do
    h=${f##*/}
    h=${h%.title}
    [[ $h =~ ^[0-9]+$ ]] && [ -S "${f%.title}" ] || continue
    if [ "$(cat "$f" 2>/dev/null)" = "$title" ] && kill -0 $((h >> 32)) 2>/dev/null; then
      return 0
    fi
  done
  return 1
}
# Kovra's own second start brings the running one's window to the front.
raise_running() {
  for _ in $(seq 1 150); do
    kovra_window && break
    sleep 0.2
  done
  exec "$prog" "$@" 9>&-
}

# One run at a time for a build folder: it builds, sets the emulator up, runs
# Kovra and cleans up after it. Another run meanwhile waits for that Kovra and
# only raises its window.
mkdir -p "$build"
exec 9>>"$build/run.lock"
if ! flock -n 9; then
  echo "run.sh already runs for $build: its window comes to the front once it shows."
  # Waits on the lock itself, and looks for that run's Kovra once a second.
  while ! flock -w 1 9; do
    if [ -x "$prog" ] && kovra_running; then
      raise_running "$@"
    fi
  done
fi

if [ "${KOVRA_RUN_BUILD:-1}" != "0" ]; then
  bash "$here/scripts/install-deps.sh" 9>&-
  # The program folder and the test peers the demo starts; scripts/test.sh
  # builds everything.
  KOVRA_TARGETS="kovra_program cardemu fake-pppd" bash "$here/scripts/build.sh" 9>&-
fi
if [ ! -x "$prog" ]; then
  echo "The main program is not built: $prog" >&2
  exit 1
fi
if kovra_running; then
  echo "Kovra already runs: its window comes to the front."
  raise_running "$@"
fi

# A card is present when a tty's USB interface (else its USB device) carries
# the modem port's description, as the program's port search reads sysfs
# (KOVRA_SYSFS_ROOT in place of /sys, as for the program).
card_present() {
  local name t d
  name=$(ini_get "$config" Device PhysicDeviceName) || name="TolvexMobile Wireless Device"
  for t in "${KOVRA_SYSFS_ROOT:-/sys}"/class/tty/*; do
    # <tty>/device is the USB serial port, below its interface, below the device.
    d=$(readlink -f "$t/device" 2>/dev/null) || continue
    if grep -qsF "$name" "$d/../interface" || { [ ! -f "$d/../interface" ] && grep -qsF "$name" "$d/../../product"; }; then
      return 0
    fi
  done
  return 1
}

dialup_keys=(PppdPath PeersFolder RunFolder SysfsRoot)
# The [Dialup] keys as they were before this run: "key=value", or "key" alone
# for a key that was not there.
saved_keys=()

emu_pid=""
cleanup() {
  local k
  if [ -n "$emu_pid" ]; then
    # The device monitor the program started watched the emulator's tree (and
    # wrote its dial-up entry where the settings below still point).
    "$folder/drivers/KovraMonitor" -u 9>&- 2>/dev/null || true
    kill "$emu_pid" 2>/dev/null || true
    wait "$emu_pid" 2>/dev/null || true
  fi
  for k in "${saved_keys[@]}"; do
    if [[ $k == *=* ]]; then ini_key "$config" Dialup "${k%%=*}" "${k#*=}"; else ini_key "$config" Dialup "$k"; fi
  done
  [ -n "${emu_dir:-}" ] && rm -rf "$emu_dir"
  return 0
}
trap cleanup EXIT

if [ "${KOVRA_EMU:-1}" != "0" ] && ! card_present; then
  emu="$build/bin/tools/cardemu"
  emu_dir=$(mktemp -d "${TMPDIR:-/tmp}/kovra-emu.XXXXXX")
  args=(--pty 2 --sysfs "$emu_dir" --no-stdin --control "$emu_dir/control" --log "$emu_dir/commands.log")
  if [ -n "${KOVRA_EMU_PIN:-}" ]; then args+=(--pin "$KOVRA_EMU_PIN"); fi
  # A session of its own: a signal to the terminal's process group (a closed
  # terminal, kill of the group) reaches Kovra, which powers the card off through
  # the emulator, and not the emulator itself; cleanup ends it afterwards.
  setsid "$emu" "${args[@]}" > "$emu_dir/emu.out" 2> "$emu_dir/emu.err" 9>&- &
  emu_pid=$!
  for _ in $(seq 1 100); do
    grep -q '^READY' "$emu_dir/emu.out" 2>/dev/null && break
    sleep 0.1
  done
  if ! grep -q '^READY' "$emu_dir/emu.out"; then
    echo "The card emulator did not start:" >&2
    cat "$emu_dir/emu.err" >&2
    exit 1
  fi
  export KOVRA_SYSFS_ROOT="$emu_dir/sys" KOVRA_DEV_ROOT="$emu_dir/dev"
  # Dial-up against the emulator: fake-pppd plays a connecting pppd whose
  # counters move, in a fake tree of its own (peers file, pid file, counters).
  fake_ppp="$emu_dir/ppp"
  mkdir -p "$fake_ppp/peers" "$fake_ppp/run" "$fake_ppp/sys/class/net"
  entry=$(ini_get "$config" Dialup DialConnectionName) || entry=""
  entry=${entry:-Qel8820 TD-SCDMA}
  # The modem port is one of the emulator's (the dial-up plug-in takes a
  # missing port for a card pulled out).
  modem=$(find "$emu_dir/dev" -mindepth 1 -maxdepth 1 | sort | tail -1)
  printf 'linkname "%s"\n"%s"\n460800\nconnect "/usr/sbin/chat -v -f %s.chat"\n' "$entry" "$modem" "$fake_ppp/peers/$entry" \
    > "$fake_ppp/peers/$entry"
  printf "'' AT\nOK ATD*98*1#\nCONNECT ''\n" > "$fake_ppp/peers/$entry.chat"
  export FAKE_PPPD_ROOT="$fake_ppp" FAKE_PPPD_SCENARIO="$here/tools/fake-pppd/scenarios/demo.scenario"
  for k in "${dialup_keys[@]}"; do
    if v=$(ini_get "$config" Dialup "$k"); then saved_keys+=("$k=$v"); else saved_keys+=("$k"); fi
  done
  ini_key "$config" Dialup PppdPath "$build/bin/tools/fake-pppd"
  ini_key "$config" Dialup PeersFolder "$fake_ppp/peers"
  ini_key "$config" Dialup RunFolder "$fake_ppp/run"
  ini_key "$config" Dialup SysfsRoot "$fake_ppp/sys"
  echo "No card found: the card emulator stands in (control socket $emu_dir/control, commands in $emu_dir/commands.log)."
fi

cd "$folder"
# Kovra takes SIGINT, SIGTERM and SIGHUP as its normal exit; the script waits for
# it to end before cleaning up.
trap ':' INT TERM HUP
"$prog" "$@" 9>&-
