# The two set-up commands are `make run` and `make test`; both install what is missing first.
BUILD_DIR ?= build
ASAN_DIR ?= build-asan
TSAN_DIR ?= build-tsan
FUZZ_DIR ?= build-fuzz
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)
# Tests at once under CTest: most of them wait on sockets, child processes and time-outs rather
# than compute, so twice as many as there are cores keep the cores busy (on two cores the runs take
# two thirds of the time they take one per core); a test's own bounds are generous enough for it.
TEST_JOBS ?= $(shell echo $$(( 2 * $(JOBS) )))
# g++ waits until 1 GiB of heap before it collects garbage where each job has 4 GiB of memory or
# more (a large unit then needs about 0.7 GiB more, and compiles in a tenth less time).
COMPILER_HEAP_MB ?= $(shell awk -v jobs=$(JOBS) '/^MemTotal:/ { print ($$2 >= jobs * 4194304) ? 1024 : 0 }' /proc/meminfo)
# Seconds each fuzz target runs for in `make fuzz`.
FUZZ_SECONDS ?= 60

# Sanitizer builds: lightly optimised with line tables for readable reports (-Og -g1 compiles in
# a third of the time of -O2 -g and keeps the whole-frame stacks the reports print), benchmarks
# left out; their real-client tests use the clients installed for the release tree.
SANITIZER_CMAKE = -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-Og -g1 -DNDEBUG" \
	-DQUORVANT_BUILD_BENCH=OFF -DQUORVANT_NPM_ROOT=$(abspath $(BUILD_DIR)) -DQUORVANT_COMPILER_HEAP_MB=$(COMPILER_HEAP_MB) \
	$(CMAKE_FLAGS)
# Any finding ends the test process with a failure: memory errors always do, undefined behaviour
# is built not to recover and halts here too, leaks are checked at every test process's exit.
ASAN_ENV = ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
TSAN_ENV = TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
# The tests `make tsan` runs (labelled in tests/CMakeLists.txt) and the programs they need.
TSAN_TARGETS = unit_tests net_tests pipeline_tests road_tests history_tests

.PHONY: deps build run test asan tsan fuzz bench demo soak clean

deps:
	@./scripts/install-deps.sh

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVANT_COMPILER_HEAP_MB=$(COMPILER_HEAP_MB) $(CMAKE_FLAGS)

# The program, the fake model server and the tests; benchmarks are built by `make bench` only.
build: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Only the program: a fresh `make run` does not wait for the tests to compile.
run: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS) --target quorvant
	./$(BUILD_DIR)/quorvant -c config/default.yaml

# Every test on the release build, then every test again built with AddressSanitizer,
# LeakSanitizer and UndefinedBehaviorSanitizer.
test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(TEST_JOBS)
	@$(MAKE) --no-print-directory asan

asan: deps
	cmake -S . -B $(ASAN_DIR) $(SANITIZER_CMAKE) -DQUORVANT_SANITIZE=address,undefined
	cmake --build $(ASAN_DIR) -j $(JOBS)
	$(ASAN_ENV) ctest --test-dir $(ASAN_DIR) --output-on-failure -j $(TEST_JOBS)

# The tests that run servers, clients and streams on threads, under ThreadSanitizer.
tsan: deps
	cmake -S . -B $(TSAN_DIR) $(SANITIZER_CMAKE) -DQUORVANT_SANITIZE=thread
	cmake --build $(TSAN_DIR) -j $(JOBS) --target $(TSAN_TARGETS)
	$(TSAN_ENV) ctest --test-dir $(TSAN_DIR) --output-on-failure -j $(JOBS) -L concurrency

# Builds the libFuzzer targets with clang and runs each for FUZZ_SECONDS (fuzz/run.sh).
fuzz:
	@./scripts/install-deps.sh fuzz
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
		-DQUORVANT_FUZZ=ON -DQUORVANT_BUILD_TESTS=OFF -DQUORVANT_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzzers
	FUZZ_SECONDS=$(FUZZ_SECONDS) ./fuzz/run.sh $(FUZZ_DIR)

demo: build
	./scripts/demo.sh $(BUILD_DIR)

bench: build
	@./scripts/install-deps.sh bench
	cmake --build $(BUILD_DIR) -j $(JOBS) --target benchmarks
	./bench/run.sh $(BUILD_DIR)

# A long run (a million requests by default, SOAK_REQUESTS to change) with injected faults,
# checked against /stats; several minutes.
soak: build
	./bench/soak/run.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(TSAN_DIR) $(FUZZ_DIR)
