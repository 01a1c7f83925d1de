# libscanwell with the real scanwell-helper on a second KMS driver, qemu's
# bochs-display: dumb buffers in VRAM, no cursor plane, no render node. The
# driver accepts modifiers, so the kernel reports every framebuffer, also
# one added without a modifier, as linear (modifier 0), and the helper
# copies it through the socket: MODE_MAP_DUMB and a read-only mapping of
# the device. While kms-desktop shows its test pattern on Virtual-1,
# scanwell-lab-check compares every captured pixel with it, as root and as
# an ordinary user with the helper installed the way corvane installs it.
# Last, the card is unbound from its driver and bound again: the library
# must let go of the dead card so that it comes back as card0.
# lab-display: bochs
build=${LAB_BIN%/lab}
check=$build/tests/scanwell-lab-check
helper=$build/lib/corvane/scanwell-helper
for program in "$check" "$helper" "$LAB_BIN/kms-desktop"; do
  [ -x "$program" ] || lab_fail "$program is not built (cmake --build $build)"
done

modprobe bochs
lab_wait_for 30 "DRM device" test -c /dev/dri/card0
"$LAB_BIN/kms-desktop" --ready /tmp/desktop.ready --cursor none Virtual-1 &
desktop=$!
lab_wait_for 60 "lit desktop" lab_ready /tmp/desktop.ready "$desktop"
expectations="--driver bochs-drm --render-node none --modifier linear"

echo "== as root, helper from the build tree"
# shellcheck disable=SC2086
"$check" $expectations "$helper" none Virtual-1 >/tmp/root.log 2>&1 || { cat /tmp/root.log; lab_fail "capture as root"; }
cat /tmp/root.log
# The first copied frames are logged with sample pixels: the pixel path ran.
grep -q "^scanwell-helper: frame=1 fb=[0-9]* mod=0x0 " /tmp/root.log ||
  lab_fail "the helper did not copy the framebuffer through the socket"

echo "== as user 65534, helper with the file capability"
mkdir /tmp/libexec
cp "$helper" /tmp/libexec/scanwell-helper
chmod 0755 /tmp/libexec/scanwell-helper
setcap cap_sys_admin+ep /tmp/libexec/scanwell-helper
chmod 0666 /dev/dri/card0
# shellcheck disable=SC2086
/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all \
  "$check" $expectations /tmp/libexec/scanwell-helper none Virtual-1 >/tmp/user.log 2>&1 ||
  { cat /tmp/user.log; lab_fail "capture as an ordinary user"; }
cat /tmp/user.log
grep -q "^scanwell-helper: frame=1 fb=[0-9]* mod=0x0 " /tmp/user.log ||
  lab_fail "the confined helper did not copy the framebuffer through the socket"

lab_stop "$desktop"

echo "== card0 unbound from its driver and bound again"
# The library keeps one descriptor of the card for the process; once the
# card is gone it must let go, or the card comes back under another name.
"$check" --replug >/tmp/replug.log 2>&1 || { cat /tmp/replug.log; lab_fail "the card's return went wrong"; }
cat /tmp/replug.log
