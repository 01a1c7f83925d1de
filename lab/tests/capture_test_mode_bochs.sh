# The real `corvane --capture-test` on qemu's bochs-display as an ordinary
# user (see lab/common/capture_test.sh): linear dumb buffers in VRAM copied
# by the helper, no cursor plane. With the KVM's EDID on Virtual-1, which
# kms-desktop lights at 800x600, five seconds land in a raw H.264 file that
# ffprobe reads at 800x600 with as many frames as the summary counts, and
# whose every picture is the pattern, by PSNR. Switched off mid-test, the
# display is reopened in vain and the test fails as on virtio-gpu
# (ct_switched_off).
# lab-display: bochs
# lab-timeout: 360
. "$LAB_SOURCE/lab/common/capture_test.sh"

ct_prepare bochs
ct_start_desktop --cursor none --relight off Virtual-1:800x600
ct_kvm_edid Virtual-1

ct_run still -- 5
ct_expect_status 0
ct_expect_line "capture-test: capturing card0-Virtual-1 at 800x600 for 5s into $ct_out"
ct_expect_stream h264 800x600
ct_expect_picture 800x600 none

ct_switched_off 800x600

ct_stop_desktop
