# A device whose kernel driver is NVIDIA's, on a machine without NVIDIA's
# GPU or libraries, as the session layer opens it: nvenc_backend first,
# which finds no libcuda.so.1 and opens nothing (it would not get GL on
# qemu's bochs-display either: no render node), then the software backend,
# which serves with its one line.
# nvenc-lab-check goes through the real libscanwell and scanwell-helper and
# decodes the software backend's first picture.
# lab-display: bochs
. "$LAB_SOURCE/lab/common/capture_desktop.sh"
check=$build/tests/nvenc-lab-check
capture_desktop "$check" bochs /dev/dri/card0 --cursor none Virtual-1

"$check" Virtual-1 fallback >/tmp/check.log 2>&1 || { cat /tmp/check.log; lab_fail "fall-back"; }
cat /tmp/check.log
grep -qx "\[KMSNVENC\] libcuda.so.1 is not loadable; the NVIDIA driver is missing" /tmp/check.log ||
  lab_fail "nvenc_backend did not fail at loading CUDA"
if grep -q "EGL on .* failed" /tmp/check.log; then lab_fail "nvenc_backend reached GL"; fi
grep -qx "\[KMS\] /dev/dri/card0: nvenc open failed with result 6 (hardware encoder would not open); encoding with libx264 instead" \
  /tmp/check.log || lab_fail "no fall-back line"
lab_stop "$desktop"
