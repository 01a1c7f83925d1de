# vaapi_backend end to end on virtio-gpu: the real libscanwell and
# scanwell-helper grab kms-desktop's test pattern (no cursor: no GL work),
# FFmpeg's hwmap imports the DMA-BUF into a surface of the test VA driver
# that the real libva loads on the render node, the driver's video
# processing converts it to NV12 and FFmpeg's h264_vaapi (then hevc_vaapi)
# encodes it into PCM blocks; FFmpeg's decoder must show the pattern. Then: the low-power
# fall-back opens without a line, in-place rates ride on every picture, a
# refused injection gives one line and then 3, and without a VA driver for
# virtio-gpu the software backend takes over. With a cursor shown, GL (on
# the GBM platform of card0, where Mesa's kms_swrast can map DMA-BUFs)
# draws the scan-out and cursor into a surface the driver exports, and the
# decoded pictures show both; a driver that exports nothing fails such
# frames alone. Through the fake capture library on the real render node:
# AR30 is refused with 5, XR24 opens, a cursor wider than 1024 fails its
# frame alone.
# lab-timeout: 600
build=${LAB_BIN%/lab}
check=$build/tests/vaapi-lab-check
helper=$build/lib/corvane/scanwell-helper
library=$build/lib/corvane/libscanwell.so.0
drivers=$build/tests/va-drivers
fake=$build/tests/engine/libfake_scanwell.so
for program in "$check" "$helper" "$library" "$LAB_BIN/kms-desktop" \
  "$drivers/corvane_test_drv_video.so" "$fake"; do
  [ -e "$program" ] || lab_fail "$program is not built (cmake --build $build)"
done
export CORVANE_SCANWELL_LIB="$library"

modprobe virtio_gpu
lab_wait_for 30 "DRM device" test -c /dev/dri/card0
"$LAB_BIN/kms-desktop" --ready /tmp/desktop.ready --cursor none Virtual-1 2>/tmp/desktop.log &
desktop=$!
lab_wait_for 60 "lit desktop" lab_ready /tmp/desktop.ready "$desktop"

# with_driver LOG ENV... -- STEPS: the check with the test VA driver.
with_driver() {
  log=$1
  shift
  env LIBVA_DRIVER_NAME=corvane_test LIBVA_DRIVERS_PATH="$drivers" \
    CORVANE_TEST_VA_LOG=/tmp/va.log "$@" >"$log" 2>&1 || { cat "$log"; lab_fail "$log"; }
  cat "$log"
}

with_driver /tmp/picture.log "$check" "$helper" Virtual-1 picture hevc rates cost
grep -q "^import fourcc=875713112 " /tmp/va.log || lab_fail "the driver imported no XR24 scan-out"
lab_expect "engine lines" "$(grep -c '^\[KMS' /tmp/picture.log || true)" 0
# Without a cursor nothing is drawn: no surface is exported for GL.
lab_expect "surfaces exported for GL" "$(grep -c '^export ' /tmp/va.log || true)" 0

with_driver /tmp/full.log CORVANE_TEST_VA_ENTRYPOINTS=full "$check" "$helper" Virtual-1 picture
grep -q "entrypoint=6$" /tmp/va.log || lab_fail "the full entry point was not used"
lab_expect "engine lines with only the full entry point" \
  "$(grep -c '^\[KMS' /tmp/full.log || true)" 0

with_driver /tmp/refused.log CORVANE_TEST_VA_REFUSE_RATE=1 "$check" "$helper" Virtual-1 refused
lab_expect "refusal lines" "$(grep -c '^\[KMSVAAPI\] rate parameters refused: ' /tmp/refused.log)" 1

"$check" "$helper" Virtual-1 fallback >/tmp/fallback.log 2>&1 ||
  { cat /tmp/fallback.log; lab_fail "fallback"; }
cat /tmp/fallback.log
lab_expect "software take-over lines" "$(grep -c \
  'vaapi open failed with result 7 (pipeline failed to build); encoding with libx264 instead' \
  /tmp/fallback.log)" 1
lab_stop "$desktop"

# With the cursor shown, each frame goes through the GL overlay into a
# surface the driver exports.
rm -f /tmp/desktop.ready
"$LAB_BIN/kms-desktop" --ready /tmp/desktop.ready --cursor 100,200 Virtual-1 2>/tmp/desktop.log &
desktop=$!
lab_wait_for 60 "lit desktop with a cursor" lab_ready /tmp/desktop.ready "$desktop"
rm -f /tmp/va.log
with_driver /tmp/cursor.log "$check" "$helper" Virtual-1 cursor=100,200
lab_expect "engine lines with a cursor" "$(grep -c '^\[KMS' /tmp/cursor.log || true)" 0
lab_expect "surfaces exported for GL" "$(grep -c '^export surface=[0-9]* fourcc=875713089 ' /tmp/va.log)" 3

# A driver that exports nothing: each such frame fails alone, with its two
# lines.
with_driver /tmp/cursor-fails.log CORVANE_TEST_VA_EXPORT=0 "$check" "$helper" Virtual-1 cursor-fails
lab_expect "composition lines" \
  "$(grep -c '^\[KMSVAAPI\] cursor EGL composition failed$' /tmp/cursor-fails.log)" 2
lab_expect "frame failure lines" \
  "$(grep -c '^\[KMS\] cursor composition failed: .* (-5)$' /tmp/cursor-fails.log)" 2
lab_stop "$desktop"

with_driver /tmp/fake.log "$check" --fake "$fake" formats big-cursor
lab_expect "AR30 refusal lines" \
  "$(grep -c '^\[KMSVAAPI\] scanout format 808669761 has no VAAPI mapping$' /tmp/fake.log)" 1
lab_expect "oversized cursor lines" \
  "$(grep -c '^\[KMS\] cursor composition failed: Invalid argument (-22)$' /tmp/fake.log)" 1
lab_expect "GL composition lines for the oversized cursor" \
  "$(grep -c 'cursor EGL composition failed' /tmp/fake.log || true)" 0
