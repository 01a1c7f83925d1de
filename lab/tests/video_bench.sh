# Figures of the video stream, measured side by side in one guest (800x600,
# the pattern scrolling): the frame rate the gadget KVM receives from
# `corvane --run` against the rate of `corvane --capture-test` on the same
# desktop; the capture-to-arrival latency beside the encoder's own time per
# frame (corvane's stage line); the terminal's echo while video streams
# against its echo with no stream. Prints them; fails only when it cannot
# measure.
# lab-timeout: 600
. "$LAB_SOURCE/lab/common/corvane_user.sh"
. "$LAB_SOURCE/lab/common/video_kvm.sh"
seconds=10
probes=20

light_kvm_display --animate 250 --cursor 100,100 Virtual-1:800x600
prepare_user

echo "== corvane --capture-test for $seconds s"
(as_user "$corvane" --capture-test /tmp/capture.h264 "$seconds" \
  --capture-test-display card0-Virtual-1 2>"$LAB_RESULTS/capture-test.log") ||
  { cat "$LAB_RESULTS/capture-test.log"; lab_fail "the capture test failed"; }
capture_fps=$(sed -n 's/^capture-test: [0-9]* access units .*: \([0-9.]*\) fps, .*/\1/p' \
  "$LAB_RESULTS/capture-test.log")
[ -n "$capture_fps" ] || lab_fail "the capture test gave no frame rate"

echo "== terminal echo with no stream"
start_gadget 1 --echo-probe "$probes"
approve_gadget
start_corvane
lab_wait_for 120 "echo figures" grep -q '^gadget-kvm: echo probe: ' "$gadget_log"
idle_echo=$(sed -n 's/^gadget-kvm: echo probe: //p' "$gadget_log")
lab_stop "$gadget"

echo "== the KVM receives video for $seconds s, and times the echo meanwhile"
start_gadget 2 --video --video-size 800x600 --echo-probe "$probes"
chown "$user" "$node"
lab_wait_for 120 "the first access unit" more_units 0
end=$(($(date +%s) + seconds))
lab_wait_for 120 "echo figures" grep -q '^gadget-kvm: echo probe: ' "$gadget_log"
streaming_echo=$(sed -n 's/^gadget-kvm: echo probe: //p' "$gadget_log")
now=$(date +%s)
[ "$now" -ge "$end" ] || sleep $((end - now))
kill -TERM "$corvane_pid"
wait "$corvane_pid" || lab_fail "corvane ended with status $? on SIGTERM"
lab_stop "$gadget"
lab_stop "$desktop"
summary=$(sed -n 's/^gadget-kvm: video summary: //p' "$gadget_log")
stage=$(grep '^stage ' "$corvane_log" | tail -n 1)
[ -n "$stage" ] || lab_fail "corvane logged no stage line"

# field NAME TEXT: the value of NAME=value in TEXT.
field() {
  echo "$2" | tr ' ' '\n' | sed -n "s/^$1=//p" | head -n 1
}
# stage_figure STAGE STAT: p50 or p95 of a stage of the stage line, in ms.
stage_figure() {
  echo "$stage" | sed -n "s/.* $1\[p50=\([0-9.]*\) p95=\([0-9.]*\) .*/\1 \2/p" |
    cut -d ' ' -f "$([ "$2" = p50 ] && echo 1 || echo 2)"
}
ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "none" }'
}

kvm_fps=$(field fps "$summary")
echo "bench: summary at the KVM: $summary"
echo "bench: fps at the KVM $kvm_fps, capture test $capture_fps: ratio $(ratio "$kvm_fps" "$capture_fps")"
echo "bench: capture to arrival p50 $(field latency_p50_ms "$summary") ms p95" \
  "$(field latency_p95_ms "$summary") ms; encoder per frame (stage enc) p50" \
  "$(stage_figure enc p50) ms p95 $(stage_figure enc p95) ms"
idle_p50=$(field p50_ms "$idle_echo") idle_p95=$(field p95_ms "$idle_echo")
busy_p50=$(field p50_ms "$streaming_echo") busy_p95=$(field p95_ms "$streaming_echo")
echo "bench: terminal echo with no stream p50 $idle_p50 ms p95 $idle_p95 ms; while streaming" \
  "p50 $busy_p50 ms p95 $busy_p95 ms: ratio p50 $(ratio "$busy_p50" "$idle_p50")" \
  "p95 $(ratio "$busy_p95" "$idle_p95")"
