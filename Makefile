# make run   installs, builds, starts local stores with demo data and serves etc/corvex.yaml
# make test  installs, builds with sanitizers and once optimized, starts test stores and runs every test
# make bench builds and runs the benchmarks against local stores
# make soak  runs the mixed workload for 10 minutes and records the service's memory
# make fleet starts local stores with demo data and three instances under one etcd key
# make package builds the Debian package (Release, with the systemd unit) into build-package/
# make image   builds the container image corvex:<version> from Debian packages and that package
.PHONY: run test build bench soak fleet package image format stores-stop clean

JOBS ?= 2

run:
	bash scripts/run.sh

test:
	bash scripts/test.sh

build:
	bash scripts/install-deps.sh
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVEX_BUILD_TESTS=OFF
	ninja -C build -j$(JOBS) corvex

bench:
	bash scripts/bench.sh

soak:
	bash scripts/bench.sh --soak 10

fleet:
	bash scripts/fleet.sh

package:
	bash scripts/package.sh

image:
	bash scripts/image.sh

format:
	git ls-files '*.cc' '*.h' | xargs clang-format -i

stores-stop:
	bash scripts/stores.sh stop .stores/demo
	bash scripts/stores.sh stop .stores/test

clean:
	rm -rf build build-test build-opt build-package build-image
