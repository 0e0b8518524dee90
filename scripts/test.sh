#!/usr/bin/env bash
# Sets up, builds, then runs the C++ core tests and the Python API tests.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/bootstrap.sh
BUILD_DIR=${BUILD_DIR:-build}
PYTHON=${PYTHON:-/usr/bin/python3}
"$BUILD_DIR"/core_tests --gtest_brief=1
PYTHONPATH=python "$PYTHON" -m pytest -q -p no:cacheprovider tests/python "$@"
