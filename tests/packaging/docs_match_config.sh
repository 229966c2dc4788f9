#!/usr/bin/env bash
# The manual page renders without a warning and reads as its source says, and
# it and the sample felto.ini document every key felto reads, the sample with
# the defaults the code uses.
# Usage: docs_match_config.sh <packaging dir> <felto.cpp>
. "$(dirname "$0")/lib.sh"
pkg=$1 felto_cpp=$2
need_tools man groff

warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$pkg/felto.8" 2>&1 >/dev/null)
if [[ -z $warnings ]]; then pass "felto.8 renders without warnings"
else fail "felto.8 renders with warnings"; printf '%s\n' "$warnings" | sed 's/^/    /'; fi
rendered=$(MANWIDTH=200 man -l "$pkg/felto.8" 2>/dev/null)

# The page says what its source says: a font-alternation request (.BR,
# .RI and the like) puts no blank between its arguments, so one given a run
# of words as its arguments renders them as one word, and neither groff nor
# lintian warns of that. Rendered on lines long enough that no paragraph
# wraps (so nothing is hyphenated), every word of the page must be a word
# of its source: of its text, or of the join of an alternation's arguments,
# where it has at most six (the limit of man(7); a longer list is words
# meant as running text). The sentences below, built from such requests,
# must read as written.
flat=$(groff -man -Tascii -P-cbou -rLL=20000n "$pkg/felto.8" 2>/dev/null | tr -s ' \t' '  ')
words() { tr -s '[:space:][:punct:]' '\n\n' | sort -u; }
source_text() {
    grep -v '^\.\\"' "$pkg/felto.8" | sed -E 's/\\f[BIRP]//g; s/\\\(dq/"/g; s/\\-/-/g; s/\\e/\\/g; s/\\&//g' |
        awk '/^\.(BI|BR|IB|IR|RB|RI) / {
                 # the arguments, as the request splits them: at blanks, or quoted
                 n = 0; rest = substr($0, 5)
                 while (length(rest)) {
                     sub(/^ +/, "", rest); if (!length(rest)) break
                     if (substr(rest, 1, 1) == "\"") { rest = substr(rest, 2); i = index(rest, "\"")
                         arg[++n] = i ? substr(rest, 1, i - 1) : rest; rest = i ? substr(rest, i + 1) : "" }
                     else { i = match(rest, /[^\\] /); if (i) i++
                         arg[++n] = i ? substr(rest, 1, i - 1) : rest; rest = i ? substr(rest, i) : "" }
                 }
                 joined = ""; for (k = 1; k <= n; k++) { print arg[k]; joined = joined arg[k] }
                 if (n <= 6) print joined
                 next }
             { sub(/^\.[A-Za-z]+/, ""); print }' | sed 's/\\ / /g'
}
joined=$(comm -23 <(words <<<"$flat") <(source_text | words))
check "every word of the rendered felto.8 is a word of its source${joined:+ (not: $(echo $joined))}" test -z "$joined"
while IFS= read -r sentence; do
    check "felto.8 reads: $sentence" grep -qF -- "$sentence" <<<"$flat"
done <<'SENTENCES'
its state (for a program that cannot be started, "cannot be started: reason"), the relaunches so far, how the last child ended (its exit status or the signal that killed it), and the board's name and maker, for example
writes "[pid] could not stop child process child" and exits, leaving it.
Wakes the loop, which sees the child's end at once, reaps it and writes "child pid terminated" to standard output,
A helper that cannot be started (a process limit) is written, with DebugEn, as "libKivoIoT.so not queried: fork(): ..."
(the 10-second grace, three SIGKILL passes of two seconds and a pass);
"child pid exited 0 and left n process running: a program that makes itself a daemon must run in the foreground"
SENTENCES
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
