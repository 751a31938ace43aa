#!/usr/bin/env bash
# Installs the outside clients that the interoperability suite (tests/interop/)
# runs against the served binary, each at a pinned version, under .tools/:
#   .tools/venv        Python with grpcio
#   .tools/bin         grpcurl, grpc-health-probe, h2spec
# A tool already there at its version is left alone, so a rerun needs no
# network; a version changed here is installed over the old one.
#
#   scripts/interop_tools.sh [TOOLS_DIR]    # default .tools
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

grpcio_version=1.85.1
grpcurl_version=v1.9.3
health_probe_version=v0.4.61
# h2spec has no go.mod of its own: it is pinned, with its dependencies, as a
# tool of the suite's Go module, whose go.sum checks every download.
go_module=tests/interop/go_client

tools="$(mkdir -p "${1:-.tools}" && cd "${1:-.tools}" && pwd)"
mkdir -p "$tools/bin"

# The suite's Go module wants a newer Go than Debian 12's (1.19). When the go
# on PATH is older, the toolchain its go.mod names is fetched once from the
# Go module proxy, where the go command itself finds toolchains (the module
# golang.org/toolchain), into $tools/go; $tools/bin/go then runs it, and the
# callers put $tools/bin first on their PATH.
go_wanted="$(awk '$1 == "go" { print $2; exit }' "$go_module/go.mod")"
go_at_least() {
  local have
  have="$(go env GOVERSION 2>/dev/null || true)"
  have="${have#go}"
  [ -n "$have" ] && [ "$(printf '%s\n%s\n' "$1" "$have" | sort -V | head -n 1)" = "$1" ]
}
if [ -x "$tools/bin/go" ] || ! go_at_least "$go_wanted"; then
  if [ ! -x "$tools/go/bin/go" ] || [ "$("$tools/go/bin/go" env GOVERSION)" != "go$go_wanted" ]; then
    echo "installing go $go_wanted from the module proxy"
    module="golang.org/toolchain@v0.0.1-go$go_wanted.linux-$(dpkg --print-architecture)"
    cache="$(mktemp -d)"
    dir="$(GOPATH="$cache" GOFLAGS=-modcacherw go mod download -json "$module" |
      sed -n 's/^[[:space:]]*"Dir": "\(.*\)",$/\1/p')"
    rm -rf "$tools/go"
    cp -r "$dir" "$tools/go"
    chmod -R u+w "$cache" && rm -rf "$cache"
    # Unpacked as a module, the toolchain's programs lose their execute bits.
    chmod +x "$tools/go/bin/"* "$tools/go/pkg/tool/"*/*
  fi
  ln -sf "$tools/go/bin/go" "$tools/bin/go"
fi
export PATH="$tools/bin:$PATH" GOTOOLCHAIN=local

# The version a Go binary was built from, as recorded in it ("" when absent).
built_version() {
  [ -x "$1" ] || return 0
  go version -m "$1" 2>/dev/null | awk '$1 == "mod" { print $3; exit }'
}

install_go() {
  local name="$1" package="$2" version="$3"
  if [ "$(built_version "$tools/bin/$name")" != "$version" ]; then
    echo "installing $name $version"
    GOBIN="$tools/bin" go install "$package@$version"
  fi
}

install_go grpcurl github.com/fullstorydev/grpcurl/cmd/grpcurl "$grpcurl_version"
install_go grpc-health-probe github.com/grpc-ecosystem/grpc-health-probe "$health_probe_version"

h2spec_version="$(go -C "$go_module" list -m -f '{{.Version}}' github.com/summerwind/h2spec)"
if [ "$(built_version "$tools/bin/h2spec")" != "$h2spec_version" ]; then
  echo "installing h2spec $h2spec_version"
  go -C "$go_module" build -o "$tools/bin/h2spec" github.com/summerwind/h2spec/cmd/h2spec
fi

if ! "$tools/venv/bin/python" -c "import grpc, sys; sys.exit(grpc.__version__ != '$grpcio_version')" \
  2>/dev/null; then
  echo "installing grpcio $grpcio_version"
  python3 -m venv "$tools/venv"
  "$tools/venv/bin/pip" install --quiet --disable-pip-version-check "grpcio==$grpcio_version"
fi
