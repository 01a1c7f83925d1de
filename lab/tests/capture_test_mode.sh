# The real `corvane --capture-test` on virtio-gpu as an ordinary user (see
# lab/common/capture_test.sh), one case after another on one guest, while
# kms-desktop shows its pattern on Virtual-1 at 800x600 with its cursor:
# - without the KVM's EDID nothing is chosen, and the test says how to name
#   a display;
# - with the capture library or the helper missing, or the helper lacking
#   its capability, the probe fails with the message of its kind;
# - with the KVM's EDID on Virtual-1 five seconds land in a raw H.264 file
#   that ffprobe reads at 800x600 with as many frames as the summary counts,
#   and whose every picture is the screen with the cursor, by PSNR;
# - --capture-test-h265 writes HEVC the same way (or says that it falls back
#   to H.264, and writes that);
# - with the cursor moving, the bit rate changes in place after 2 s: the new
#   target goes out without a stream reset;
# - relit at 640x480 mid-test, the display is reopened and streamed at its
#   new size;
# - the display switched off mid-test: the scan-out change is seen, the
#   reopen finds nothing to capture and the test fails with the pipeline's
#   message after its summary; with no display lit the probe fails
#   (ct_switched_off).
# lab-timeout: 600
. "$LAB_SOURCE/lab/common/capture_test.sh"

default_kbps=1800  # 800x600

ct_prepare virtio_gpu
ct_start_desktop --cursor 100,200 --relight off Virtual-1:800x600

ct_run no_kvm_display -- 1
ct_expect_status 1
ct_expect_pattern "capture-test: no display to capture (.*card0-Virtual-1=800x600 .*); name one with --capture-test-display"
ct_expect_no_summary

library_missing="libscanwell is not installed, or is not the version this sender was built against"
helper_missing="scanwell-helper is not installed, or this account may not run it"
ct_probe_fails no_library CORVANE_SCANWELL_LIB=/tmp/nowhere/libscanwell.so.0 "$library_missing"
ct_probe_fails no_helper CORVANE_SCANWELL_HELPER=/tmp/nowhere/scanwell-helper "$helper_missing"
# The build tree's copy has no capability: the user may start it, but it
# cannot hand out the scan-out.
ct_probe_fails helper_without_capability \
  "CORVANE_SCANWELL_HELPER=$ct_build/lib/corvane/scanwell-helper" "$helper_missing"

ct_kvm_edid Virtual-1

ct_run still -- 5
ct_expect_status 0
ct_expect_pattern "capture-test: probe found /dev/dri/card0 (Vaapi, .*)"
ct_expect_line "capture-test: capturing card0-Virtual-1 at 800x600 for 5s into $ct_out"
ct_expect_pattern "capture-test: [0-9.]*s video.status 800x600 stream_reset=true default_kbps=$default_kbps target_kbps=0 maximum_fps=0"
ct_expect_line "capture-test: configured at $default_kbps kbps"
ct_expect_stream h264 800x600
ct_expect_picture 800x600 100,200
# The comparison is no formality: one cursor step away is another screen.
ct_expect_picture_differs 800x600 107,205

ct_run hevc -- 3 --capture-test-h265
ct_expect_status 0
if grep -q ' unavailable; falling back to H.264$' "$ct_log"; then
  echo "HEVC fell back to H.264"
  ct_expect_stream h264 800x600
else
  ct_expect_stream hevc 800x600
fi
ct_expect_picture 800x600 100,200

ct_start_mover
ct_run retarget -- 5 --capture-test-retarget-after 2 1500
ct_stop_mover
ct_expect_status 0
ct_expect_line "capture-test: 2s in, retargeting to 1500 kbps"
ct_expect_line "kms encoder changed its rate in place: 1500 kbps at 120 fps"
ct_expect_pattern "capture-test: [0-9.]*s video.status 800x600 stream_reset=false default_kbps=$default_kbps target_kbps=1500 maximum_fps=0"
ct_expect_line "capture-test: retarget done, stream_reset=false"
ct_expect_stream h264 800x600

# Relit at another size mid-test: the display is reopened at once and the
# stream goes on at the new size from a key frame.
ct_stop_desktop
ct_start_desktop --cursor 100,200 --relight 640x480 Virtual-1:800x600
ct_name=relit
ct_start -- 8
lab_wait_for 120 "a first access unit" grep -q '^capture-test: [0-9.]*s keyframe, ' "$ct_log"
kill -HUP "$desktop"
ct_wait
ct_expect_status 0
ct_expect_line "kms scanout changed; reopening"
ct_expect_pattern "capture-test: [0-9.]*s video.status 640x480 stream_reset=true default_kbps=$default_kbps target_kbps=0 maximum_fps=0"
ct_summary
lab_expect "relit's key frames" "$ct_keyframes" 2
lab_expect "relit's stream (ffprobe)" "$(ffprobe -v error -count_frames -select_streams v:0 \
  -show_entries stream=codec_name,nb_read_frames -of csv=p=0 "$ct_out")" "h264,$ct_units"

ct_stop_desktop
ct_start_desktop --cursor 100,200 --relight off Virtual-1:800x600
ct_switched_off 800x600

ct_stop_desktop
