# The two set-up commands of the README: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
# What `make run` passes to the program: nothing starts the daemon.
ARGS ?=
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true
# The test program's precompiled headers stay cacheable.
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime

.PHONY: deps configure build program run test test-release release-tests test-tsan test-asan bench clean

deps:
	./scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The program alone: the tests, benchmarks and fuzz target are `make test`'s to build.
program: configure
	cmake --build $(BUILD) -j $(JOBS) --target tarvenix

run: program
	./$(BUILD)/tarvenix $(ARGS)

# Every test in Release, under ThreadSanitizer and under AddressSanitizer with
# UndefinedBehaviorSanitizer; any sanitizer report fails its test. Once the Release build is
# done its tests run while the two sanitizer trees build, each with half the jobs and at a
# lower priority than any test, so the tests' waits are what the builds fill.
# Each target's output is held until it ends; the sanitizer builds' progress goes straight to
# the terminal through descriptor 3.
test: build
	$(MAKE) --no-print-directory --output-sync=target -j 3 release-tests test-tsan test-asan PROGRESS_FD=3 3>&2

test-release: build
	$(MAKE) --no-print-directory release-tests

release-tests:
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

SAN_JOBS := $(shell j=$$(( $(JOBS) / 2 )); echo $$(( j > 0 ? j : 1 )))
SAN_OPTIONS := -DTARVENIX_BENCH=OFF -DTARVENIX_FUZZ=OFF
export TSAN_OPTIONS := halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp
export ASAN_OPTIONS := halt_on_error=1 detect_leaks=1 detect_stack_use_after_return=0
export UBSAN_OPTIONS := halt_on_error=1 print_stacktrace=1

# A line at each tenth of a sanitizer build, to PROGRESS_FD.
PROGRESS_FD ?= 2
SHELL := /bin/bash
.SHELLFLAGS := -o pipefail -c

test-tsan test-asan: test-%: deps
	cmake -S . -B $(BUILD)-$* -G Ninja -DCMAKE_BUILD_TYPE=Release $(SAN_OPTIONS) \
	  -DTARVENIX_SANITIZE=$(if $(filter tsan,$*),thread,address)
	nice -n 10 cmake --build $(BUILD)-$* -j $(SAN_JOBS) | scripts/build-progress $(BUILD)-$* $(PROGRESS_FD)
	cd $(BUILD)-$* && ctest --output-on-failure -j $(JOBS) --timeout 600

bench: build
	./$(BUILD)/tarvenix_bench $(BENCH_ARGS)

clean:
	rm -rf $(BUILD) $(BUILD)-tsan $(BUILD)-asan
