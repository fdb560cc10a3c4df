# Quick start: `make demo` and `make test`. Both install missing Debian packages first.
BUILD_DIR ?= build/release
BUILD_TYPE ?= Release
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
ifneq ($(CI),)
  CMAKE_FLAGS += -DOSTREL_WERROR=ON
endif

PREFIX ?= /usr/local

.PHONY: setup build demo test stress network install package bench fuzz format clean

setup:
	@scripts/install-deps

build: setup
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)

demo: build
	$(BUILD_DIR)/tools/ostrel/ostrel demo

# Every suite but the churn test and the bad-network tests, which have targets of their own.
test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) -LE 'stress|network'

# The churn test alone (label "stress"): 10,000 requests through the plugin against a faulty server.
stress: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -L stress

# The bad-network tests alone (label "network", tests/network/): downloads through cuts, stalls
# and an emulated 3G link between two network namespaces. Root only (skipped otherwise); each
# case has a bed of its own, so they run at once, in about two and a half minutes.
network: build
	@scripts/install-deps network
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) -L network

# The binary, ostrel(1), the libraries, their headers, the CMake package and the pkg-config file.
install: build
	cmake --install $(BUILD_DIR) --prefix $(PREFIX)

# Two .debs (in $(BUILD_DIR)), each with its Debian dependencies declared: ostrel, the tool, and
# libostrel-dev, the libraries, headers, CMake package and pkg-config file.
package: build
	cmake --build $(BUILD_DIR) --target package

# Builds and runs every benchmark in bench/benchmarks (a Release build; several minutes) and
# prints one table of paired ratios against curl and the other references.
bench: build
	@scripts/install-deps bench
	bench/run-all $(BUILD_DIR)

# Every libFuzzer target over its seeds, then FUZZ_SECONDS (default 60) more each, as many at once
# as there are cores. A clang build of its own: the project's compiler is g++, libFuzzer comes
# with clang, which only this target installs.
FUZZ_DIR ?= build/fuzz
fuzz:
	@scripts/install-deps fuzz
	CC=clang-16 CXX=clang++-16 cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DOSTREL_FUZZ=ON
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target ostrel_fuzzers
	scripts/run-fuzzers $(FUZZ_DIR)

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build
