#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the local stores need.
# Idempotent: apt-get runs only when a package is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git clang-format clang libclang-rt-14-dev
  protobuf-compiler libprotobuf-dev libgrpc++-dev protobuf-compiler-grpc
  libmariadb-dev libmongoc-dev libbson-dev libhiredis-dev libssl-dev libjemalloc-dev
  libyaml-cpp-dev libtomlplusplus-dev nlohmann-json3-dev libcpp-httplib-dev
  libspdlog-dev libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev libboost-context-dev
  libnghttp2-dev zlib1g-dev libabsl-dev
  mariadb-server mariadb-client redis-server redis-tools etcd-server etcd-client
  ca-certificates gnuplot-nox
  # The Debian package (scripts/package.sh): CPack's dependency list comes from
  # dpkg-shlibdeps and file; its test serves the shipped configuration in a
  # network namespace of its own, whose loopback ip brings up, and verifies
  # the unit with systemd-analyze (systemd is installed, not booted).
  dpkg-dev file iproute2 systemd
  # The container image (scripts/image.sh) and its test, with the manifest checker in Go.
  podman buildah runc mmdebstrap golang-go
  # The interoperability suite's clients (scripts/interop_tools.sh): grpcio in
  # a virtual environment; the Go tools build with the go above.
  python3-venv
  # The abuse run (tests/abuse): h2load opens thousands of connections and streams.
  nghttp2-client
  # The operators' kit (scripts/prometheus_test.sh): promtool (in Debian's
  # prometheus package, which also enables a Prometheus server under systemd)
  # and the blackbox exporter for the gRPC health probe; the rules are read
  # with PyYAML and /metrics with curl.
  prometheus prometheus-blackbox-exporter python3-yaml curl
  # The bench's document store: FerretDB on a PostgreSQL cluster that
  # scripts/stores.sh creates and runs itself.
  postgresql
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  # Debian's postgresql creates and starts a system cluster on port 5432 when
  # it installs; the stores run their own, so no service may start meanwhile.
  # A policy-rc.d that was already there is left as it is.
  policy=/usr/sbin/policy-rc.d
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo_cmd tee "$policy" >/dev/null
    $sudo_cmd chmod 755 "$policy"
    trap '$sudo_cmd rm -f "$policy"' EXIT
  fi
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
