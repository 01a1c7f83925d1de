# Shared by the lab tests that grab kms-desktop's scan-out as root through
# the built libscanwell and scanwell-helper, sourced after guest/lib.sh.
build=${LAB_BIN%/lab}

# capture_desktop PROGRAM MODULE NODE [KMS-DESKTOP OPTION...]: checks that
# PROGRAM, kms-desktop and the helper are built, points the engine at the
# built capture pair, loads the display driver MODULE, waits for the device
# node NODE and lights kms-desktop's first output; sets desktop.
capture_desktop() {
  local program=$1 module=$2 node=$3 built
  shift 3
  for built in "$program" "$LAB_BIN/kms-desktop" "$build/lib/corvane/scanwell-helper"; do
    [ -x "$built" ] || lab_fail "$built is not built (cmake --build $build)"
  done
  export CORVANE_SCANWELL_LIB=$build/lib/corvane/libscanwell.so.0
  export CORVANE_SCANWELL_HELPER=$build/lib/corvane/scanwell-helper
  export MESA_SHADER_CACHE_DISABLE=true
  modprobe "$module"
  lab_wait_for 30 "DRM device" test -c "$node"
  "$LAB_BIN/kms-desktop" --ready /tmp/desktop.ready "$@" &
  desktop=$!
  lab_wait_for 60 "lit desktop" lab_ready /tmp/desktop.ready "$desktop"
}
