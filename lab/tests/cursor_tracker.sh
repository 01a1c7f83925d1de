# The NVENC pipeline's cursor tracker against virtio-gpu's real cursor
# plane, with the real libscanwell and scanwell-helper: a cursor that
# kms-desktop moves is followed through the plane's properties without a
# library fetch within 250 ms; a new cursor image (a new framebuffer) is
# fetched at once.
. "$LAB_SOURCE/lab/common/capture_desktop.sh"
check=$LAB_BIN/cursor-lab-check
capture_desktop "$check" virtio_gpu /dev/dri/card0 --cursor 100,200 Virtual-1

"$check" tracker "$desktop" 100,200 || lab_fail "cursor-lab-check tracker"
lab_stop "$desktop"
