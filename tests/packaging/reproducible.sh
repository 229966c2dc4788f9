#!/usr/bin/env bash
# Two builds of one tree (build_debs.sh: other folders, umasks, locales and
# time zones) give the same artefacts byte for byte, every one that
# scripts/package.sh leaves: the packages, the source package (.dsc and
# .tar.xz) and the .changes; and a rebuild from the source package alone
# (build_debs.sh's third) gives the same .deb files. The files in the package
# carry the date of the newest debian/changelog entry.
# Usage: reproducible.sh <out dir> <architecture> <source dir>
. "$(dirname "$0")/lib.sh"
out=$1 arch=$2 src=$3
. "$(dirname "$0")/debs.sh"
need_tools dpkg-deb cmp dpkg-parsechangelog
deb_of 1 >/dev/null
deb_of 2 >/dev/null
artefacts() { (cd "$1" && ls -1 -- *.deb *.dsc *.tar.* *.changes *.buildinfo 2>/dev/null); }
check "both builds made the same artefacts ($(echo $(artefacts "$out/1")))" \
    test "$(artefacts "$out/1")" = "$(artefacts "$out/2/")"
# contents <file>: a listing that shows where two artefacts differ.
contents() {
    case $1 in
        *.deb) dpkg-deb --fsys-tarfile "$1" | tar -tvf - --full-time; dpkg-deb -I "$1" ;;
        *.tar.*) tar -tvf "$1" --full-time ;;
        *) cat "$1" ;;
    esac
}
for name in $(artefacts "$out/1"); do
    first=$out/1/$name second=$out/2/$name
    if [[ ! -f $second ]]; then
        continue
    elif cmp -s "$first" "$second"; then
        pass "$name is identical in both builds"
    else
        fail "$name differs between the two builds"
        echo "    $(sha256sum "$first")"; echo "    $(sha256sum "$second")"
        diff <(contents "$first") <(contents "$second") | head -n 20 | sed 's/^/    /'
    fi
done

# The source package alone gives the same packages: the rebuild from build
# 1's .dsc (dpkg-source -x, dpkg-buildpackage) made the same .deb files.
for deb in "$out/1"/*_"$arch".deb; do
    name=$(basename "$deb")
    if [[ ! -f $out/3/$name ]]; then
        fail "the rebuild from the source package made no $name"
    elif cmp -s "$deb" "$out/3/$name"; then
        pass "$name rebuilt from the source package is identical"
    else
        fail "$name rebuilt from the source package differs"
        diff <(contents "$deb") <(contents "$out/3/$name") | head -n 20 | sed 's/^/    /'
    fi
done

# SOURCE_DATE_EPOCH came from the newest debian/changelog entry, which the
# source package carries, as Debian takes it.
changelog_time=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Timestamp)
deb=$(deb_of 1)
newest=$(dpkg-deb --fsys-tarfile "$deb" | tar -tvf - --full-time |
    awk '{print $4 " " $5}' | sort | tail -n1)
check "the newest file in the package is from the date of debian/changelog ($newest)" \
    test "$(date -u -d "$newest" +%s)" = "$changelog_time"
finish
