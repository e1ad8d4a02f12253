#!/usr/bin/env bash
# A short demonstration of the main job against a throw-away home directory.
set -euo pipefail
vyk=${1:-build/vyk}
"$vyk" --version
