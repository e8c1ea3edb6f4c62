#!/usr/bin/env bash
# Installs what is missing, builds the release tree and runs tabrix with the
# given arguments; without arguments, a demo over the bundled samples.
set -euo pipefail
cd "$(dirname "$0")"
. tools/common.sh

ensure_packages "${BUILD_PACKAGES[@]}"
build_tree release >&2

if [ $# -eq 0 ]; then
  samples=()
  for f in samples/*; do
    case "$f" in *.md) ;; *) samples+=("$f") ;; esac
  done
  exec build/release/tabrix --info "${samples[@]}"
fi
exec build/release/tabrix "$@"
