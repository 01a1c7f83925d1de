# The NVENC pipeline's cursor tracker against virtio-gpu's real cursor
# plane, with the real libscanwell and scanwell-helper: a cursor that
# kms-desktop moves is followed through the plane's properties without a
# library fetch within 250 ms; a new cursor image (a new framebuffer) is
# fetched at once.
build=${LAB_BIN%/lab}
check=$LAB_BIN/cursor-lab-check
for program in "$check" "$LAB_BIN/kms-desktop" "$build/lib/corvane/scanwell-helper"; do
  [ -x "$program" ] || lab_fail "$program is not built (cmake --build $build)"
done
export CORVANE_SCANWELL_LIB=$build/lib/corvane/libscanwell.so.0
export CORVANE_SCANWELL_HELPER=$build/lib/corvane/scanwell-helper

modprobe virtio_gpu
lab_wait_for 30 "DRM device" test -c /dev/dri/card0
"$LAB_BIN/kms-desktop" --ready /tmp/desktop.ready --cursor 100,200 Virtual-1 &
desktop=$!
lab_wait_for 60 "lit desktop" lab_ready /tmp/desktop.ready "$desktop"

"$check" tracker "$desktop" 100,200 || lab_fail "cursor-lab-check tracker"
lab_stop "$desktop"
