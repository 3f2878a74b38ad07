# Thin wrapper over CMake. `make test` and `make run` do all set-up on a fresh machine.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
SAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan

.PHONY: all deps configure build test test-sanitize test-tsan run clean format bench microbench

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

# The UDP and WebSocket transfer tests (round trips, lossy link, resume, stops, refusals)
# under the thread sanitizer.
test-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNRX_SANITIZE=thread $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target v2_transfer_test ws_transfer_test ws_fault_test
	ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS) \
	  -R '^(SizesAndCiphers/V2RoundTrip|V2Transfer|WsTransfer|WsFault|WsProgress)\.'

run: build
	./scripts/run.sh $(BUILD)

# The benchmark table on an emulated wide-area link (needs root; BENCH_QUICK=1 for
# smaller files). See bench/RESULTS.md.
bench: deps
	./scripts/install-bench-deps.sh
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target nrx-linkemu nrx-zeltperf nrx-kitperf
	./bench/run.sh $(BUILD)

# Micro-benchmarks of the protocol's per-packet paths.
microbench: deps
	./scripts/install-bench-deps.sh
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target zelt_microbench
	$(BUILD)/bench/zelt_microbench

format:
	find protocol kit varn tools examples bench fuzz tests -name '*.cpp' -o -name '*.h' \
	  | xargs -r clang-format -i

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(TSAN_BUILD)
