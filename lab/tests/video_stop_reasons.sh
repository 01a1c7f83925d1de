# Why a stream stops, as the KVM hears it from the real `corvane --run`
# (an ordinary user, the KVM's display Virtual-1 at 800x600), in HEVC end
# to end: with CORVANE_KMS_HEVC=1 the offer has the HEVC bit, the KVM asks
# for codec 1, every status says HEVC, and the stream it received is HEVC
# that decodes to the desktop. The KVM
# disabling video gets a stop status with reason 0 and no further access
# units; enabling it again restarts the stream without a new offer. The
# KVM's display switched off (kms-desktop --relight off) gets "video paused:
# display card0-Virtual-1 is inactive; waiting for wake", a stop status
# with reason 1 and the offer withdrawn. The KVM's display unplugged while
# streaming (its virtio-gpu unbound, so that the display leaves the list
# rather than going dark) gets "corvane: video stopped: ...", a stop status
# with reason 0 and the offer withdrawn; bound again, it is offered again
# and streams.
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

echo "== the KVM's display is unplugged"
# The DRM device hangs off the PCI function; its virtio device is the
# function's child.
set -- "$(readlink -f /sys/class/drm/card0/device)"/virtio*
gpu=${1##*/}
# Whichever notices first names the cause: the pipeline failing to reopen
# the vanished device, or the once-a-second display check missing it.
stop_lines() {
  grep -c '^corvane: video stopped: ' "$corvane_log" || true
}
stops_before=$(stop_lines)
stopped_line() {
  [ "$(stop_lines)" -gt "$stops_before" ]
}
echo "$gpu" >/sys/bus/virtio/drivers/virtio_gpu/unbind
lab_wait_for 30 "the stop line" stopped_line
grep '^corvane: video stopped: ' "$corvane_log" | tail -n 1
stopped_again() {
  [ "$(status_count "$(stop_status 0)")" -ge 2 ]
}
lab_wait_for 30 "a stop status with reason 0" stopped_again
echo "ok: a stop status with reason 0"
withdrawn="gadget-kvm: video.state flags=0 width=0 height=0 frame_rate=0"
withdrawals() {
  grep -cxF "$withdrawn" "$gadget_log" || true
}
lab_wait_for 30 "the offer withdrawn" grep -qxF "$withdrawn" "$gadget_log"
echo "ok: the offer is withdrawn"

echo "== the KVM's display is plugged in again"
lab_stop "$desktop"
echo "$gpu" >/sys/bus/virtio/drivers/virtio_gpu/bind
replugged() {
  set -- /sys/class/drm/card*-Virtual-1
  [ -e "$1" ]
}
lab_wait_for 30 "the DRM device back" replugged
set -- /sys/class/drm/card*-Virtual-1
card=${1##*/}
card=${card%-Virtual-1}
"$LAB_BIN/edid-override" "/sys/kernel/debug/dri/${card#card}/Virtual-1" ZVN
start_desktop --card "/dev/dri/$card" --cursor 100,100 --relight off Virtual-1:${width}x$height
offered_again() {
  [ "$(video_lines video.state | grep -c '^flags=3 ')" -ge 2 ]
}
lab_wait_for 120 "video offered again" offered_again
echo "ok: video is offered again on $card"
announced_anew() {
  [ "$(status_count "$announced")" -ge 3 ]
}
lab_wait_for 60 "the stream announced anew" announced_anew
replugged_units=$(unit_count)
lab_wait_for 60 "access units after the replug" more_units "$replugged_units"

echo "== the KVM's display is switched off"
kill -HUP "$desktop"
lab_wait_for 30 "the display off" grep -q '^kms-desktop: switched Virtual-1 off$' "$desktop_log"
lab_wait_for 60 "the paused line" more_lines \
  "video paused: display $card-Virtual-1 is inactive; waiting for wake" 0
wait_for_status 30 "$(stop_status 1)"
echo "ok: a stop status with reason 1"
withdrawn_twice() {
  [ "$(withdrawals)" -ge 2 ]
}
lab_wait_for 30 "the offer withdrawn" withdrawn_twice
echo "ok: the offer is withdrawn"

kill -TERM "$corvane_pid"
wait "$corvane_pid" || lab_fail "corvane ended with status $? on SIGTERM"
lab_stop "$gadget"
lab_expect "the received stream's codec" "$(stream_codec "$stream")" hevc
# The display was switched off without a frame of it: the last picture is
# the desktop, the cursor where it was lit, or no cursor when the last grab
# fell between kms-desktop taking the cursor away and switching the display
# off.
last_picture "$stream" "$LAB_RESULTS/last.png"
"$LAB_BIN/picture-check" --min-psnr 30 "${width}x$height" 100,100 "$LAB_RESULTS/last.png.yuv" ||
  check_picture "$LAB_RESULTS/last.png" $width $height none
lab_stop "$desktop"
