#!/usr/bin/env bash
# Only builds (installing missing Debian packages first).
set -euo pipefail
exec "$(dirname "$0")/bootstrap.sh"
