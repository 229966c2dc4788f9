#!/usr/bin/env bash
# The manual page renders without a warning, and it and the sample felto.ini
# document every key felto reads, the sample with the defaults the code uses.
# Usage: docs_match_config.sh <packaging dir> <felto.cpp>
. "$(dirname "$0")/lib.sh"
pkg=$1 felto_cpp=$2
need_tools man groff

warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$pkg/felto.8" 2>&1 >/dev/null)
if [[ -z $warnings ]]; then pass "felto.8 renders without warnings"
else fail "felto.8 renders with warnings"; printf '%s\n' "$warnings" | sed 's/^/    /'; fi
rendered=$(MANWIDTH=200 man -l "$pkg/felto.8" 2>/dev/null)
for section in NAME SYNOPSIS DESCRIPTION CONFIGURATION SIGNALS "THE UNIT" "EXIT STATUS" ENVIRONMENT FILES; do
    check "felto.8 has the section $section" grep -qx "$section" <<<"$rendered"
done

# Every key lookup in load_config, as key and (for numbers) default.
keys=$(grep -E 'read_text\(|read_int\(|GetIniKeyStringDef\(' "$felto_cpp" | grep -oE '"[A-Z][A-Za-z]+"' | tr -d '"' | sort -u)
int_defaults=$(sed -nE 's/.*read_int\([^,]+, *"([A-Za-z]+)", *(-?[0-9]+)\).*/\1 \2/p' "$felto_cpp")
if [[ $(wc -w <<<"$keys") -ge 2 ]]; then pass "keys found in felto.cpp: $(echo $keys)"
else fail "no key lookups found in $felto_cpp"; fi
for key in $keys; do
    check "felto.8 documents $key" grep -qE "(^|[[:space:]])$key=" <<<"$rendered"
    check "the sample felto.ini sets or shows $key" grep -qE "^;?$key=" "$pkg/felto.ini"
done
while read -r key value; do
    [[ -n $key ]] || continue
    check "the sample gives $key's default as $value" grep -qx "; $key (default: $value)" "$pkg/felto.ini"
done <<<"$int_defaults"
finish
