# The two entry points of the README: `make run` and `make test`.
JOBS ?= $(shell nproc 2>/dev/null || sysctl -n hw.ncpu)
# Apple's AddressSanitizer has no leak checker: asking for one stops every test.
LEAK_CHECK := $(if $(filter Darwin,$(shell uname -s)),detect_leaks=0,detect_leaks=1)
BUILD ?= build

.PHONY: deps run test bench build-release build-debug build-asan clean

deps:
	bash scripts/install-deps.sh

build-release: deps
	cmake -S . -B $(BUILD)/release -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD)/release -j $(JOBS)

build-debug: deps
	cmake -S . -B $(BUILD)/debug -G Ninja -DCMAKE_BUILD_TYPE=Debug
	cmake --build $(BUILD)/debug -j $(JOBS)

build-asan: deps
	cmake -S . -B $(BUILD)/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZORVIK_SANITIZE=ON
	cmake --build $(BUILD)/asan -j $(JOBS)

# Builds the server and runs it headless on the default port.
run: build-release
	$(BUILD)/release/cli/zorvik --headless --mock

# Pen-path figures of the release build against the loopback floor (under a
# minute); `zorvik_bench --help` tells how to measure a running instance.
bench: build-release
	$(BUILD)/release/bench/zorvik_bench

# Builds and runs every test: once plain, once under ASan and UBSan.
test: build-debug build-asan
	cd $(BUILD)/debug && ctest --output-on-failure -j $(JOBS) --timeout 600
	cd $(BUILD)/asan && ASAN_OPTIONS=$(LEAK_CHECK):abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS) --timeout 900 -LE no_sanitizer

clean:
	rm -rf $(BUILD)
