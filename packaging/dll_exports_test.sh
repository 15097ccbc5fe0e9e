#!/usr/bin/env bash
# ombrel.dll exports every function ombrel.h declares, by name, and nothing
# else; the .def file beside it lists the same names.
#   dll_exports_test.sh OBJDUMP DLL HEADER DEF
set -euo pipefail
objdump="$1" dll="$2" header="$3" def="$4"
# A declaration: OMBREL_API, its type, then the name and its '('.
declared="$(grep -E '^OMBREL_API ' "$header" | grep -oE '\bombrel_[a-z0-9_]+ *\(' | tr -d ' (' | sort -u)"
# The export table's names: the rows of "[Ordinal/Name Pointer] Table".
exported="$("$objdump" -p "$dll" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
            sed -n 's/^\s*\[ *[0-9]*\] *//p' | sort -u)"
listed="$(sed -n '/^EXPORTS/,$p' "$def" | tail -n +2 | sed -n 's/^\s*\([A-Za-z_][A-Za-z0-9_]*\).*/\1/p' | sort -u)"
failed=0
[[ -n "$declared" ]] || { echo "no OMBREL_API declaration found in $header"; exit 1; }
if [[ "$declared" != "$exported" ]]; then
  echo "ombrel.h declares and $dll exports different names:"
  diff <(echo "$declared") <(echo "$exported") | sed -n 's/^</  declared only:/p; s/^>/  exported only:/p'
  failed=1
fi
if [[ "$exported" != "$listed" ]]; then
  echo "$def lists other names than $dll exports:"
  diff <(echo "$exported") <(echo "$listed") | sed -n 's/^</  exported only:/p; s/^>/  listed only:/p'
  failed=1
fi
[[ $failed -eq 0 ]] && echo "ombrel.dll exports the $(wc -l <<<"$declared") functions of ombrel.h"
exit "$failed"
