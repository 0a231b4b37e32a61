# The two commands of the README: `make run` and `make test`.
BUILD      := build
SANITIZE   := $(BUILD)/sanitize
JOBS       ?= $(shell nproc)
CMAKE_ARGS := -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMURMO_WERROR=ON

# What the pages' build reads; dist/ is built again when one of them changes.
PAGE_SOURCES := $(shell find web/src web/public -type f) web/index.html web/vite.config.js \
                web/package.json web/package-lock.json maker-backend.json

.PHONY: all deps pages build sanitize-build run test unit bench lint package clean

all: build

deps:
	@scripts/install-deps.sh

pages: dist/index.html

dist/index.html: $(PAGE_SOURCES) | deps
	@scripts/build-pages.sh

build: deps pages
	@cmake -S . -B $(BUILD) $(CMAKE_ARGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

sanitize-build: deps pages
	@cmake -S . -B $(SANITIZE) $(CMAKE_ARGS) -DMURMO_SANITIZE=ON \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
	@cmake --build $(SANITIZE) -j $(JOBS)

run: build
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
