# The software capture backend through libscanwell and the real
# scanwell-helper on virtio-gpu: while kms-desktop shows its test pattern
# and cursor on Virtual-1, software-lab-check opens the backend on that
# connector, encodes (a frame, a skipped unchanged one, a forced key frame),
# decodes the stream and compares it by PSNR with the pattern and cursor.
# lab-timeout: 480
build=${LAB_BIN%/lab}
check=$build/tests/software-lab-check
helper=$build/lib/corvane/scanwell-helper
library=$build/lib/corvane/libscanwell.so.0
for program in "$check" "$helper" "$library" "$LAB_BIN/kms-desktop"; do
  [ -e "$program" ] || lab_fail "$program is not built (cmake --build $build)"
done

modprobe virtio_gpu
lab_wait_for 30 "DRM device" test -c /dev/dri/card0
"$LAB_BIN/kms-desktop" --ready /tmp/desktop.ready --cursor 100,200 Virtual-1 &
desktop=$!
lab_wait_for 60 "lit desktop" lab_ready /tmp/desktop.ready "$desktop"

CORVANE_SCANWELL_LIB=$library "$check" "$helper" 100,200 Virtual-1 >/tmp/check.log 2>&1 ||
  { cat /tmp/check.log; lab_fail "software capture"; }
cat /tmp/check.log
lab_stop "$desktop"
