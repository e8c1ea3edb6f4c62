#!/usr/bin/env bash
# Installs what is missing, builds the release tree and runs tabrix with the
# given arguments; without arguments, a demo over the bundled samples.
set -euo pipefail
cd "$(dirname "$0")"
. tools/common.sh

ensure_packages "${BUILD_PACKAGES[@]}"
build_tree release >&2

if [ $# -eq 0 ]; then
  # The demo: the main job, a batch conversion of the samples with a script
  # (twice the size, sharpened, a little brighter, as PNG) into a new folder.
  samples=()
  for f in samples/*; do
    case "$f" in *.md) ;; *) samples+=("$f") ;; esac
  done
  out=$(mktemp -d "${TMPDIR:-/tmp}/tabrix-demo-XXXXXX")
  echo "tabrix --convert png --out-dir $out --script tools/demo.scr --if-exists rename --jobs 0 samples/..."
  status=0
  build/release/tabrix --convert png --out-dir "$out" --script tools/demo.scr --if-exists rename --jobs 0 "${samples[@]}" || status=$?
  echo
  echo "Written into $out:"
  ls -l "$out"
  # Files of formats Tabrix cannot read yet fail with a message; only a usage
  # error or an interrupt fails the demo.
  if [ "$status" -eq 64 ] || [ "$status" -ge 128 ]; then exit "$status"; fi
  # With a display, the viewer shows the pictures written (Space: next, q: quit).
  if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -t 0 ]; then
    echo
    echo "tabrix $out   (the viewer: Space next, ? keys, q quit)"
    build/release/tabrix "$out" || true
  fi
  exit 0
fi
exec build/release/tabrix "$@"
