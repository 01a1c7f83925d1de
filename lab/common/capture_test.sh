# Shared by the lab tests of `corvane --capture-test` (lab/tests/capture_test_*.sh),
# sourced after guest/lib.sh. The built corvane runs as an ordinary user
# (uid 1000, HOME /tmp/home), finds libscanwell beside itself and uses a
# copy of the helper with the file capability, as --install-linux-access
# installs it. kms-desktop paints the screen; what corvane writes is read
# back with ffprobe and decoded with ffmpeg into picture-check.
ct_build=${LAB_BIN%/lab}
ct_corvane=$ct_build/bin/corvane
ct_user=1000
ct_home=/tmp/home

# ct_prepare MODULE: loads the display driver, checks that the programs are
# built, installs the helper and lets the user open the card.
ct_prepare() {
  for program in "$ct_corvane" "$ct_build/lib/corvane/scanwell-helper" \
    "$ct_build/lib/corvane/libscanwell.so.0" "$LAB_BIN/kms-desktop" "$LAB_BIN/edid-override" \
    "$LAB_BIN/picture-check"; do
    [ -e "$program" ] || lab_fail "$program is not built (cmake --build $ct_build)"
  done
  modprobe "$1"
  lab_wait_for 30 "DRM device" test -c /dev/dri/card0
  chmod 0666 /dev/dri/card0
  mkdir -p /tmp/libexec
  cp "$ct_build/lib/corvane/scanwell-helper" /tmp/libexec/scanwell-helper
  chmod 0755 /tmp/libexec/scanwell-helper
  setcap cap_sys_admin+ep /tmp/libexec/scanwell-helper
  mkdir -m 0700 "$ct_home"
  chown "$ct_user:$ct_user" "$ct_home"
}

# ct_kvm_edid CONNECTOR: the connector shows the KVM's EDID, so that the
# capture test picks it without being told.
ct_kvm_edid() {
  "$LAB_BIN/edid-override" "/sys/kernel/debug/dri/0/$1" ZVN
}

# ct_start_desktop ARGUMENT...: kms-desktop with these arguments, until
# ct_stop_desktop; sets desktop (its process id).
ct_start_desktop() {
  rm -f /tmp/desktop.ready
  "$LAB_BIN/kms-desktop" --ready /tmp/desktop.ready "$@" 2>>"$LAB_RESULTS/kms-desktop.log" &
  desktop=$!
  lab_wait_for 60 "lit desktop" lab_ready /tmp/desktop.ready "$desktop"
}

ct_stop_desktop() {
  lab_stop "$desktop"
}

# ct_run NAME [VARIABLE=VALUE...] -- ARGUMENT...: corvane --capture-test
# ARGUMENT... as the user, with the variables added to the user's
# environment; its output in $LAB_RESULTS/NAME.log (ct_log), its exit
# status in ct_status. The test's file is $ct_home/NAME.out (ct_out).
ct_run() {
  ct_name=$1
  shift
  ct_start "$@"
  ct_wait
}

# ct_start: ct_run in the background (ct_pid); ct_wait waits for its end.
ct_start() {
  ct_log=$LAB_RESULTS/$ct_name.log
  ct_out=$ct_home/$ct_name.out
  ct_environment=
  while [ "$1" != -- ]; do
    ct_environment="$ct_environment $1"
    shift
  done
  shift
  : >"$ct_log"
  echo "== $ct_name: corvane --capture-test $ct_out $*"
  # shellcheck disable=SC2086
  /usr/bin/setpriv --reuid=$ct_user --regid=$ct_user --clear-groups --inh-caps=-all \
    /usr/bin/env -i PATH="$PATH" HOME="$ct_home" CORVANE_SCANWELL_HELPER=/tmp/libexec/scanwell-helper \
    $ct_environment "$ct_corvane" --capture-test "$ct_out" "$@" >"$ct_log" 2>&1 &
  ct_pid=$!
}

ct_wait() {
  ct_status=0
  wait "$ct_pid" || ct_status=$?
  grep -v '^\[KMS' "$ct_log" || true
}

# ct_expect_status STATUS
ct_expect_status() {
  [ "$ct_status" = "$1" ] || { cat "$ct_log"; lab_fail "$ct_name ended with status $ct_status, not $1"; }
  echo "ok: $ct_name ended with status $1"
}

# ct_expect_line TEXT: the log has the line TEXT, exactly.
ct_expect_line() {
  grep -qxF "$1" "$ct_log" || lab_fail "$ct_name: no line '$1'"
  echo "ok: $ct_name: '$1'"
}

# ct_expect_pattern PATTERN: the log has a line matching the basic regular
# expression PATTERN (anchored at both ends).
ct_expect_pattern() {
  grep -q "^$1\$" "$ct_log" || lab_fail "$ct_name: no line like '$1'"
  echo "ok: $ct_name: a line like '$1'"
}

# ct_expect_no_summary: the test failed before it streamed.
ct_expect_no_summary() {
  if grep -q '^capture-test: [0-9]* access units' "$ct_log"; then
    lab_fail "$ct_name wrote a summary"
  fi
}

# ct_probe_fails NAME [VARIABLE=VALUE...] MESSAGE: the probe fails with
# MESSAGE (its kind's) and the test with status 1, before it streams.
ct_probe_fails() {
  ct_probe_name=$1
  shift
  ct_probe_environment=
  while [ $# -gt 1 ]; do
    ct_probe_environment="$ct_probe_environment $1"
    shift
  done
  # shellcheck disable=SC2086
  ct_run "$ct_probe_name" $ct_probe_environment -- 1
  ct_expect_status 1
  ct_expect_line "capture-test: KMS capture probe failed: $1"
  ct_expect_no_summary
}

# ct_summary: reads the summary line into ct_units, ct_keyframes, ct_bytes,
# ct_fps and ct_kbps.
ct_summary() {
  ct_line=$(grep '^capture-test: [0-9]* access units' "$ct_log") ||
    lab_fail "$ct_name wrote no summary"
  set -- $(echo "$ct_line" |
    sed 's/^capture-test: \([0-9]*\) access units (\([0-9]*\) keyframes), \([0-9]*\) bytes in [0-9.]*s: \([0-9.]*\) fps, \([0-9]*\) kbps$/\1 \2 \3 \4 \5/')
  [ $# = 5 ] || lab_fail "$ct_name: cannot read the summary '$ct_line'"
  ct_units=$1 ct_keyframes=$2 ct_bytes=$3 ct_fps=$4 ct_kbps=$5
  [ "$ct_units" -gt 0 ] || lab_fail "$ct_name wrote no access unit"
  echo "summary: $ct_line"
}

# ct_expect_stream CODEC WIDTHxHEIGHT: the file is CODEC at that size as
# ffprobe reads it, with as many frames and bytes as the summary counts.
ct_expect_stream() {
  ct_summary
  lab_expect "$ct_name's size in bytes" "$(($(wc -c <"$ct_out")))" "$ct_bytes"
  ct_probed=$(ffprobe -v error -count_frames -select_streams v:0 \
    -show_entries stream=codec_name,width,height,nb_read_frames -of csv=p=0 "$ct_out")
  lab_expect "$ct_name's stream (ffprobe)" "$ct_probed" "$1,$(echo "$2" | tr x ,),$ct_units"
}

# ct_compare WIDTHxHEIGHT CURSOR_X,CURSOR_Y|none: picture-check on the
# file's decoded pictures, its lines in /tmp/picture.log.
ct_compare() {
  rm -f /tmp/ffmpeg.failed
  { ffmpeg -v error -nostdin -i "$ct_out" -f rawvideo -pix_fmt yuv420p - ||
    echo failed >/tmp/ffmpeg.failed; } | "$LAB_BIN/picture-check" "$1" "$2" - >/tmp/picture.log
  ct_compared=$?
  cat /tmp/picture.log
  [ ! -e /tmp/ffmpeg.failed ] || lab_fail "ffmpeg could not decode $ct_out"
  return "$ct_compared"
}

# ct_expect_picture WIDTHxHEIGHT CURSOR_X,CURSOR_Y|none: every picture of the
# file decodes to kms-desktop's pattern with its cursor there.
ct_expect_picture() {
  ct_compare "$1" "$2" || lab_fail "$ct_name's pictures differ from the screen"
  lab_expect "$ct_name's decoded pictures" \
    "$(sed -n 's/^picture-check: \([0-9]*\) pictures match.*/\1/p' /tmp/picture.log)" "$ct_units"
}

# ct_expect_picture_differs WIDTHxHEIGHT CURSOR_X,CURSOR_Y|none: the
# comparison sees a screen that is not the file's.
ct_expect_picture_differs() {
  if ct_compare "$1" "$2"; then lab_fail "$ct_name's pictures match a screen they do not show"; fi
  echo "ok: $ct_name's pictures differ from the screen with the cursor at $2"
}

# ct_start_mover [SECONDS]: kms-desktop's cursor moves every SECONDS (0.2
# unless given), so the encoder has changing frames to send; ct_stop_mover
# stops it.
ct_start_mover() {
  rm -f /tmp/mover.stop
  (while [ ! -e /tmp/mover.stop ] && kill -USR1 "$desktop" 2>/dev/null; do sleep "${1:-0.2}"; done) &
  mover=$!
}

ct_stop_mover() {
  : >/tmp/mover.stop
  wait "$mover" || true
}

# ct_switched_off WIDTHxHEIGHT: kms-desktop (started with --relight off)
# switches its display off while the capture test streams it: the test sees
# the scan-out change, finds nothing to reopen within the open window and
# fails with the pipeline's message after its summary, its file whole. Then
# the probe finds nothing lit.
ct_switched_off() {
  ct_name=switched_off
  ct_start -- 120
  lab_wait_for 120 "a first access unit" grep -q '^capture-test: [0-9.]*s keyframe, ' "$ct_log"
  kill -HUP "$desktop"
  lab_wait_for 30 "the display switched off" grep -q '^kms-desktop: switched Virtual-1 off$' \
    "$LAB_RESULTS/kms-desktop.log"
  ct_wait
  ct_expect_status 1
  ct_expect_line "kms scanout changed; reopening"
  ct_expect_line "capture-test: the pipeline failed: could not reopen KMS capture: no display is being scanned out"
  ct_expect_stream h264 "$1"

  ct_probe_fails no_display "no display is being scanned out"
}
