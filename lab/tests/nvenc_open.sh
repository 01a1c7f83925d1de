# nvenc_backend.open on virtio-gpu through the real libscanwell and
# scanwell-helper, in a guest without NVIDIA's GPU and libraries: open
# answers 6 after the loader's "Cannot load" line, before the capture or
# any GL work. Mesa's kms_swrast cannot map an imported buffer on the
# render node (see gl_dmabuf_import) and crashes drawing one, so reaching
# the first draw here would end the process.
. "$LAB_SOURCE/lab/common/capture_desktop.sh"
check=$build/tests/nvenc-lab-check
capture_desktop "$check" virtio_gpu /dev/dri/renderD128 --cursor 100,200 Virtual-1

"$check" Virtual-1 open >/tmp/check.log 2>&1 || { cat /tmp/check.log; lab_fail "nvenc open"; }
cat /tmp/check.log
cp /tmp/check.log "$LAB_RESULTS/open.log"
grep -qx "Cannot load libcuda.so.1" /tmp/check.log || lab_fail "no loader line"
grep -qx "\[KMSNVENC\] libcuda.so.1 is not loadable; the NVIDIA driver is missing" /tmp/check.log ||
  lab_fail "no missing-driver line"
# Nothing past the load: no capture, no cursor tracker, no GL.
if grep -q "^\[KMS\]\|^\[KMSNVENC\] EGL\|^\[KMSVAAPI\]" /tmp/check.log; then
  lab_fail "open went on past the missing libcuda.so.1"
fi
lab_stop "$desktop"
