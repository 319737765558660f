# The two entry points of the README: `make demo` and `make test`.
.PHONY: deps deps-demo deps-bench demo test test-debug test-clang test-tsan test-fuzz test-e2e test-package fuzz release deb format clean \
	bench-prometheus

# Build information of the release build (demo, end-to-end test, package):
# the version in CMakeLists.txt, and as build date the time of the last
# commit (SOURCE_DATE_EPOCH when set), so a rebuild of one commit gives the
# same binary.
VERSION := $(shell sed -n 's/^project.* VERSION \([^ ]*\) .*/\1/p' CMakeLists.txt)
BUILD_DATE := $(shell if [ -n "$$SOURCE_DATE_EPOCH" ]; then date -u -d "@$$SOURCE_DATE_EPOCH" +%Y-%m-%dT%H:%M:%SZ; \
  else TZ=UTC git log -1 --format=%cd --date=format-local:%Y-%m-%dT%H:%M:%SZ 2>/dev/null || date -u +%Y-%m-%dT%H:%M:%SZ; fi)
BUILD_USER := $(shell id -un)
# The package's maintainer: the author of the last commit unless given, as
# in `make deb MAINTAINER="Storage Ops <storage-ops@example.org>"`.
MAINTAINER ?= $(shell git log -1 --format='%an <%ae>' 2>/dev/null)
RELEASE_VARS = -DDISKMON_VERSION=$(VERSION) -DDISKMON_BUILD_DATE=$(BUILD_DATE) -DDISKMON_BUILD_USER=$(BUILD_USER) \
  $(if $(MAINTAINER),-DDISKMON_PACKAGE_CONTACT="$(MAINTAINER)")

# The Debian packages each part of the work needs (scripts/install-deps):
# the demo's set, the tests' set, or everything with the benchmark tools.
deps:
	@scripts/install-deps test
deps-demo:
	@scripts/install-deps demo
deps-bench:
	@scripts/install-deps bench

demo: deps-demo
	cmake --preset release $(RELEASE_VARS) >/dev/null
	cmake --build --preset release --target dravik-disks-monitor
	scripts/demo.sh build/release/dravik-disks-monitor

test: deps test-debug test-clang test-tsan test-fuzz test-e2e test-package

test-debug:
	cmake --preset debug >/dev/null
	cmake --build --preset debug
	ctest --preset debug

# The libraries and the program built with Clang 16, whose -Wthread-safety
# checks every access to state annotated with its mutex (GUARDED_BY); its
# warnings are errors. No tests run: the build is the check.
test-clang:
	cmake --preset clang >/dev/null
	cmake --build --preset clang

test-tsan:
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --preset tsan

# Each fuzz target once over its corpus in fuzz/corpus/.
test-fuzz:
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz
	ctest --preset fuzz

# Fuzzes each target for FUZZ_SECONDS; new inputs go to build/fuzz/runs/,
# crashing ones to build/fuzz/runs/crash-*.
FUZZ_SECONDS ?= 300
FUZZ_TARGETS = prom_answer prom_config uuid alerts_csv health_rows
fuzz: deps
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz
	for t in $(FUZZ_TARGETS); do \
	  mkdir -p build/fuzz/runs/$$t && \
	  build/fuzz/fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	    -artifact_prefix=build/fuzz/runs/ $$(test -f fuzz/$$t.dict && echo -dict=fuzz/$$t.dict) \
	    build/fuzz/runs/$$t fuzz/corpus/$$t || exit 1; \
	done

test-e2e: deps
	cmake --preset release $(RELEASE_VARS) >/dev/null
	cmake --build --preset release --target dravik-disks-monitor
	test/e2e/run.sh build/release/dravik-disks-monitor

# The Debian package, from the release build of the program alone:
# build/release/dravik-disks-monitor_<version>_<arch>.deb.
deb: deps
	cmake --preset release $(RELEASE_VARS) >/dev/null
	cmake --build --preset release --target dravik-disks-monitor package-docs
	rm -f build/release/dravik-disks-monitor_*.deb
	cpack --preset release

# The package's contents, control data, unit and flag file (the alert rules
# are checked by ctest in test-debug).
test-package: deb
	test/package/check.py build/release/dravik-disks-monitor_$(VERSION)_$$(dpkg --print-architecture).deb

# The service beside a real Prometheus over a simulated cluster (about half
# an hour; see the README): BENCH_ARGS="--quick", "--disks 30000", "--queries recorded-slow", ...
BENCH_ARGS ?=
bench-prometheus: deps-bench
	cmake --preset release $(RELEASE_VARS) >/dev/null
	cmake --build --preset release --target dravik-disks-monitor bench_web
	bench/prometheus_bench.sh $(BENCH_ARGS) build/release/dravik-disks-monitor

release: deps
	cmake --preset release $(RELEASE_VARS) >/dev/null
	cmake --build --preset release

format:
	git ls-files '*.h' '*.cc' | xargs clang-format -i

clean:
	rm -rf build
