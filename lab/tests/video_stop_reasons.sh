# Why a stream stops, as the KVM hears it from the real `corvane --run`
# (an ordinary user, the KVM's display Virtual-1 at 800x600): the KVM
# disabling video gets a stop status with reason 0 and no further access
# units; enabling it again restarts the stream without a new offer. The
# KVM's display switched off (kms-desktop --relight off) gets "video paused:
# display card0-Virtual-1 is inactive; waiting for wake", a stop status
# with reason 1 and the offer withdrawn.
# lab-timeout: 480
. "$LAB_SOURCE/lab/tests/lib/corvane_user.sh"
. "$LAB_SOURCE/lab/tests/lib/video_kvm.sh"
width=800 height=600

light_kvm_display --cursor 100,100 --relight off Virtual-1:${width}x$height
prepare_user
start_gadget 1 --video --video-size ${width}x$height --disable-at 3 --enable-at 6
approve_gadget
start_corvane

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
lab_stop "$desktop"
