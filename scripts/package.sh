#!/usr/bin/env bash
# Builds the Debian package of the service: a Release build of corvex and
# corvex_call only, stripped, packed by CPack with the configuration and the
# systemd unit (packaging/). `make package` and scripts/package_test.sh both
# run this, so what is tested is what ships.
#
#   scripts/package.sh    # writes $CORVEX_PACKAGE_BUILD/corvex_<version>_<arch>.deb
#
# The build folder is $CORVEX_PACKAGE_BUILD, else build-package.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/install-deps.sh

build="${CORVEX_PACKAGE_BUILD:-build-package}"
# CPack's install step would build the whole tree first; the package holds
# two binaries, so nothing else is built.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVEX_BUILD_TESTS=OFF \
  -DCORVEX_BUILD_BENCH=OFF -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
ninja -C "$build" -j"${JOBS:-2}" corvex corvex_call

rm -f "$build"/corvex_*.deb
(cd "$build" && cpack --config CPackConfig.cmake >/dev/null)
debs=("$build"/corvex_*.deb)
[ -f "${debs[0]}" ] || { echo "cpack wrote no corvex_*.deb into $build" >&2; exit 1; }
echo "package: ${debs[0]}"
