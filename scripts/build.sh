#!/usr/bin/env bash
# Configures and builds Mirava (front end first when present) into build/.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="${MIRAVA_JOBS:-$(nproc)}"
if [ -f "$here/frontend/package.json" ]; then
  (cd "$here/frontend" && npm run --silent build)
fi
cmake -S "$here" -B "$here/build" -G Ninja ${MIRAVA_CMAKE_ARGS:-}
cmake --build "$here/build" -j "$jobs"
