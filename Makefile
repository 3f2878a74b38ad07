# Thin wrapper over CMake. `make test` and `make run` do all set-up on a fresh machine.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
SAN_BUILD ?= build-asan

.PHONY: all deps configure build test test-sanitize run clean format

all: build

deps:
	./scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Protocol and kit tests once more under address and undefined-behaviour sanitizers.
test-sanitize: deps
	cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DNRX_SANITIZE=address,undefined $(CMAKE_FLAGS)
	cmake --build $(SAN_BUILD) -j $(JOBS)
	ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS) -L 'protocol|kit'

run: build
	./scripts/run.sh $(BUILD)

format:
	find protocol kit varn tools examples bench fuzz tests -name '*.cpp' -o -name '*.h' \
	  | xargs -r clang-format -i

clean:
	rm -rf $(BUILD) $(SAN_BUILD)
