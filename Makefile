# The two set-up commands are `make run` and `make test`; both install what is missing first.
BUILD_DIR ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: deps build run test bench demo soak clean

deps:
	@./scripts/install-deps.sh

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)

build: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	./$(BUILD_DIR)/quorvant -c config/default.yaml

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

demo: build
	./scripts/demo.sh $(BUILD_DIR)

bench: build
	@./scripts/install-deps.sh bench
	./bench/run.sh $(BUILD_DIR)

# A long run (a million requests by default, SOAK_REQUESTS to change) with injected faults,
# checked against /stats; several minutes.
soak: build
	./bench/soak/run.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
