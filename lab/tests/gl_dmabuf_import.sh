# The engine's DMA-BUF import into GL on virtio-gpu: the real libscanwell
# and scanwell-helper grab kms-desktop's scan-out, cursor-lab-check sets up
# GL on the library's render node through EGL's device platform (as the
# pipelines do) and imports, draws, reads back and composes the cursor into
# a second DMA-BUF. Each attempt runs in a child; the outcomes are printed.
# On virtio-gpu without virgl, Mesa falls back to kms_swrast, which maps an
# imported buffer with DRM_IOCTL_MODE_MAP_DUMB on the render node; the
# kernel refuses that (EACCES), so a read-back reports GL_OUT_OF_MEMORY and
# sampling crashes on a null mapping. The test fails only when a check of
# ours fails (set-up, import, pixels), not on that crash.
build=${LAB_BIN%/lab}
check=$LAB_BIN/cursor-lab-check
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

"$check" import 100,200 >/tmp/import.log 2>&1 || { cat /tmp/import.log; lab_fail "cursor-lab-check import"; }
cat /tmp/import.log
cp /tmp/import.log "$LAB_RESULTS/import.log"
lab_stop "$desktop"
