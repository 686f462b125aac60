# Two commands: `make run` boots the simulated board, `make test` runs every test.
# Both install what the build lacks, configure and build on their own.
BUILD ?= build
BENCH_BUILD ?= build-bench
JOBS ?= $(shell nproc)
CMAKE_ARGS = -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchain-i386.cmake

.PHONY: all setup build test run bench clean

all: build

setup:
	@bash scripts/setup.sh

$(BUILD)/CMakeCache.txt: | setup
	cmake -S . -B $(BUILD) $(CMAKE_ARGS) -DCMAKE_BUILD_TYPE=Debug -DKV_SANITIZE=ON

build: setup $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

run: build
	$(BUILD)/bin/kvboard $(ARGS)

# Benchmarks run on an optimised build without sanitizers.
bench: setup
	cmake -S . -B $(BENCH_BUILD) $(CMAKE_ARGS) -DCMAKE_BUILD_TYPE=Release -DKV_SANITIZE=OFF
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	@for b in $(BENCH_BUILD)/bin/bench/*; do [ -x "$$b" ] && echo "== $$b" && "$$b" $(BENCH_ARGS); done

clean:
	rm -rf $(BUILD) $(BENCH_BUILD)
