# The real `corvane --run`, as an ordinary user, streams the KVM's display
# (Virtual-1 with the KVM's EDID, 800x600, the test cursor moving) to the
# gadget KVM: the KVM is offered H.264 video at 3840x2160 and 120 fps,
# answers with its video.config, gets a status announcing the stream at the
# display's size with its default bit rate, and access units whose first is
# a key frame carrying the parameter sets. Its key-frame request is answered
# by a key frame within 700 ms; its bit-rate change by a status without a
# stream reset (the software encoder changes its rate in place). The
# received stream decodes, picture for access unit, and its last picture is
# the desktop with the cursor where it stopped.
# lab-timeout: 480
. "$LAB_SOURCE/lab/common/corvane_user.sh"
. "$LAB_SOURCE/lab/common/video_kvm.sh"
stream=/tmp/stream.h264
width=800 height=600
# 800x600 is a row of the reference table (500 kbps): 500 * 1.8 * 2.
default_kbps=1800

light_kvm_display --cursor 100,100 Virtual-1:${width}x$height
prepare_user
start_gadget 1 --video --video-size ${width}x$height --video-stream "$stream" \
  --keyframe-at 5 --bitrate-at 8:500
approve_gadget
start_corvane

lab_wait_for 120 "video.state at the KVM" grep -q '^gadget-kvm: video.state ' "$gadget_log"
lab_expect "video.state" "$(video_lines video.state | head -n 1)" \
  "flags=1 width=3840 height=2160 frame_rate=120"
lab_expect "the KVM's answer" "$(video_lines 'sent video.config' | head -n 1)" \
  "enabled=1 layout=0 codec=0 width=$width height=$height bitrate_kbps=0 maximum_fps=0 (answering the offer)"
wait_for_status 120 "$(active_status $width $height $default_kbps 0 1)"
echo "ok: the stream is announced at ${width}x$height, $default_kbps kbps"
lab_wait_for 60 "access units" more_units 0
first=$(video_lines 'access unit' | head -n 1)
case "$first" in
  *' keyframe=1 parameter_sets=1 '*) echo "ok: the first access unit is a key frame with its parameter sets" ;;
  *) lab_fail "the first access unit is $first" ;;
esac

echo "== the cursor moves, then stops before the key-frame request"
move_cursor 8
cursor=$(cursor_position)

lab_wait_for 60 "the key frame asked for" grep -q '^gadget-kvm: key frame ' "$gadget_log"
delay=$(sed -n 's/^gadget-kvm: key frame \([0-9]*\) ms after the request$/\1/p' "$gadget_log")
echo "key frame $delay ms after the request"
[ "$delay" -le 700 ] || lab_fail "the key frame came $delay ms after the request"

wait_for_status 60 "$(active_status $width $height $default_kbps 500 0)"
grep -qx 'kms encoder changed its rate in place: 500 kbps at 120 fps' "$corvane_log" ||
  lab_fail "corvane did not log the rate change in place"
echo "ok: the bit rate changed to 500 kbps in place"
units=$(unit_count)
lab_wait_for 30 "access units after the rate change" more_units "$units"

kill -TERM "$corvane_pid"
wait "$corvane_pid" || lab_fail "corvane ended with status $? on SIGTERM"
lab_stop "$gadget"
units=$(unit_count)
summary=$(sed -n 's/^gadget-kvm: video summary: //p' "$gadget_log")
echo "summary: $summary"
case "$summary" in
  "frames=$units "*) ;;
  *) lab_fail "the summary does not count the $units access units" ;;
esac
lab_expect "pictures decoded from the stream" "$(decoded_frames "$stream")" "$units"
last_picture "$stream" "$LAB_RESULTS/last.png"
check_picture "$LAB_RESULTS/last.png" $width $height "$cursor"
lab_stop "$desktop"
