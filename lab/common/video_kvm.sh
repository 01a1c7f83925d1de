# What the lab tests of corvane's video stream share, on top of
# corvane_user.sh: the KVM's display lit and recognised by its EDID, the
# gadget KVM's video log read back, and a received stream decoded and
# compared with the screen.
require_programs "$LAB_BIN/edid-override" "$LAB_BIN/picture-check"

# light_kvm_display ARGUMENT...: Virtual-1 carries the KVM's EDID (maker
# ZVN), so corvane captures it without being told, and kms-desktop lights
# it with these arguments.
light_kvm_display() {
  modprobe -a dummy_hcd libcomposite usb_f_fs virtio_gpu
  lab_wait_for 30 "DRM device" test -c /dev/dri/card0
  "$LAB_BIN/edid-override" /sys/kernel/debug/dri/0/Virtual-1 ZVN
  start_desktop "$@"
}

# video_lines KIND: the fields of the gadget's lines "gadget-kvm: KIND ...",
# KIND being video.state, video.status, "access unit" or "sent video.config".
video_lines() {
  sed -n "s/^gadget-kvm: $1 //p" "$gadget_log"
}

# unit_count: how many access units the gadget received so far.
unit_count() {
  grep -c '^gadget-kvm: access unit ' "$gadget_log" || true
}

# more_units COUNT: whether the gadget has received more than COUNT units.
more_units() {
  [ "$(unit_count)" -gt "$1" ]
}

# status_count FIELDS: how many video.status lines are exactly FIELDS.
status_count() {
  video_lines video.status | grep -cxF "$1" || true
}

# has_status FIELDS: whether a video.status line is exactly FIELDS.
has_status() {
  [ "$(status_count "$1")" -gt 0 ]
}

# wait_for_status SECONDS FIELDS: waits for a video.status line that is
# exactly FIELDS.
wait_for_status() {
  lab_wait_for "$1" "video.status '$2'" has_status "$2"
}

# The codec the KVM asks for: 0 H.264, 1 HEVC.
video_codec=0

# active_status WIDTH HEIGHT DEFAULT_KBPS TARGET_KBPS STREAM_RESET: the
# fields of a status announcing $video_codec in layout 0 at the native
# 120 fps.
active_status() {
  echo "active=1 layout=0 codec=$video_codec stream_reset=$5 width=$1 height=$2 frame_rate=120" \
    "default_kbps=$3 target_kbps=$4 maximum_fps=0 code=0 message="
}

# stop_status REASON: the fields of a status that stops the stream.
stop_status() {
  echo "active=0 layout=0 codec=$video_codec stream_reset=1 width=0 height=0 frame_rate=0 default_kbps=0" \
    "target_kbps=0 maximum_fps=0 code=$1 message="
}

# cursor_position: where kms-desktop last put its cursor, as X,Y.
cursor_position() {
  sed -n 's/^kms-desktop: cursor at //p' "$desktop_log" | tail -n 1
}

# cursor_moves: how many times kms-desktop moved its cursor so far.
cursor_moves() {
  grep -c '^kms-desktop: cursor at ' "$desktop_log" || true
}

# cursor_settled COUNT: whether kms-desktop has moved its cursor more than
# COUNT times and no more within half a second. Requests that come
# together may be served as one, so the moves are not counted exactly.
cursor_settled() {
  settled_moves=$(cursor_moves)
  [ "$settled_moves" -gt "$1" ] || return 1
  sleep 0.5
  [ "$(cursor_moves)" -eq "$settled_moves" ]
}

# stop_cursor: waits until the cursor, moved since the last stop, rests.
stop_cursor() {
  lab_wait_for 30 "the cursor at rest" cursor_settled "${cursor_rested_at:-0}"
  cursor_rested_at=$(cursor_moves)
}

# move_cursor TIMES: moves kms-desktop's cursor TIMES times, a fifth of a
# second apart, and waits until it rests.
move_cursor() {
  for _ in $(seq "$1"); do
    kill -USR1 "$desktop"
    sleep 0.2
  done
  stop_cursor
}

# last_picture STREAM PNG: the last picture of the Annex-B STREAM as PNG,
# to look at, and as raw yuv420p beside it (PNG.yuv), as decoded.
last_picture() {
  ffmpeg -v error -y -i "$1" -update 1 "$2" || lab_fail "ffmpeg could not decode $1"
  ffmpeg -v error -y -i "$1" -update 1 -c:v rawvideo -pix_fmt yuv420p -f image2 "$2.yuv" ||
    lab_fail "ffmpeg could not decode $1"
}

# check_picture PNG WIDTH HEIGHT CURSOR_X,CURSOR_Y|none [OPTION...]:
# picture-check of last_picture's picture, with picture-check's options
# (--scroll any). The stream's pictures are held to 30 dB: the KVM may ask
# for little bit rate.
check_picture() {
  picture=$1 size=${2}x$3 cursor=$4
  shift 4
  "$LAB_BIN/picture-check" --min-psnr 30 "$@" "$size" "$cursor" "$picture.yuv" ||
    lab_fail "$picture does not show the desktop"
}

# stream_codec STREAM: the codec FFmpeg finds in STREAM (h264, hevc).
stream_codec() {
  ffprobe -v error -select_streams v:0 -show_entries stream=codec_name -of csv=p=0 "$1"
}

# decoded_frames STREAM: how many pictures FFmpeg decodes from STREAM.
decoded_frames() {
  ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames \
    -of csv=p=0 "$1"
}
