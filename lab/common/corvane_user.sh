# What the lab tests of the real `corvane --run` share: the built programs,
# the desktop stand-in, an ordinary user (uid 1000, HOME in /tmp) with the
# capture helper installed for it with its file capability, the gadget KVM
# and corvane started as that user. Sourced by a test after lib.sh; sets
# build, corvane, helper, corvane_log and user.
build=${LAB_BIN%/lab}
corvane=$build/bin/corvane
helper=$build/lib/corvane/scanwell-helper
corvane_log=$LAB_RESULTS/corvane.log
desktop_log=$LAB_RESULTS/desktop.log
user=1000

# require_programs PROGRAM...: fails the test naming the first one not built.
require_programs() {
  for program in "$@"; do
    [ -x "$program" ] || lab_fail "$program is not built (cmake --build $build)"
  done
}
require_programs "$corvane" "$helper" "$LAB_BIN/gadget-kvm" "$LAB_BIN/kms-desktop"

# start_desktop ARGUMENT...: kms-desktop with these arguments, logging to
# desktop.log, once it has lit its outputs; sets desktop. The card is opened
# to everybody, as a desktop session's logind would hand it to the user.
start_desktop() {
  rm -f /tmp/desktop.ready
  "$LAB_BIN/kms-desktop" --ready /tmp/desktop.ready "$@" 2>>"$desktop_log" &
  desktop=$!
  lab_wait_for 60 "lit desktop" lab_ready /tmp/desktop.ready "$desktop"
  chmod 0666 /dev/dri/card*
}

# prepare_user: the capture helper with its file capability, as installed,
# so that the user's corvane captures; the user's home with a Downloads
# folder named by user-dirs.dirs.
prepare_user() {
  mkdir /tmp/libexec
  cp "$helper" /tmp/libexec/scanwell-helper
  chmod 0755 /tmp/libexec/scanwell-helper
  setcap cap_sys_admin+ep /tmp/libexec/scanwell-helper
  mkdir -m 0700 /tmp/home
  mkdir /tmp/home/.config /tmp/home/Downloads
  echo 'XDG_DOWNLOAD_DIR="$HOME/Downloads"' >/tmp/home/.config/user-dirs.dirs
  chown -R "$user:$user" /tmp/home
}

# as_user COMMAND...: becomes COMMAND, run as the user in the user's
# environment; call it in a subshell, whose process it replaces, so that the
# subshell's $! is COMMAND's process id.
as_user() {
  exec /usr/bin/setpriv --reuid=$user --regid=$user --clear-groups --inh-caps=-all \
    /usr/bin/env -i PATH="$PATH" HOME=/tmp/home MESA_SHADER_CACHE_DISABLE=true \
    CORVANE_SCANWELL_HELPER=/tmp/libexec/scanwell-helper "$@"
}

# start_gadget N [OPTION...]: the gadget KVM, logging to gadget-N.log; sets
# gadget, gadget_log and node.
start_gadget() {
  gadget_log=$LAB_RESULTS/gadget-$1.log
  shift
  rm -f /tmp/gadget.ready
  "$LAB_BIN/gadget-kvm" --ready /tmp/gadget.ready "$@" 2>"$gadget_log" &
  gadget=$!
  lab_wait_for 60 "configured gadget" lab_ready /tmp/gadget.ready "$gadget"
  node=$(lab_kvm_node)
}

# approve_gadget: the current gadget's device node handed to the user, the
# way the access rule would, and its fingerprint approved by the user.
approve_gadget() {
  chown "$user" "$node"
  fingerprint=$(sed -n 's/^gadget-kvm: fingerprint //p' "$gadget_log")
  [ -n "$fingerprint" ] || lab_fail "the gadget logged no fingerprint"
  (as_user "$corvane" --approve-kvm "$fingerprint") || lab_fail "--approve-kvm $fingerprint"
}

# start_corvane [NAME=VALUE...]: corvane --run as the user, with these
# variables added to the user's environment, logging to corvane.log; sets
# corvane_pid.
start_corvane() {
  # The log exists before the first look at it.
  : >"$corvane_log"
  (as_user "$@" "$corvane" --run 2>"$corvane_log") &
  corvane_pid=$!
}

# corvane_lines TEXT: how many lines of corvane's log are exactly TEXT.
corvane_lines() {
  grep -cxF "$1" "$corvane_log" || true
}

# more_lines TEXT COUNT: whether corvane's log has more than COUNT lines TEXT.
more_lines() {
  [ "$(corvane_lines "$1")" -gt "$2" ]
}
