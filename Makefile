# The two commands of the README: `make run` and `make test`.
BUILD      := build
SANITIZE   := $(BUILD)/sanitize
JOBS       ?= $(shell nproc)
CMAKE_ARGS := -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMURMO_WERROR=ON

# What the pages' build reads; dist/ is built again when one of them changes.
PAGE_SOURCES := $(shell find web/src web/public -type f) web/index.html web/vite.config.js \
                web/package.json web/package-lock.json

# A build tree first configured by `make run` leaves the tests out; once
# configured with them, it keeps them.
PROGRAM_ONLY := $(if $(wildcard $(BUILD)/CMakeCache.txt),,-DMURMO_TESTS=OFF)

.PHONY: all run-deps deps pages program build sanitize-build run test unit bench lint package clean

all: build

# What building and running need; `deps` adds what testing needs.
run-deps:
	@scripts/install-deps.sh

deps:
	@scripts/install-deps.sh --test

pages: dist/index.html

dist/index.html: $(PAGE_SOURCES) | run-deps
	@scripts/build-pages.sh

# The program and its installer helper, nothing else.
program: run-deps pages
	@cmake -S . -B $(BUILD) $(CMAKE_ARGS) $(PROGRAM_ONLY) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target murmo murmo-update

build: deps pages
	@cmake -S . -B $(BUILD) $(CMAKE_ARGS) -DMURMO_TESTS=ON >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

sanitize-build: deps pages
	@cmake -S . -B $(SANITIZE) $(CMAKE_ARGS) -DMURMO_SANITIZE=ON \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
	@cmake --build $(SANITIZE) -j $(JOBS)

run: program
	./$(BUILD)/murmo

test: build sanitize-build
	cd $(SANITIZE) && ctest --output-on-failure -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

unit: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -L unit

bench: build
	@scripts/run-benchmarks.sh $(BUILD)

# The Debian package, built from the build tree: build/murmo_<version>_<arch>.deb.
package: deps pages
	@cmake -S . -B $(BUILD) $(CMAKE_ARGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target deb

lint: build
	@scripts/lint.sh $(BUILD)

clean:
	rm -rf $(BUILD)
