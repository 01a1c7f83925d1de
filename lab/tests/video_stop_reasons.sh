# Why a stream stops, as the KVM hears it from the real `corvane --run`
# (an ordinary user, the KVM's display Virtual-1 at 800x600), in HEVC end
# to end: with CORVANE_KMS_HEVC=1 the offer has the HEVC bit, the KVM asks
# for codec 1, every status says HEVC, and the stream it received is HEVC
# that decodes to the desktop. The KVM
# disabling video gets a stop status with reason 0 and no further access
# units; enabling it again restarts the stream without a new offer. The
# KVM's display switched off (kms-desktop --relight off) gets "video paused:
# display card0-Virtual-1 is inactive; waiting for wake", a stop status
# with reason 1 and the offer withdrawn.
# lab-timeout: 480
. "$LAB_SOURCE/lab/common/corvane_user.sh"
. "$LAB_SOURCE/lab/common/video_kvm.sh"
width=800 height=600
stream=/tmp/stream.hevc
video_codec=1

light_kvm_display --cursor 100,100 --relight off Virtual-1:${width}x$height
prepare_user
start_gadget 1 --video --video-codec hevc --video-size ${width}x$height --video-stream "$stream" \
  --disable-at 3 --enable-at 6
approve_gadget
start_corvane CORVANE_KMS_HEVC=1

lab_wait_for 120 "video.state at the KVM" grep -q '^gadget-kvm: video.state ' "$gadget_log"
lab_expect "the offer" "$(video_lines video.state | head -n 1)" \
  "flags=3 width=3840 height=2160 frame_rate=120"
announced=$(active_status $width $height 1800 0 1)
wait_for_status 120 "$announced"
lab_wait_for 60 "access units" more_units 0

echo "== the KVM disables video"
wait_for_status 60 "$(stop_status 0)"
echo "ok: a stop status with reason 0"
stopped_units=$(unit_count)

echo "== the KVM enables video again"
announced_again() {
  [ "$(status_count "$announced")" -ge 2 ]
}
lab_wait_for 60 "the stream announced again" announced_again
lab_expect "video offers" "$(video_lines video.state | wc -l)" 1
# Units of the stopped stream may still have been on their way; the new
# stream's come after its status.
lab_wait_for 60 "access units of the new stream" more_units "$stopped_units"

echo "== the KVM's display is switched off"
kill -HUP "$desktop"
lab_wait_for 30 "the display off" grep -q '^kms-desktop: switched Virtual-1 off$' "$desktop_log"
lab_wait_for 60 "the paused line" more_lines \
  "video paused: display card0-Virtual-1 is inactive; waiting for wake" 0
wait_for_status 30 "$(stop_status 1)"
echo "ok: a stop status with reason 1"
lab_wait_for 30 "the offer withdrawn" \
  grep -qx "gadget-kvm: video.state flags=0 width=0 height=0 frame_rate=0" "$gadget_log"
echo "ok: the offer is withdrawn"

kill -TERM "$corvane_pid"
wait "$corvane_pid" || lab_fail "corvane ended with status $? on SIGTERM"
lab_stop "$gadget"
lab_expect "the received stream's codec" "$(stream_codec "$stream")" hevc
# The display was switched off without a frame of it: the last picture is
# the desktop, the cursor where it was lit.
last_picture "$stream" "$LAB_RESULTS/last.png"
check_picture "$LAB_RESULTS/last.png" $width $height --cursor 100,100
lab_stop "$desktop"
