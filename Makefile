# Thin wrapper over CMake. `make test` and `make run` do all set-up on a fresh machine.
BUILD ?= build
# New build folders use Ninja: its check of a built tree takes a second where make's takes a
# minute (`make package` and the package test check it), and it keeps every core busy to the
# end of a build. A folder made before keeps its generator.
export CMAKE_GENERATOR ?= Ninja
JOBS ?= $(shell nproc)
# Tests at once: twice the cores, since most tests spend their time waiting on a server, a
# child process or a display; the exit tests ask CTest for three slots, about a core and a
# half each.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
CMAKE_FLAGS ?=
SAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_SECONDS ?= 60
PREFIX ?= /usr/local
# The LLVM release of the clang builds and the format check (scripts/install-deps.sh installs
# it); its symbolizer names the sanitizers' stack frames.
export LLVM_VERSION ?= 14
CLANG = clang-$(LLVM_VERSION)
CLANGXX = clang++-$(LLVM_VERSION)
CLANG_FORMAT = clang-format-$(LLVM_VERSION)
export ASAN_SYMBOLIZER_PATH ?= /usr/bin/llvm-symbolizer-$(LLVM_VERSION)

.PHONY: all deps configure build test san-configure test-sanitize test-tsan fuzz-build fuzz \
	fuzz-ci fuzz-seeds run clean format format-check bench microbench install package

all: build

deps:
	./scripts/install-deps.sh

# The gcc builds keep line tables only (-g1): backtraces and the sanitizers' reports name
# functions and lines, and the many test programs compile and link a quarter faster than with
# full debug information.
REL_FLAGS = -O2 -g1 -DNDEBUG
REL_CONFIGURE = -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS_RELWITHDEBINFO="$(REL_FLAGS)" \
	-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$(REL_FLAGS)"
configure: deps
	cmake -S . -B $(BUILD) $(REL_CONFIGURE) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(TEST_JOBS)

# One clang build under the address and undefined-behaviour sanitizers, also instrumented for
# libFuzzer, serves both the sanitized tests and the fuzz targets: each step builds only what it
# runs there. -O1 keeps the fuzz targets fast; line tables are all the reports need.
SAN_FLAGS = -O1 -gline-tables-only
san-configure: deps
	@# A folder set up with another compiler starts from a new cache: CMake would drop the
	@# options below while it changed compilers itself.
	grep -qs '^CMAKE_CXX_COMPILER:.*/$(CLANGXX)$$' $(SAN_BUILD)/CMakeCache.txt \
	  || rm -f $(SAN_BUILD)/CMakeCache.txt
	cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=$(CLANG) \
	  -DCMAKE_CXX_COMPILER=$(CLANGXX) -DCMAKE_C_FLAGS_DEBUG="$(SAN_FLAGS)" \
	  -DCMAKE_CXX_FLAGS_DEBUG="$(SAN_FLAGS)" -DNRX_SANITIZE=address,undefined -DNRX_FUZZ=ON \
	  $(CMAKE_FLAGS)

# The protocol's, the kit's and the desktop program's tests once more under the address and
# undefined-behaviour sanitizers, where they run the parts' code in their own tests, and the
# program as a whole where it ends with something stuck or around a transfer, and moves files
# through its window and the server's page (SAN_PROGRAM_TESTS). `make test` runs every case;
# cases that only run this code again with other inputs run here once: SIGINT and SIGHUP end
# the program by SIGTERM's path (SAN_SAME_PATH), the dispatcher's random schedules run on two
# of their seeds, and the WebSocket instances of the kit's recovery and partial-file races
# (whose backend the protocol's and kit's transfer tests run here) are left to `make test`, as
# are the rate model's simulated links (arithmetic only) and the end-to-end runs of many child
# processes whose code lighter tests run here (a changed partial or source, the local API's
# and gates' runs against a server). QtWebEngine's Chromium keeps allocations to the end of
# the process and is built without frame pointers, so the leak checker can neither unwind nor
# name them: the tests that start the web engine go without the leak checker, still under both
# sanitizers. A smaller quarantine of freed memory (32 MB a process, not 256) keeps the many
# test processes' memory and page faults down.
# The tests that start the web engine (the leak checker runs without them):
SAN_WEB_TESTS = ^(WebPageTest|WebViewTest|MainWindowTest|LoginWindowTest|FileChooserTest|FileChooserLanguageTest|DialogTest|Languages/DialogLanguageTest|UpdateCheckTest|TrayTest|Ends/OutsideEndTest|ProgramTest|ProgramTrayTest|SecondStartTest|SingleInstanceTest|BrowserModeTest|ForeignPageTest|GateTest|OwnViewTest|DarkThemeTest|BothLanguages/PortInUseTest|Ends/UnansweredLoadTest|Ends/DialogExitTest|PortHolderQuitsTest|Chinese/PageLanguageTest|StuckTransferExitTest|StuckVerificationExitTest|StuckRequestExitTest|StalledGateExitTest|Ways/StalledDownloadExitTest|EarlierStartStillEndingTest|Cases/SilentServerExitTest|Cases/ExitDuringTransferTest|Cases/SilentResolverExitTest|TakenNameDownloadTest|Occupants/SettingsFilesTest|EarlySignalTest|DownloadFolderTest|DesktopLanguageTest)\.
SAN_PROGRAM_TESTS = ^(Ends/OutsideEndTest|Ends/UnansweredLoadTest|BrowserModeTest|GateTest|OwnViewTest|StuckTransferExitTest|StuckVerificationExitTest|StuckRequestExitTest|StalledGateExitTest|Ways/StalledDownloadExitTest|EarlierStartStillEndingTest|Cases/SilentServerExitTest|Cases/ExitDuringTransferTest|Cases/SilentResolverExitTest|TakenNameDownloadTest|Occupants/SettingsFilesTest|EarlySignalTest|DownloadFolderTest)\.
SAN_SAME_PATH = [_/](Sigint|Sighup|SIGINT|SIGHUP)( |$$)
SAN_SKIP = ^(RatePool|PartialChangeTest|SourceChangeTest|LocalApiEndToEnd|BrowserPageTest|GateEndToEnd|GateRoutesEndToEnd|SessionEndToEndTest|TransferEndToEndTest)\.|^Seeds/DispatchRandom\..*/[2-9]( |$$)|^Backends/(PartialRace|Recovery)Test\..*/(WebSocket|WebSocketMd5|1)( |$$)|$(SAN_SAME_PATH)
SAN_TEST_ENV = UBSAN_OPTIONS=print_stacktrace=1 ASAN_OPTIONS=quarantine_size_mb=32
test-sanitize: san-configure
	cmake --build $(SAN_BUILD) -j $(JOBS) --target tests_protocol tests_kit tests_assist
	$(SAN_TEST_ENV) ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS) \
	  -L 'protocol|kit|assist' -E '$(SAN_SKIP)|$(SAN_WEB_TESTS)'
	$(SAN_TEST_ENV):detect_leaks=0 ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS) \
	  -R '$(SAN_PROGRAM_TESTS)' -E '$(SAN_SKIP)'

# The UDP and WebSocket transfer tests (round trips, lossy link, resume, stops, refusals),
# the kit's transfers through its engine, the gate store with its database threads, the
# dispatchers (their random schedules on two seeds) with the snapshot cache, and the core's
# session closing under kit events and page calls, under the thread sanitizer.
test-tsan: deps
	cmake -S . -B $(TSAN_BUILD) $(REL_CONFIGURE) -DNRX_SANITIZE=thread $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target v2_transfer_test ws_transfer_test ws_fault_test \
	  kit_transfer_run_test kit_transfer_stuck_test gates_test gates_threads_test dispatch_loop_test \
	  dispatch_queue_test dispatch_random_test norix_cache_test nrx_assist_session_race_test
	ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS) -E '^Seeds/DispatchRandom\..*/[2-9]( |$$)' \
	  -R '^(SizesAndCiphers/V2RoundTrip|V2Transfer|WsTransfer|WsFault|WsProgress|TransferRunTest|TransferStopTest|TransferStuckTest|Backends/Transfer(Stop)?BackendTest|GateDao|GateStore|GateDetection|GateThreads|DispatchLoop|DispatchQueue|Queries/HeldProgressQuery|Seeds/DispatchRandom|CacheRace|SessionCloseRaceTest)\.'

# The libFuzzer targets (fuzz/): every decoder and what the desktop program reads from outside,
# in the sanitizers' build.
fuzz-build: san-configure
	cmake --build $(SAN_BUILD) -j $(JOBS) --target fuzz_targets fuzz_seeds

# Each target for FUZZ_SECONDS seconds; fails on any finding. FUZZ_SEED=<n> makes again the
# search of a run whose log names that seed (scripts/run-fuzz.sh).
fuzz: fuzz-build
	./scripts/run-fuzz.sh $(SAN_BUILD) $(FUZZ_SECONDS)

# The short run of CI: every target stays building and clean on its seeds and a short search.
fuzz-ci:
	$(MAKE) fuzz FUZZ_SECONDS=10

# Rewrites the generated seeds of fuzz/corpus/; inputs of past findings stay.
fuzz-seeds: fuzz-build
	$(SAN_BUILD)/fuzz/fuzz_seeds fuzz/corpus

# The program, the kit's library, headers, pkg-config and CMake files under PREFIX.
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# A Debian package of the program and the kit, in $(BUILD).
package: build
	cd $(BUILD) && cpack

# The kit's round trip, then the desktop program with the development server: its window
# with a display, or a headless upload and download through the server's page without one.
run: build
	./scripts/run.sh $(BUILD)
	./scripts/run-assist.sh $(BUILD)

# The benchmark table on an emulated wide-area link (needs root; BENCH_QUICK=1 for
# smaller files). See bench/RESULTS.md.
bench: configure
	./scripts/install-bench-deps.sh
	cmake --build $(BUILD) -j $(JOBS) --target nrx-linkemu nrx-zeltperf nrx-kitperf nrx-coreperf
	./bench/run.sh $(BUILD)

# Micro-benchmarks of the protocol's per-packet paths.
microbench: configure
	cmake --build $(BUILD) -j $(JOBS) --target zelt_microbench
	$(BUILD)/bench/zelt_microbench

# Every C and C++ file git tracks, in every folder.
FORMAT_FILES = $(shell git ls-files '*.c' '*.cpp' '*.h')
format:
	$(CLANG_FORMAT) -i $(FORMAT_FILES)

# Fails on any file that `make format` would change.
format-check: deps
	$(CLANG_FORMAT) --dry-run --Werror $(FORMAT_FILES)

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(TSAN_BUILD)
