# Benchmark: the frame rate and bit rate `corvane --capture-test` reaches with
# the software encoder in the guest (TCG, no GPU), as an ordinary user (see
# lab/common/capture_test.sh), at 800x600 and at 1920x1080, for five seconds
# each while kms-desktop's cursor moves every 0.05 s from the top left
# corner (it stays on the screen for those 5 s), so that the encoder, not
# the screen, limits the frame rate: the summary and stage lines are
# printed. Only a run that cannot complete fails.
# lab-timeout: 480
. "$LAB_SOURCE/lab/common/capture_test.sh"

ct_prepare virtio_gpu
for size in 800x600 1920x1080; do
  ct_start_desktop --cursor 0,0 "Virtual-1:$size"
  ct_start_mover 0.05
  ct_run "rate_$size" -- 5 --capture-test-display card0-Virtual-1
  ct_stop_mover
  ct_stop_desktop
  ct_expect_status 0
  ct_expect_line "capture-test: capturing card0-Virtual-1 at $size for 5s into $ct_out"
  ct_summary
done
