# Display selection and layout against a real X server: Xorg's modesetting
# driver on virtio-gpu's two outputs, Virtual-1 the computer's own display
# and Virtual-2 the KVM's (its EDID carries the KVM's code). Through the
# real xrandr, layout 1 puts the KVM display right of Virtual-1 and the
# adoption check sees the size the desktop then gives it (or says it kept
# its size); layout 0 mirrors Virtual-1 on it, scaled from Virtual-1's size.
# Geometry is read back from xrandr and from the DRM state through
# libscanwell.
# lab-timeout: 360
build=${LAB_BIN%/lab}
check=$LAB_BIN/display-layout-check
for program in "$check" "$LAB_BIN/edid-override" "$build/lib/corvane/libscanwell.so.0"; do
  [ -e "$program" ] || lab_fail "$program is not built (cmake --build $build)"
done
command -v Xorg >/dev/null && command -v xrandr >/dev/null ||
  lab_fail "Xorg and xrandr are not installed (xserver-xorg-core, x11-xserver-utils)"
export CORVANE_SCANWELL_LIB=$build/lib/corvane/libscanwell.so.0
export CORVANE_SCANWELL_HELPER=$build/lib/corvane/scanwell-helper
export DISPLAY=:3

modprobe virtio_gpu
lab_wait_for 30 "DRM device" test -c /dev/dri/card0
echo on >/sys/class/drm/card0-Virtual-2/status
"$LAB_BIN/edid-override" /sys/kernel/debug/dri/0/Virtual-2 ZVN

cat >/tmp/xorg.conf <<'CONF'
Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoEnableDevices" "false"
  Option "DontVTSwitch" "true"
EndSection
Section "Device"
  Identifier "virtio"
  Driver "modesetting"
  Option "kmsdev" "/dev/dri/card0"
  Option "AccelMethod" "none"
EndSection
CONF
Xorg :3 -config /tmp/xorg.conf -logfile "$LAB_RESULTS/xorg.log" -noreset -nolisten tcp \
  -novtswitch -sharevts >/tmp/xorg.out 2>&1 &
xorg=$!
x_answers() {
  kill -0 "$xorg" 2>/dev/null || { cat /tmp/xorg.out; lab_fail "Xorg ended"; }
  xrandr -q >/dev/null 2>&1
}
lab_wait_for 120 "X server" x_answers
xrandr --props >"$LAB_RESULTS/props.txt"
grep -E '^[^ 	]|CONNECTOR_ID' "$LAB_RESULTS/props.txt"

# OUTPUT's WIDTHxHEIGHT+X+Y as xrandr reports it.
geometry() {
  xrandr | awk -v output="$1" '$1 == output {
    for (i = 3; i <= NF; i++) if ($i ~ /^[0-9]+x[0-9]+\+/) { print $i; exit } }'
}
# A small desktop to start from: both at the origin.
xrandr --output Virtual-1 --mode 800x600 --pos 0x0 --output Virtual-2 --mode 640x480 --pos 0x0
lab_expect "Virtual-1 at the start" "$(geometry Virtual-1)" 800x600+0+0
lab_expect "Virtual-2 at the start" "$(geometry Virtual-2)" 640x480+0+0

echo "== layout 1: right of the reference; the desktop then adopts 1024x768"
"$check" 1 1024x768 60 >/tmp/right.out 2>/tmp/right.log &
placing=$!
placed_right() {
  kill -0 "$placing" 2>/dev/null || { cat /tmp/right.log; lab_fail "the check ended early"; }
  [ "$(geometry Virtual-2)" = 640x480+800+0 ]
}
lab_wait_for 60 "KVM display right of Virtual-1" placed_right
# What a desktop does when the KVM announces its new size.
xrandr --output Virtual-2 --mode 1024x768
wait "$placing" || { cat /tmp/right.log; lab_fail "the check failed"; }
cat /tmp/right.log /tmp/right.out
grep -q "requested display layout not applied" /tmp/right.log && lab_fail "layout 1 not applied"
grep -qx "capture display card0-Virtual-2 has 1024x768 after [0-9]* ms" /tmp/right.log ||
  lab_fail "the adoption check did not see 1024x768"
lab_expect "the display configured" "$(cat /tmp/right.out)" \
  "selected card0-Virtual-2 1024x768 at (800, 0)"
lab_expect "Virtual-2 after layout 1" "$(geometry Virtual-2)" 1024x768+800+0
lab_expect "Virtual-1 after layout 1" "$(geometry Virtual-1)" 800x600+0+0

echo "== layout 1 again, asking for a size the desktop never gives"
"$check" 1 1280x1024 2 >/tmp/kept.out 2>/tmp/kept.log ||
  { cat /tmp/kept.log; lab_fail "the check failed"; }
cat /tmp/kept.log /tmp/kept.out
grep -qx "capture display card0-Virtual-2 kept 1024x768; the desktop did not adopt 1280x1024" \
  /tmp/kept.log || lab_fail "no kept line"
lab_expect "Virtual-2 kept" "$(geometry Virtual-2)" 1024x768+800+0

echo "== layout 0: a mirror of the reference, scaled from its size"
"$check" 0 1024x768 5 >/tmp/mirror.out 2>/tmp/mirror.log ||
  { cat /tmp/mirror.log; lab_fail "the check failed"; }
cat /tmp/mirror.log /tmp/mirror.out
grep -q "requested display layout not applied" /tmp/mirror.log && lab_fail "layout 0 not applied"
# Another display stays lit: nothing to wait for.
grep -q "^capture display card0-Virtual-2 \(has\|kept\)" /tmp/mirror.log &&
  lab_fail "an adoption line while mirroring"
lab_expect "the display configured" "$(cat /tmp/mirror.out)" \
  "selected card0-Virtual-2 1024x768 at (0, 0)"
# xrandr shows the mirror's area of the desktop: the reference's.
lab_expect "Virtual-2 after layout 0" "$(geometry Virtual-2)" 800x600+0+0
lab_expect "Virtual-1 after layout 0" "$(geometry Virtual-1)" 800x600+0+0
scale=$(xrandr --verbose |
  awk '$1 == "Virtual-2" { found = 1 } found && /Transform:/ { print $2; exit }')
lab_expect "Virtual-2's scale (800/1024)" "$scale" 0.781250

lab_stop "$xorg"
