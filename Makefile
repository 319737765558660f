# The two entry points of the README: `make demo` and `make test`.
.PHONY: deps demo test test-debug test-tsan test-fuzz test-e2e fuzz release format clean

deps:
	@scripts/install-deps

demo: deps
	cmake --preset release >/dev/null
	cmake --build --preset release --target dravik-disks-monitor
	scripts/demo.sh build/release/dravik-disks-monitor

test: deps test-debug test-tsan test-fuzz test-e2e

test-debug:
	cmake --preset debug >/dev/null
	cmake --build --preset debug
	ctest --preset debug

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
FUZZ_TARGETS = prom_answer prom_config uuid alerts_csv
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
	cmake --preset release >/dev/null
	cmake --build --preset release --target dravik-disks-monitor
	test/e2e/run.sh build/release/dravik-disks-monitor

release: deps
	cmake --preset release >/dev/null
	cmake --build --preset release

format:
	git ls-files '*.h' '*.cc' | xargs clang-format -i

clean:
	rm -rf build
