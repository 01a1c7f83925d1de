# A device whose kernel driver is NVIDIA's, on a machine without NVIDIA's
# GPU or libraries, as the session layer opens it: nvenc_backend first,
# which finds no libcuda.so.1 and opens nothing (it would not get GL on
# qemu's bochs-display either: no render node), then the software backend,
# which serves with its one line.
# nvenc-lab-check goes through the real libscanwell and scanwell-helper and
# decodes the software backend's first picture.
# lab-display: bochs
build=${LAB_BIN%/lab}
check=$build/tests/nvenc-lab-check
for program in "$check" "$LAB_BIN/kms-desktop" "$build/lib/corvane/scanwell-helper"; do
  [ -x "$program" ] || lab_fail "$program is not built (cmake --build $build)"
done
export CORVANE_SCANWELL_LIB=$build/lib/corvane/libscanwell.so.0
export CORVANE_SCANWELL_HELPER=$build/lib/corvane/scanwell-helper
export MESA_SHADER_CACHE_DISABLE=true

modprobe bochs
lab_wait_for 30 "DRM device" test -c /dev/dri/card0
"$LAB_BIN/kms-desktop" --ready /tmp/desktop.ready --cursor none Virtual-1 &
desktop=$!
lab_wait_for 60 "lit desktop" lab_ready /tmp/desktop.ready "$desktop"

"$check" Virtual-1 fallback >/tmp/check.log 2>&1 || { cat /tmp/check.log; lab_fail "fall-back"; }
cat /tmp/check.log
grep -qx "\[KMSNVENC\] libcuda.so.1 is not loadable; the NVIDIA driver is missing" /tmp/check.log ||
  lab_fail "nvenc_backend did not fail at loading CUDA"
if grep -q "EGL on .* failed" /tmp/check.log; then lab_fail "nvenc_backend reached GL"; fi
grep -qx "\[KMS\] /dev/dri/card0: nvenc open failed with result 6 (hardware encoder would not open); encoding with libx264 instead" \
  /tmp/check.log || lab_fail "no fall-back line"
lab_stop "$desktop"
