# The real `corvane --capture-test` on virtio-gpu through vaapi_backend:
# libscanwell and scanwell-helper grab kms-desktop's pattern (no cursor),
# the real libva loads the test VA driver, FFmpeg encodes. Half-way the bit
# rate changes in place; the driver refuses the injected rate parameters
# once, so the pipeline reports 3 and the session layer rebuilds it with the
# new rate. The file must still be one H.264 stream that ffprobe reads at
# the display's size with as many frames as the summary counts.
# lab-timeout: 600
build=${LAB_BIN%/lab}
corvane=$build/bin/corvane
helper=$build/lib/corvane/scanwell-helper
library=$build/lib/corvane/libscanwell.so.0
drivers=$build/tests/va-drivers
for program in "$corvane" "$helper" "$library" "$LAB_BIN/kms-desktop" \
  "$drivers/corvane_test_drv_video.so"; do
  [ -e "$program" ] || lab_fail "$program is not built (cmake --build $build)"
done
log=$LAB_RESULTS/capture-test.log
out=/tmp/out.h264

modprobe virtio_gpu
lab_wait_for 30 "DRM device" test -c /dev/dri/card0
"$LAB_BIN/kms-desktop" --ready /tmp/desktop.ready --cursor none Virtual-1:1024x768 \
  2>/tmp/desktop.log &
desktop=$!
lab_wait_for 60 "lit desktop" lab_ready /tmp/desktop.ready "$desktop"

status=0
env CORVANE_SCANWELL_LIB="$library" CORVANE_SCANWELL_HELPER="$helper" \
  LIBVA_DRIVER_NAME=corvane_test LIBVA_DRIVERS_PATH="$drivers" CORVANE_TEST_VA_LOG=/tmp/va.log \
  CORVANE_TEST_VA_REFUSE_RATE=1 \
  "$corvane" --capture-test "$out" 20 --capture-test-display card0-Virtual-1 \
  --capture-test-retarget-after 8 800 >"$log" 2>&1 || status=$?
lab_stop "$desktop"
grep -v '^scanwell-helper: ' "$log"
[ "$status" = 0 ] || lab_fail "capture test ended with status $status"

grep -q "libx264" "$log" && lab_fail "the software backend served instead of vaapi_backend"
grep -qx 'capture-test: capturing card0-Virtual-1 at 1024x768 for 20s into /tmp/out.h264' "$log" ||
  lab_fail "no capturing line for 1024x768"
lab_expect "refusal lines" "$(grep -c '^\[KMSVAAPI\] rate parameters refused: ' "$log")" 1
grep -qx 'kms encoder refused its new rate; recreating it' "$log" || lab_fail "no rebuild line"
# The device probe's, the stream's, and the one rebuilt with the new rate.
lab_expect "encoders opened" "$(grep -c '^config profile=13 ' /tmp/va.log)" 3
units=$(sed -n 's/^capture-test: \([0-9]*\) access units (.*/\1/p' "$log")
[ -n "$units" ] && [ "$units" -gt 0 ] || lab_fail "no access units in the summary"
probed=$(ffprobe -v error -count_frames -select_streams v:0 \
  -show_entries stream=codec_name,width,height,nb_read_frames -of csv=p=0 "$out")
echo "ffprobe: $probed"
[ "$probed" = "h264,1024,768,$units" ] || lab_fail "ffprobe read $probed, the summary counts $units"
