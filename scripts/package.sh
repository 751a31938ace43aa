#!/usr/bin/env bash
# Builds the Debian package of the service: an optimized build (-O2, as
# Debian builds its packages) of corvex and corvex_call only, stripped, packed by CPack with the configuration and the
# systemd unit (packaging/). `make package` and scripts/package_test.sh both
# run this, so what is tested is what ships.
#
#   scripts/package.sh    # writes $CORVEX_PACKAGE_BUILD/corvex_<version>_<arch>.deb
#
# The build folder is $CORVEX_PACKAGE_BUILD, else build-package. With
# CORVEX_PACKAGE_REUSE_TREE=1 that folder is a tree the caller configured
# already (make test's optimized tree: RelWithDebInfo, install without
# building all) and is used as it is, so the product is not compiled twice.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/install-deps.sh

build="${CORVEX_PACKAGE_BUILD:-build-package}"
# CPack's install step would build the whole tree first; the package holds
# two binaries, so nothing else is built.
if [ "${CORVEX_PACKAGE_REUSE_TREE:-0}" = 1 ] && [ -f "$build/CMakeCache.txt" ]; then
  grep -q '^CMAKE_SKIP_INSTALL_ALL_DEPENDENCY:[A-Z]*=ON' "$build/CMakeCache.txt" || {
    echo "$build was not configured with CMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON" >&2
    exit 1
  }
else
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVEX_BUILD_TESTS=OFF \
    -DCORVEX_BUILD_BENCH=OFF -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
fi
ninja -C "$build" -j"${JOBS:-2}" corvex corvex_call

rm -f "$build"/corvex_*.deb
(cd "$build" && cpack --config CPackConfig.cmake >/dev/null)
debs=("$build"/corvex_*.deb)
[ -f "${debs[0]}" ] || { echo "cpack wrote no corvex_*.deb into $build" >&2; exit 1; }
echo "package: ${debs[0]}"
