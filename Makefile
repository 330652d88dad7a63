# The two set-up commands of the README: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
# What `make run` passes to the program: nothing starts the daemon.
ARGS ?=
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true

.PHONY: deps configure build program run test test-release test-tsan test-asan bench clean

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

# Every test in Release, then again under ThreadSanitizer and under AddressSanitizer with
# UndefinedBehaviorSanitizer; any sanitizer report fails its test.
test: test-release test-tsan test-asan

test-release: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

SAN_OPTIONS := -DTARVENIX_BENCH=OFF -DTARVENIX_FUZZ=OFF
export TSAN_OPTIONS := halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp
export ASAN_OPTIONS := halt_on_error=1 detect_leaks=1 detect_stack_use_after_return=0
export UBSAN_OPTIONS := halt_on_error=1 print_stacktrace=1

test-tsan test-asan: test-%: deps
	cmake -S . -B $(BUILD)-$* -G Ninja -DCMAKE_BUILD_TYPE=Release $(SAN_OPTIONS) \
	  -DTARVENIX_SANITIZE=$(if $(filter tsan,$*),thread,address)
	cmake --build $(BUILD)-$* -j $(JOBS)
	cd $(BUILD)-$* && ctest --output-on-failure -j $(JOBS) --timeout 600

bench: build
	./$(BUILD)/tarvenix_bench $(BENCH_ARGS)

clean:
	rm -rf $(BUILD) $(BUILD)-tsan $(BUILD)-asan
