#!/usr/bin/env bash
# Makes the pictures of the module docs again, under Xvfb, in English and
# Chinese: the main window (at 1280x900, at 1024x768 with a place stored on a
# larger screen, and at scale factor 2), the launch page, every option page,
# the dial-up panel and its dialogs, the updater and the help pages.
# Needs a build (scripts/build.sh) and the packages of scripts/install-deps.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build}
tests=$build/tests
export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$(mktemp -d)}
export QT_QPA_PLATFORM=xcb

# xvfb <width>x<height> <command...>: the command on a screen of its own.
xvfb() {
  local size=$1
  shift
  xvfb-run -a -s "-screen 0 ${size}x24" "$@"
}

# The dialogs and pages that tests drive against the card emulator.
# Each test of these in a process of its own (the phone server is process-wide).
for f in '*FromStartToRegistered*' '*RegisteredMainWindow/English' '*RegisteredMainWindow/Chinese'; do
  KOVRA_SCREENSHOT_DIR=$here/plugins/launcher/doc xvfb 1280x900 "$tests/launcher_card_tests" --gtest_filter="$f"
done
for l in English Chinese; do
  KOVRA_SCREENSHOT_DIR=$here/plugins/options/doc xvfb 1280x900 "$tests/option_card_tests" --gtest_filter="*EveryPage/$l"
done
KOVRA_SCREENSHOT_DIR=$here/plugins/dialup/doc xvfb 1280x900 "$tests/halvec_card_tests"
KOVRA_SCREENSHOT_DIR=$here/plugins/dialup/doc xvfb 1280x900 "$tests/halvec_map_tests" --gtest_filter='*English*'
KOVRA_SCREENSHOT_DIR=$here/updater/doc xvfb 1280x900 "$tests/updater_e2e_tests" --gtest_filter='*DownloadsClosesKovra*'
KOVRA_SCREENSHOT_DIR=$here/plugins/options/Renquil/doc xvfb 1280x900 "$tests/renquil_host_tests" \
  --gtest_filter='*OptionsSheet*'

# Dialogs in states the card tests do not reach (the profile line, the redial
# question, the updater after a download, the PIN asked again), both languages.
KOVRA_DOC_ROOT=$here xvfb 1280x900 "$tests/kovra_text_fit_tests" --gtest_filter='*Vu5'

# The main window from a program folder of its own, per screen and language.
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
cp -a "$build/Kovra/." "$folder/"
shot() {  # shot <size> <language> <name> [environment...]
  local size=$1 lang=$2 name=$3
  shift 3
  env LANG="$lang" LC_ALL="$lang" "$@" xvfb-run -a -s "-screen 0 ${size}x24" \
    "$tests/kovra_screenshot" "$folder" "$here/plugins/launcher/doc/$name"
}
for pair in en:C.UTF-8 zh:zh_CN.UTF-8; do
  tag=${pair%%:*} lang=${pair#*:}
  printf '[Application]\nAppTitle=Kovra\nSkinStyleID=0\n' > "$folder/Config.ini"
  shot 1280x900 "$lang" "window-1280-$tag"
  # A place stored on a 1280x900 screen, shown on a 1024x768 one.
  printf '[Application]\nAppTitle=Kovra\nSkinStyleID=0\n[Frame]\nLeft=1000\nTop=380\nRight=1260\nBottom=880\n' \
    > "$folder/Config.ini"
  shot 1024x768 "$lang" "window-1024-$tag"
  printf '[Application]\nAppTitle=Kovra\nSkinStyleID=0\n' > "$folder/Config.ini"
  shot 1280x900 "$lang" "window-scale2-$tag" QT_SCALE_FACTOR=2
done
rm -f "$here"/plugins/launcher/doc/window-*-launch.png

# The help pages.
xvfb 1280x900 "$tests/kovra_screenshot" help "$build/Kovra/help/en/index.html" "$here/plugins/launcher/doc/help-en.png"
xvfb 1280x900 "$tests/kovra_screenshot" help "$build/Kovra/help/zh_CN/index.html" \
  "$here/plugins/launcher/doc/help-zh_CN.png"
