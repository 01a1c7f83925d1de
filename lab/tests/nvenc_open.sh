# nvenc_backend.open on virtio-gpu through the real libscanwell and
# scanwell-helper, as far as a guest without NVIDIA's GPU and libraries
# lets it go: the capture, the cursor tracker on the real cursor plane, GL
# ES 3 on the render node, the scan-out's import. Mesa's kms_swrast cannot
# map an imported buffer on the render node (see gl_dmabuf_import) and may
# crash at the first draw; if it draws, CUDA is missing and open answers 6.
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
# The tracker found virtio-gpu's cursor plane; GL came up on the render node.
if grep -q "cursor plane properties unreadable" /tmp/check.log; then
  lab_fail "the cursor tracker found no cursor plane"
fi
if grep -q "EGL on .* failed" /tmp/check.log; then lab_fail "GL set-up failed"; fi
lab_stop "$desktop"
