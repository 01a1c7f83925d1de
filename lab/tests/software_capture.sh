# The software capture backend through libscanwell and the real
# scanwell-helper on virtio-gpu, while kms-desktop shows its test pattern
# and cursor on Virtual-1. software-lab-check opens the backend on that
# connector, encodes (a frame, a skipped unchanged one, a forced key frame),
# decodes the stream and compares it by PSNR with the pattern and cursor.
# Then the backend must see what happens to the display: the helper killed
# between two grabs (-1, and the next open works), the desktop re-lit at
# another mode (2, and the next open encodes the new size), the display
# switched off (2, and nothing left to open: 4).
# lab-timeout: 480
build=${LAB_BIN%/lab}
check=$build/tests/software-lab-check
helper=$build/lib/corvane/scanwell-helper
library=$build/lib/corvane/libscanwell.so.0
for program in "$check" "$helper" "$library" "$LAB_BIN/kms-desktop"; do
  [ -e "$program" ] || lab_fail "$program is not built (cmake --build $build)"
done
export CORVANE_SCANWELL_LIB="$library"

modprobe virtio_gpu
lab_wait_for 30 "DRM device" test -c /dev/dri/card0

# start_desktop SECOND_MODE: Virtual-1 at its preferred mode with the
# cursor; SIGHUP changes to SECOND_MODE (kms-desktop --relight).
start_desktop() {
  rm -f /tmp/desktop.ready
  "$LAB_BIN/kms-desktop" --ready /tmp/desktop.ready --cursor 100,200 --relight "$1" \
    Virtual-1 2>/tmp/desktop.log &
  desktop=$!
  lab_wait_for 60 "lit desktop" lab_ready /tmp/desktop.ready "$desktop"
}
start_desktop 1024x768

"$check" "$helper" 100,200 Virtual-1 picture kill-helper picture >/tmp/check.log 2>&1 ||
  { cat /tmp/check.log; lab_fail "software capture"; }
cat /tmp/check.log

relight() {
  kill -HUP "$desktop"
  lab_wait_for 60 "desktop at 1024x768" grep -q "lit Virtual-1 at 1024x768" /tmp/desktop.log
}
switch_off() {
  kill -HUP "$desktop"
  lab_wait_for 60 "display off" grep -q "switched Virtual-1 off" /tmp/desktop.log
}

# while_encoding WHAT ACTION STEPS...: once software-lab-check, running
# STEPS, encodes in a loop, ACTION changes the display.
while_encoding() {
  what=$1 action=$2
  shift 2
  rm -f /tmp/loop.ready
  "$check" --ready /tmp/loop.ready "$helper" 100,200 Virtual-1 "$@" >/tmp/check.log 2>&1 &
  looping=$!
  lab_wait_for 120 "encoding loop" lab_ready /tmp/loop.ready "$looping"
  "$action"
  wait "$looping" || { cat /tmp/check.log; lab_fail "$what"; }
  cat /tmp/check.log
}

while_encoding "another mode" relight until=2 picture
lab_stop "$desktop"
start_desktop off
# Switched off between the engine's check for a change and its grab, the
# display fails the grab (-1) instead of showing as a change (2).
while_encoding "display off" switch_off until=2,-1 open=4
lab_stop "$desktop"
