# The two entry points of the README: `make demo` and `make test`.
.PHONY: deps demo test test-debug test-tsan release format clean

deps:
	@scripts/install-deps

demo:
	@echo "The live demo is not available yet: it arrives with the HTTP API." >&2; exit 1

test: deps test-debug test-tsan

test-debug:
	cmake --preset debug >/dev/null
	cmake --build --preset debug
	ctest --preset debug

test-tsan:
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --preset tsan

release: deps
	cmake --preset release >/dev/null
	cmake --build --preset release

format:
	git ls-files '*.h' '*.cc' | xargs clang-format -i

clean:
	rm -rf build
