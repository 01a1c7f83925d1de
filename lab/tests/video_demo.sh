# What `tools/dev demo` shows, and CI checks in a short run: the real
# `corvane --run`, as an ordinary user, streams the KVM's display (Virtual-1
# with the KVM's EDID at 800x600, kms-desktop scrolling its pattern and the
# test cursor moving) to the gadget KVM for LAB_VIDEO_SECONDS seconds (8
# without it) from the first access unit. Left in the results: the stream
# (stream.h264), its last picture (frame.png), corvane's, the gadget's and
# the desktop's logs, and the gadget's summary (summary.txt). The cursor
# stops two seconds before the end, and the last picture must show the
# pattern, at whatever scroll it had, with the cursor where it stopped.
# lab-timeout: 600
. "$LAB_SOURCE/lab/common/corvane_user.sh"
. "$LAB_SOURCE/lab/common/video_kvm.sh"
# lab/run passes LAB_VIDEO_SECONDS on in lab.env.
seconds=$(sed -n "s/^LAB_VIDEO_SECONDS='\(.*\)'\$/\1/p" "$LAB_RESULTS/lab.env")
seconds=${seconds:-8}
case "$seconds" in
  '' | *[!0-9]* | [0-2]) lab_fail "LAB_VIDEO_SECONDS is 3 seconds or more, not $seconds" ;;
esac
width=800 height=600
stream=/tmp/stream.h264

light_kvm_display --animate 250 --cursor 100,100 Virtual-1:${width}x$height
prepare_user
start_gadget 1 --video --video-size ${width}x$height --video-stream "$stream"
approve_gadget
start_corvane
lab_wait_for 180 "the first access unit" more_units 0

echo "== the KVM receives video for $seconds s"
end=$(($(date +%s) + seconds))
while [ "$(date +%s)" -lt $((end - 2)) ]; do
  kill -USR1 "$desktop"
  sleep 0.2
done
stop_cursor
cursor=$(cursor_position)
cursor=${cursor:-100,100}
now=$(date +%s)
[ "$now" -ge "$end" ] || sleep $((end - now))

kill -TERM "$corvane_pid"
wait "$corvane_pid" || lab_fail "corvane ended with status $? on SIGTERM"
lab_stop "$gadget"
lab_stop "$desktop"
cp "$stream" "$LAB_RESULTS/stream.h264"
sed -n 's/^gadget-kvm: video summary: //p' "$gadget_log" >"$LAB_RESULTS/summary.txt"
# The encoder's own figures of the last telemetry window, beside the KVM's.
grep '^stage ' "$corvane_log" | tail -n 1 >>"$LAB_RESULTS/summary.txt" || true
cat "$LAB_RESULTS/summary.txt"
last_picture "$LAB_RESULTS/stream.h264" "$LAB_RESULTS/frame.png"
check_picture "$LAB_RESULTS/frame.png" $width $height "$cursor" --scroll any
rm "$LAB_RESULTS/frame.png.yuv"
