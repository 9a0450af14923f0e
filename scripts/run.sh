#!/usr/bin/env bash
# Installs what is missing, builds and starts the main program.
# When no card is plugged in, the card emulator stands in for it behind a fake
# sysfs tree, so the whole start can be seen: set KOVRA_EMU_PIN=1234 to have the
# emulated SIM ask for that PIN, KOVRA_EMU=0 to never start the emulator.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/install-deps.sh"
bash "$here/scripts/build.sh"
build=${BUILD_DIR:-$here/build}
prog="$build/Kovra/Kovra"
if [ ! -x "$prog" ]; then
  echo "The main program is not built yet; the libraries and tests are." >&2
  exit 1
fi

card_name="TolvexMobile Wireless Device"
card_present() {
  local t d
  for t in /sys/class/tty/*; do
    d=$(readlink -f "$t/device" 2>/dev/null) || continue
    if grep -qsF "$card_name" "$d/interface" "$d/../product"; then
      return 0
    fi
  done
  return 1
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
dialup_keys=(PppdPath PeersFolder RunFolder SysfsRoot)

emu_pid=""
cleanup() {
  if [ -n "${fake_ppp:-}" ]; then
    for k in "${dialup_keys[@]}"; do ini_key "$build/Kovra/Config.ini" Dialup "$k"; done
  fi
  if [ -n "$emu_pid" ]; then
    # The device monitor the program started watched the emulator's tree.
    "$build/Kovra/drivers/KovraMonitor" -u 2>/dev/null || true
    kill "$emu_pid" 2>/dev/null || true
    wait "$emu_pid" 2>/dev/null || true
  fi
  [ -n "${emu_dir:-}" ] && rm -rf "$emu_dir"
}
trap cleanup EXIT

if [ "${KOVRA_EMU:-1}" != "0" ] && ! card_present; then
  emu="$build/bin/tools/cardemu"
  emu_dir=$(mktemp -d /tmp/kovra-emu.XXXXXX)
  args=(--pty 2 --sysfs "$emu_dir" --no-stdin --control "$emu_dir/control" --log "$emu_dir/commands.log")
  if [ -n "${KOVRA_EMU_PIN:-}" ]; then args+=(--pin "$KOVRA_EMU_PIN"); fi
  # A session of its own: a signal to the terminal's process group (a closed
  # terminal, kill of the group) reaches Kovra, which powers the card off through
  # the emulator, and not the emulator itself; cleanup ends it afterwards.
  setsid "$emu" "${args[@]}" > "$emu_dir/emu.out" 2> "$emu_dir/emu.err" &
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
  entry=$(awk -F= '/^\[Dialup\]/{s=1;next} /^\[/{s=0} s && $1=="DialConnectionName"{print $2}' "$build/Kovra/Config.ini")
  entry=${entry:-Qel8820 TD-SCDMA}
  # The modem port is one of the emulator's (the dial-up plug-in takes a
  # missing port for a card pulled out).
  modem=$(find "$emu_dir/dev" -mindepth 1 -maxdepth 1 | sort | tail -1)
  printf 'linkname "%s"\n"%s"\n460800\nconnect "/usr/sbin/chat -v -f %s.chat"\n' "$entry" "$modem" "$fake_ppp/peers/$entry" \
    > "$fake_ppp/peers/$entry"
  printf "'' AT\nOK ATD*98*1#\nCONNECT ''\n" > "$fake_ppp/peers/$entry.chat"
  export FAKE_PPPD_ROOT="$fake_ppp" FAKE_PPPD_SCENARIO="$here/tools/fake-pppd/scenarios/demo.scenario"
  ini_key "$build/Kovra/Config.ini" Dialup PppdPath "$build/bin/tools/fake-pppd"
  ini_key "$build/Kovra/Config.ini" Dialup PeersFolder "$fake_ppp/peers"
  ini_key "$build/Kovra/Config.ini" Dialup RunFolder "$fake_ppp/run"
  ini_key "$build/Kovra/Config.ini" Dialup SysfsRoot "$fake_ppp/sys"
  echo "No card found: the card emulator stands in (control socket $emu_dir/control, commands in $emu_dir/commands.log)."
fi

cd "$build/Kovra"
# Kovra takes SIGINT, SIGTERM and SIGHUP as its normal exit; the script waits for
# it to end before cleaning up.
trap ':' INT TERM HUP
"$prog" "$@"
