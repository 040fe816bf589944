#!/usr/bin/env bash
# Fails unless the library's dynamic exports are exactly the names in the list (sorted, one a line).
set -euo pipefail
nm -D --defined-only "$1" | awk '{print $3}' | grep -v '^_' | LC_ALL=C sort | diff -u "$2" -
