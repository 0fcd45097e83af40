#!/usr/bin/env bash
# Installs what is missing, builds, and starts Gloamwire.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
build=${GLW_BUILD_DIR:-$root/build}
# Without a display the program itself says so and starts on the offscreen platform.
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  export XDG_RUNTIME_DIR=$(mktemp -d)
  chmod 700 "$XDG_RUNTIME_DIR"
fi
# Resources are looked up in the working directory when running from the build tree.
cd "$root/resources"
exec "$build/gloamwire" "$@"
