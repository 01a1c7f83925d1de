# Figures of the video stream, measured side by side in one guest (800x600,
# the pattern scrolling): the frame rate the gadget KVM receives from
# `corvane --run` against the rate of `corvane --capture-test` on the same
# desktop; the capture-to-arrival latency beside the encoder's own time per
# frame (corvane's stage line); the terminal's echo while video streams
# against its echo with no stream; the CPU time of each of corvane's threads
# and of the other programs while video streams. Prints them; fails only
# when it cannot measure.
#
# Both frame rates are taken over steady streaming only: the KVM's from the
# arrivals within a window that starts once the stream has settled, the
# capture test's from its stage lines after the first, whose window also
# holds the set-up. The frame rate and the echo are measured in two
# sessions, so that the shell the probe starts and types into does not take
# frames from the rate. While a figure is being measured the script itself
# polls only once a second: its own processes would otherwise compete with
# corvane for the guest's two processors.
# lab-timeout: 600
. "$LAB_SOURCE/lab/common/corvane_user.sh"
. "$LAB_SOURCE/lab/common/video_kvm.sh"
seconds=16
probes=20

# quiet_wait SECONDS WHAT COMMAND...: lab_wait_for, polling once a second.
quiet_wait() {
  quiet_left=$1 quiet_what=$2
  shift 2
  until "$@"; do
    quiet_left=$((quiet_left - 1))
    [ "$quiet_left" -gt 0 ] || lab_fail "no $quiet_what after $1 s"
    sleep 1
  done
}

# stage_fps LOG: frames per second of the stage lines of LOG after the
# first, summed over their windows.
stage_fps() {
  grep '^stage ' "$1" | tail -n +2 |
    sed -n 's/^stage window=\([0-9.]*\)s fresh=\([0-9]*\) .*/\1 \2/p' |
    awk '{ window += $1; fresh += $2 }
         END { if (window > 0) printf "%.2f", fresh / window; else print "none" }'
}

# uptime_us: now on the guest's monotonic clock (the clock of the gadget's
# arrival times; the guest never sleeps), in microseconds.
uptime_us() {
  awk '{ printf "%.0f", $1 * 1000000 }' /proc/uptime
}

# arrivals_between FROM TO: access units that reached the gadget between
# the two instants (microseconds).
arrivals_between() {
  sed -n 's/^gadget-kvm: access unit .* received_us=\([0-9]*\) .*/\1/p' "$gadget_log" |
    awk -v from="$1" -v to="$2" '$1 >= from && $1 < to { ++n } END { print n + 0 }'
}

# cpu_ticks PID: "NAME TICKS" per thread of PID (user and system time in
# clock ticks, threads of one name added up), then "total TICKS" for the
# whole process, ended threads included.
cpu_ticks() {
  for task in /proc/"$1"/task/*; do
    cat "$task/stat" 2>/dev/null || true
  done | awk '{ i = index($0, ") "); name = substr($0, index($0, "(") + 1, i - index($0, "(") - 1)
                split(substr($0, i + 2), f, " "); ticks[name] += f[12] + f[13] }
              END { for (n in ticks) print n, ticks[n] }'
  awk '{ i = index($0, ") "); split(substr($0, i + 2), f, " "); print "total", f[12] + f[13] }' \
    /proc/"$1"/stat
}

# named_pid NAME: the first process whose command is NAME.
named_pid() {
  for comm in /proc/[0-9]*/comm; do
    [ "$(cat "$comm" 2>/dev/null)" = "$1" ] && { basename "$(dirname "$comm")"; return 0; }
  done
  return 1
}

# busy_ticks: ticks the guest's processors spent on anything but idling.
busy_ticks() {
  awk '/^cpu / { print $2 + $3 + $4 + $7 + $8 }' /proc/stat
}

# cpu_snapshot FILE: the ticks of corvane's threads, the gadget, the helper,
# the desktop and the whole guest.
cpu_snapshot() {
  {
    cpu_ticks "$corvane_pid" | sed 's/^/corvane /'
    cpu_ticks "$gadget" | grep '^total ' | sed 's/^total/gadget-kvm/'
    cpu_ticks "$desktop" | grep '^total ' | sed 's/^total/kms-desktop/'
    helper_pid=$(named_pid scanwell-helper) && cpu_ticks "$helper_pid" | grep '^total ' |
      sed 's/^total/scanwell-helper/'
    echo "guest-busy $(busy_ticks)"
  } >"$1"
}

# cpu_report BEFORE AFTER SECONDS: each line's share of one processor over
# the window, in percent.
cpu_report() {
  awk -v seconds="$3" '{ key = $1; for (i = 2; i < NF; ++i) key = key " " $i }
    FNR == NR { before[key] = $NF; next }
    { printf "bench: cpu %s %.1f%%\n", key, ($NF - before[key]) / seconds }' "$1" "$2" | sort
}

light_kvm_display --animate 250 --cursor 100,100 Virtual-1:800x600
prepare_user

# capture_test N: corvane --capture-test for the window, logging to
# capture-test-N.log; sets capture_fps.
capture_test() {
  echo "== corvane --capture-test for $seconds s ($1)"
  (as_user "$corvane" --capture-test /tmp/capture.h264 "$seconds" \
    --capture-test-display card0-Virtual-1 2>"$LAB_RESULTS/capture-test-$1.log") ||
    { cat "$LAB_RESULTS/capture-test-$1.log"; lab_fail "the capture test failed"; }
  capture_fps=$(stage_fps "$LAB_RESULTS/capture-test-$1.log")
  [ "$capture_fps" != none ] || lab_fail "the capture test gave no frame rate"
}

# The capture test runs before and after the KVM's session: on a shared
# machine the guest's speed drifts, and the two show by how much.
capture_test 1
capture_fps_before=$capture_fps

echo "== terminal echo with no stream"
start_gadget 1 --echo-probe "$probes"
approve_gadget
start_corvane
quiet_wait 120 "echo figures" grep -q '^gadget-kvm: echo probe: ' "$gadget_log"
idle_echo=$(sed -n 's/^gadget-kvm: echo probe: //p' "$gadget_log")
# The same capture beside a served KVM session that streams no video: what
# the session's mere presence (the reader's transfers, the gadget, the
# run loop's waits) costs the encoder.
capture_test beside-session
capture_fps_beside=$capture_fps
lab_stop "$gadget"

echo "== the KVM receives video for $seconds s"
start_gadget 2 --video --video-size 800x600
chown "$user" "$node"
lab_wait_for 120 "the first access unit" more_units 0
# The first seconds hold the helper's start and the encoder's first frames.
sleep 2
cpu_snapshot /tmp/cpu.before
window_start=$(uptime_us)
sleep "$seconds"
window_end=$(uptime_us)
cpu_snapshot /tmp/cpu.after
lab_stop "$gadget"
summary=$(sed -n 's/^gadget-kvm: video summary: //p' "$gadget_log")
stage=$(grep '^stage ' "$corvane_log" | tail -n 1)
[ -n "$stage" ] || lab_fail "corvane logged no stage line"
run_fps=$(stage_fps "$corvane_log")
# Over the same window as the CPU figures: steady streaming only.
kvm_fps=$(awk -v n="$(arrivals_between "$window_start" "$window_end")" \
  -v us="$((window_end - window_start))" 'BEGIN { printf "%.2f", n * 1000000 / us }')

echo "== the KVM times the echo while video streams"
start_gadget 3 --video --video-size 800x600 --echo-probe "$probes"
chown "$user" "$node"
quiet_wait 180 "echo figures" grep -q '^gadget-kvm: echo probe: ' "$gadget_log"
streaming_echo=$(sed -n 's/^gadget-kvm: echo probe: //p' "$gadget_log")
kill -TERM "$corvane_pid"
wait "$corvane_pid" || lab_fail "corvane ended with status $? on SIGTERM"
lab_stop "$gadget"
capture_test 2
capture_fps_after=$capture_fps
lab_stop "$desktop"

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

echo "bench: summary at the KVM: $summary"
echo "bench: last stage line of --run: $stage"
capture_fps=$(awk -v a="$capture_fps_before" -v b="$capture_fps_after" \
  'BEGIN { printf "%.2f", (a + b) / 2 }')
echo "bench: fps at the KVM $kvm_fps, --run's pipeline $run_fps, capture test $capture_fps_before" \
  "before and $capture_fps_after after: ratio KVM / capture test (their mean)" \
  "$(ratio "$kvm_fps" "$capture_fps"), KVM / pipeline $(ratio "$kvm_fps" "$run_fps");" \
  "capture test beside a session without video $capture_fps_beside"
# What corvane adds to a frame beyond encoding it is the time its writer
# spends handing the access unit to the KVM (stage usb), against the
# interval between frames (stage gap).
echo "bench: capture to arrival p50 $(field latency_p50_ms "$summary") ms p95" \
  "$(field latency_p95_ms "$summary") ms; encoder per frame (stage enc) p50" \
  "$(stage_figure enc p50) ms p95 $(stage_figure enc p95) ms; sending (stage usb) p50" \
  "$(stage_figure usb p50) ms p95 $(stage_figure usb p95) ms, frame interval (stage gap) p50" \
  "$(stage_figure gap p50) ms: sending p50 is" \
  "$(awk -v a="$(stage_figure usb p50)" -v b="$(stage_figure gap p50)" \
    'BEGIN { if (b > 0) printf "%.1f", 100 * a / b; else print "none" }')% of the interval"
idle_p50=$(field p50_ms "$idle_echo") idle_p95=$(field p95_ms "$idle_echo")
busy_p50=$(field p50_ms "$streaming_echo") busy_p95=$(field p95_ms "$streaming_echo")
echo "bench: terminal echo with no stream p50 $idle_p50 ms p95 $idle_p95 ms; while streaming" \
  "p50 $busy_p50 ms p95 $busy_p95 ms: ratio p50 $(ratio "$busy_p50" "$idle_p50")" \
  "p95 $(ratio "$busy_p95" "$idle_p95")"
echo "bench: cpu over $seconds s of streaming, in percent of one processor (the guest has 2):"
cpu_report /tmp/cpu.before /tmp/cpu.after "$seconds"
