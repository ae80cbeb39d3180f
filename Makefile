# Thin wrapper over CMake. `make run` builds and starts the shell, `make test` builds
# and runs every test. Missing build tools are installed with apt-get when run as root.
BUILD ?= build
JOBS  ?= $(shell nproc)
DB    ?=

PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: all build run test test-sanitize fuzz bench clean deps install difftest

all: build

deps:
	@sh tools/install-deps.sh

# The default build is Release with link-time optimisation of the library, the shell
# and the benchmarks (OMBREX_LTO); CMAKE_ARGS=-DCMAKE_BUILD_TYPE=RelWithDebInfo gives a
# build to debug, CMAKE_ARGS=-DOMBREX_LTO=OFF one without it.
$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_ARGS)

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# Only the library and the shell: the first prompt does not wait for the test suite.
run: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target shell
	./$(BUILD)/shell $(DB)

# Installs under PREFIX (staged under DESTDIR when given): the library chain, the header,
# ombrex.pc, the CMake package, the ombrex program and the manual pages.
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The differential test against PostgreSQL 15 and the engine-only checks (tests/diff):
# SEEDS cases (seeds 0 to SEEDS-1); the default is the short run that make test runs.
SEEDS ?= 200
difftest: build
	sh tests/diff/run.sh $(BUILD)/libOMBREX28.so $(SEEDS) --jobs 2 --known tests/diff/known.txt

test-sanitize: deps
	cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DOMBREX_SANITIZE=ON $(CMAKE_ARGS)
	cmake --build build-sanitize -j $(JOBS)
	cd build-sanitize && ctest --output-on-failure -j $(JOBS)

# The fuzz targets (clang), each run briefly over its committed corpus.
FUZZ_SECONDS ?= 20
fuzz:
	@sh tools/install-deps.sh fuzz
	cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang-14 \
	  -DCMAKE_CXX_COMPILER=clang++-14 -DOMBREX_FUZZ=ON -DOMBREX_TESTS=OFF $(CMAKE_ARGS)
	cmake --build build-fuzz -j $(JOBS) --target fuzz_tokenize fuzz_parse fuzz_exec fuzz_file fuzz_file_oom
	sh tests/fuzz/run.sh build-fuzz $(FUZZ_SECONDS)

bench: deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DOMBREX_BENCH=ON -DOMBREX_TESTS=OFF
	cmake --build build-bench -j $(JOBS)
	sh bench/run.sh build-bench

clean:
	rm -rf $(BUILD) build-sanitize build-bench build-fuzz
