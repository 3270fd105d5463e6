#!/usr/bin/env bash
# The main job: what the player does today.
set -uo pipefail
BUILD=${1:-build}
echo "== zendro -h"
"$BUILD/zendro" -h
echo "(exit code $?)"
