# The two entry points of the README: `make demo` and `make test`.
.PHONY: deps demo test test-debug test-tsan test-e2e release format clean

deps:
	@scripts/install-deps

demo: deps
	cmake --preset release >/dev/null
	cmake --build --preset release --target dravik-disks-monitor
	scripts/demo.sh build/release/dravik-disks-monitor

test: deps test-debug test-tsan test-e2e

test-debug:
	cmake --preset debug >/dev/null
	cmake --build --preset debug
	ctest --preset debug

test-tsan:
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --preset tsan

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
