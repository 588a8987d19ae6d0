#!/usr/bin/env bash
# Fails unless every given binary carries the runtime calls of each named
# sanitizer, so that a sanitizer job cannot quietly run plain code.
#   check_instrumented.sh "address,undefined" file...
set -euo pipefail
IFS=, read -ra kinds <<<"$1"; shift
status=0
for file in "$@"; do
  symbols=$(nm -A "$file" 2>/dev/null || true)
  for kind in "${kinds[@]}"; do
    case "$kind" in
      address)   pattern='__asan_(report|load|store)' ;;
      thread)    pattern='__tsan_(read|write|func_entry)' ;;
      undefined) pattern='__ubsan_handle_' ;;
      *) echo "unknown sanitizer: $kind" >&2; exit 2 ;;
    esac
    if grep -qE "$pattern" <<<"$symbols"; then
      echo "ok: $(basename "$file") instrumented for $kind"
    else
      echo "NOT instrumented for $kind: $file" >&2
      status=1
    fi
  done
done
exit $status
