# nvenc_backend.open on virtio-gpu through the real libscanwell and
# scanwell-helper, in a guest without NVIDIA's GPU and libraries: open
# answers 6 after the loader's "Cannot load" line, before the capture or
# any GL work. Mesa's kms_swrast cannot map an imported buffer on the
# render node (see gl_dmabuf_import) and crashes drawing one, so reaching
# the first draw here would end the process.
build=${LAB_BIN%/lab}
check=$build/tests/nvenc-lab-check
for program in "$check" "$LAB_BIN/kms-desktop" "$build/lib/corvane/scanwell-helper"; do
  [ -x "$program" ] || lab_fail "$program is not built (cmake --build $build)"
done
export CORVANE_SCANWELL_LIB=$build/lib/corvane/libscanwell.so.0
export CORVANE_SCANWELL_HELPER=$build/lib/corvane/scanwell-helper
export MESA_SHADER_CACHE_DISABLE=true

modprobe virtio_gpu
lab_wait_for 30 "DRM device" test -c /dev/dri/renderD128
"$LAB_BIN/kms-desktop" --ready /tmp/desktop.ready --cursor 100,200 Virtual-1 &
desktop=$!
lab_wait_for 60 "lit desktop" lab_ready /tmp/desktop.ready "$desktop"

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
