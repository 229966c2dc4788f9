# Shared by the checks of the built packages: finds the felto package of build
# 1 (and 2) for the architecture, or skips when the build did not run.
# Expects $out (the folder build_debs.sh filled) and $arch.
deb_of() {  # deb_of <build number>: the felto_*_<arch>.deb of that build
    local debs=("$out/$1"/felto_*_"$arch".deb)
    [[ -f ${debs[0]} ]] || { echo "SKIP: no felto package in $out/$1 (build_debs.sh did not make one)"; exit 77; }
    echo "${debs[0]}"
}
