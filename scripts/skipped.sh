#!/usr/bin/env bash
# skipped.sh BUILD_FOLDER: the cases the last ctest run in that build skipped, one
# line each with the reason the case gave (the line after gtest's "Skipped").
set -euo pipefail
log=$1/Testing/Temporary/LastTest.log
[ -f "$log" ] || exit 0
awk '
  /^[0-9]+\/[0-9]+ Testing: / { sub(/^[0-9]+\/[0-9]+ Testing: /, ""); sub(/  # GetParam\(\) = .*/, ""); name = $0; reason = ""; next }
  /: Skipped$/ && reason == "" { getline reason; next }
  /^Skip regular expression found in output/ && name != "" {
    print name ": " (reason == "" ? "no reason given" : reason)
    name = ""
  }' "$log"
