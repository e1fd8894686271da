#!/usr/bin/env bash
# The message catalogues against the sources: every message id of the
# sources (pot) is in each po/<language>.po, and every id holding Chinese
# or fullwidth characters has a translation that holds none.
# Usage: check_catalogue.sh POT PO...
set -euo pipefail
pot=$1
shift
status=0
for po in "$@"; do
    if ! msgcmp --use-untranslated "$po" "$pot" 2>"$pot.cmp"; then
        echo "FAIL: $po lacks message ids of the sources (run: cmake --build <build> --target vr_pot):"
        cat "$pot.cmp"
        status=1
    fi
    # One line per entry: id TAB translation (the catalogues are unwrapped).
    msgcat --no-wrap --no-location "$po" 2>/dev/null | awk '
        /^msgid "/ { id = substr($0, 8, length($0) - 8); next }
        /^msgstr "/ { print id "\t" substr($0, 9, length($0) - 9) }' >"$pot.pairs"
    wide='[\x{3000}-\x{303f}\x{4e00}-\x{9fff}\x{ff00}-\x{ffef}]'
    if grep -P "^[^\t]*$wide[^\t]*\t\$" "$pot.pairs" >"$pot.bad"; then
        echo "FAIL: $po leaves these ids untranslated:"
        cut -f1 "$pot.bad"
        status=1
    fi
    if grep -P "\t.*$wide" "$pot.pairs" >"$pot.bad"; then
        echo "FAIL: $po translates into Chinese or fullwidth text:"
        cat "$pot.bad"
        status=1
    fi
done
[[ $status == 0 ]] && echo "catalogues ok"
exit "$status"
