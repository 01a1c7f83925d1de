# The software capture backend on a second KMS driver, qemu's
# bochs-display: linear dumb buffers in VRAM, no cursor plane, and the
# helper hands frames over as a copy in a memfd. While kms-desktop shows
# its test pattern on Virtual-1, software-lab-check opens the backend,
# encodes, decodes the stream and compares it by PSNR with the pattern.
# lab-display: bochs
build=${LAB_BIN%/lab}
check=$build/tests/software-lab-check
helper=$build/lib/corvane/scanwell-helper
library=$build/lib/corvane/libscanwell.so.0
for program in "$check" "$helper" "$library" "$LAB_BIN/kms-desktop"; do
  [ -e "$program" ] || lab_fail "$program is not built (cmake --build $build)"
done

modprobe bochs
lab_wait_for 30 "DRM device" test -c /dev/dri/card0
"$LAB_BIN/kms-desktop" --ready /tmp/desktop.ready --cursor none Virtual-1 &
desktop=$!
lab_wait_for 60 "lit desktop" lab_ready /tmp/desktop.ready "$desktop"

CORVANE_SCANWELL_LIB=$library "$check" "$helper" none Virtual-1 picture >/tmp/check.log 2>&1 ||
  { cat /tmp/check.log; lab_fail "software capture"; }
cat /tmp/check.log
# The helper logs the frames it copies: the pixel path ran.
grep -q "^scanwell-helper: frame=1 fb=[0-9]* mod=0x0 " /tmp/check.log ||
  lab_fail "the helper did not copy the framebuffer"
lab_stop "$desktop"
