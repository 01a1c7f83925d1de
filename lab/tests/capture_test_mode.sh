# The real `corvane --capture-test` as root on virtio-gpu, through
# libscanwell, the real scanwell-helper and the software encoder: while
# kms-desktop lights Virtual-1 at 1024x768 and its cursor moves, five
# seconds of capture land in a raw Annex-B file that ffprobe reads as H.264
# at the display's size, holding as many frames as the summary counts; the
# bit rate changes once, in place, half-way.
# lab-timeout: 480
build=${LAB_BIN%/lab}
corvane=$build/bin/corvane
helper=$build/lib/corvane/scanwell-helper
library=$build/lib/corvane/libscanwell.so.0
for program in "$corvane" "$helper" "$library" "$LAB_BIN/kms-desktop"; do
  [ -e "$program" ] || lab_fail "$program is not built (cmake --build $build)"
done
log=$LAB_RESULTS/capture-test.log
out=/tmp/out.h264

modprobe virtio_gpu
lab_wait_for 30 "DRM device" test -c /dev/dri/card0
"$LAB_BIN/kms-desktop" --ready /tmp/desktop.ready --cursor 100,200 Virtual-1:1024x768 \
  2>/tmp/desktop.log &
desktop=$!
lab_wait_for 60 "lit desktop" lab_ready /tmp/desktop.ready "$desktop"
# A moving cursor gives the encoder changing frames to send.
(while kill -USR1 "$desktop" 2>/dev/null; do sleep 0.2; done) &
mover=$!

CORVANE_SCANWELL_LIB=$library CORVANE_SCANWELL_HELPER=$helper "$corvane" --capture-test "$out" 5 \
  --capture-test-display card0-Virtual-1 --capture-test-retarget-after 2.5 800 >"$log" 2>&1
status=$?
kill "$mover"
lab_stop "$desktop"
grep '^capture-test: ' "$log"
[ "$status" = 0 ] || { cat "$log"; lab_fail "capture test ended with status $status"; }

grep -qx 'capture-test: capturing card0-Virtual-1 at 1024x768 for 5s into /tmp/out.h264' "$log" ||
  lab_fail "no capturing line for 1024x768"
grep -qx 'capture-test: 2.5s in, retargeting to 800 kbps' "$log" || lab_fail "no retarget line"
grep -q '^capture-test: retarget done, stream_reset=' "$log" || lab_fail "retarget not done"
units=$(sed -n 's/^capture-test: \([0-9]*\) access units (.*/\1/p' "$log")
[ -n "$units" ] && [ "$units" -gt 0 ] || lab_fail "no access units in the summary"
probed=$(ffprobe -v error -count_frames -select_streams v:0 \
  -show_entries stream=codec_name,width,height,nb_read_frames -of csv=p=0 "$out")
echo "ffprobe: $probed"
[ "$probed" = "h264,1024,768,$units" ] || lab_fail "ffprobe read $probed, the summary counts $units"
