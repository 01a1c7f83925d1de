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
. "$LAB_SOURCE/lab/common/capture_desktop.sh"
check=$LAB_BIN/cursor-lab-check
capture_desktop "$check" virtio_gpu /dev/dri/renderD128 --cursor 100,200 Virtual-1

"$check" import 100,200 >/tmp/import.log 2>&1 || { cat /tmp/import.log; lab_fail "cursor-lab-check import"; }
cat /tmp/import.log
cp /tmp/import.log "$LAB_RESULTS/import.log"
lab_stop "$desktop"
