# The two entry points of the README: `make run` and `make test`.
JOBS ?= $(shell nproc 2>/dev/null || sysctl -n hw.ncpu)
SYSTEM := $(shell uname -s)
# Apple's AddressSanitizer has no leak checker: asking for one stops every test.
LEAK_CHECK := $(if $(filter Darwin,$(SYSTEM)),detect_leaks=0,detect_leaks=1)
BUILD ?= build

.PHONY: deps run test bench bench-plist configure-release build-release build-debug build-asan build-fuzz build-tsan tsan fuzz soak clean

deps:
	bash scripts/install-deps.sh

configure-release: deps
	cmake -S . -B $(BUILD)/release -G Ninja -DCMAKE_BUILD_TYPE=Release

# The whole release tree (tests, benchmark and all); the commands below build
# only the targets they run.
build-release: configure-release
	cmake --build $(BUILD)/release -j $(JOBS)

# The soak is not run by `make test`, but it is built here so that it cannot
# quietly stop compiling.
build-debug: deps
	cmake -S . -B $(BUILD)/debug -G Ninja -DCMAKE_BUILD_TYPE=Debug
	cmake --build $(BUILD)/debug -j $(JOBS)
	cmake --build $(BUILD)/debug -j $(JOBS) --target zorvik_soak

build-asan: deps
	cmake -S . -B $(BUILD)/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZORVIK_SANITIZE=ON
	cmake --build $(BUILD)/asan -j $(JOBS)

# The fuzz targets (fuzz/): a clang build of their own, every library
# instrumented for libFuzzer with ASan and UBSan; the gcc builds above are
# unaffected.
build-fuzz: deps
	cmake -S . -B $(BUILD)/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORVIK_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++
	cmake --build $(BUILD)/fuzz -j $(JOBS) --target zorvik_fuzzers

# The threaded code under ThreadSanitizer: core and server and their tests
# only, built with clang (the compiler family of the Mac build), so that
# every one of their tests also runs under a second compiler.
build-tsan: deps
	cmake -S . -B $(BUILD)/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZORVIK_TSAN=ON -DCMAKE_CXX_COMPILER=clang++
	cmake --build $(BUILD)/tsan -j $(JOBS)

# The suppressions are third-party false positives only; the file says why.
TSAN_RUN = cd $(BUILD)/tsan && \
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/scripts/tsan-suppressions.txt \
	ctest --output-on-failure -j $(JOBS) --timeout 900 -LE no_sanitizer

tsan: build-tsan
	$(TSAN_RUN)

# Seconds each fuzz target runs: briefly within `make test` (less on a
# machine with few cores), longer with `make fuzz`, e.g.
#   make fuzz FUZZ_SECONDS=3600 JOBS=7
FUZZ_TEST_SECONDS ?= $(if $(filter 1 2,$(shell nproc)),8,20)
FUZZ_SECONDS ?= 600

fuzz: build-fuzz
	cd $(BUILD)/fuzz && ZORVIK_FUZZ_SECONDS=$(FUZZ_SECONDS) ctest --output-on-failure -j $(JOBS) -L fuzz

# The soak run, not part of `make test`: a real server in a child process
# driven over loopback for SOAK_SECONDS by 50 drawing WebSocket clients,
# HTTP/1.1 and HTTP/2 callers and a test usbmuxd attaching and detaching
# devices whose companion app draws through USB tunnels; see soak/main.cpp
# for what it checks.
SOAK_SECONDS ?= 600
soak: configure-release
	cmake --build $(BUILD)/release -j $(JOBS) --target zorvik_soak
	$(BUILD)/release/soak/zorvik_soak --duration $(SOAK_SECONDS)

# Builds the program and the window module beside it, nothing else, and runs
# it headless on the default port. Only macOS has the event services that
# real input is posted into; elsewhere the program runs with --mock.
RUN_FLAGS ?= --headless $(if $(filter Darwin,$(SYSTEM)),,--mock)

run: configure-release
	cmake --build $(BUILD)/release -j $(JOBS) --target zorvik zorvik_control_center
	$(BUILD)/release/cli/zorvik $(RUN_FLAGS)

# Pen-path figures of the release build against the loopback floor (under a
# minute), then the property-list scenario (see bench-plist);
# `zorvik_bench --help` tells how to measure a running instance.
bench: configure-release
	cmake --build $(BUILD)/release -j $(JOBS) --target zorvik_bench
	$(BUILD)/release/bench/zorvik_bench
	$(BUILD)/release/bench/zorvik_bench --property-lists

# The property-list reader alone: CPU time, outcome and peak memory per list,
# hostile and ordinary (a few seconds).
bench-plist: configure-release
	cmake --build $(BUILD)/release -j $(JOBS) --target zorvik_bench
	$(BUILD)/release/bench/zorvik_bench --property-lists

# Builds and runs every test: once plain, once under ASan and UBSan; the
# core and server tests once more under TSan (clang); then the fuzz targets.
test: build-debug build-asan build-tsan build-fuzz
	cd $(BUILD)/debug && ctest --output-on-failure -j $(JOBS) --timeout 600
	cd $(BUILD)/asan && ASAN_OPTIONS=$(LEAK_CHECK):abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS) --timeout 900 -LE no_sanitizer
	$(TSAN_RUN)
	cd $(BUILD)/fuzz && ZORVIK_FUZZ_SECONDS=$(FUZZ_TEST_SECONDS) ctest --output-on-failure -j $(JOBS) -L fuzz

clean:
	rm -rf $(BUILD)
