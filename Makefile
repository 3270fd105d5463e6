# make demo: set-up, build, and the player against the encoder simulator.
# make test: set-up, build, every test (AddressSanitizer + UBSan; the threaded
#            tests also under ThreadSanitizer), then each fuzz target over its
#            seeds and 30 s of fuzzing.
# make fuzz: each fuzz target for FUZZ_SECONDS (default 180), two at once.
# make fuzz-coverage: line coverage of player/ by what make fuzz found.
JOBS ?= 2
REALTIME_JOBS ?= 6
BUILD := build
TSAN_BUILD := build-tsan
MEDIA := $(BUILD)/media
FUZZ_BUILD := build-fuzz
FUZZ_SECONDS ?= 180
FUZZ_SMOKE_SECONDS := 30

.PHONY: all setup build build-tsan media test test-asan test-matrix test-tsan demo bench soak clean fuzz-build fuzz-seeds fuzz test-fuzz fuzz-coverage

all: build

setup:
	@scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD) -DZENDRO_SANITIZE=address -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

build-tsan: setup
	cmake -S . -B $(TSAN_BUILD) -DZENDRO_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(TSAN_BUILD) -j $(JOBS)

media: setup
	@scripts/make-test-media.sh $(MEDIA)

# ctest in two runs: first the tests that compute, JOBS at once; then those
# that play streams in real time against the simulators (labels realtime and
# realtime-threads, CMakeLists.txt names them), which mostly wait on the
# clock: REALTIME_JOBS slots at once, the busier ones taking two. Fails
# when either run failed. Under ThreadSanitizer the threaded tests stay at
# JOBS: ten, or four, at once left simulators there too slow to start (their
# players ended with 23 or 11 before the first datagram or connection).
test-asan: build media
	cd $(BUILD) && export ZENDRO_MEDIA_DIR=$(CURDIR)/$(MEDIA) && { \
	    ctest --output-on-failure -j $(JOBS) -LE realtime; others=$$?; \
	    ctest --output-on-failure -j $(REALTIME_JOBS) -L realtime; realtime=$$?; \
	    [ $$others -eq 0 ] && [ $$realtime -eq 0 ]; }

# The content matrix alone (content x rate x multiplexing, lip sync, late
# packets), a minute per stream; `make test` runs it with the other real-time tests.
test-matrix: build media
	cd $(BUILD) && ZENDRO_MEDIA_DIR=$(CURDIR)/$(MEDIA) ctest --output-on-failure -j $(REALTIME_JOBS) -R ContentMatrixTest

test-tsan: build-tsan media
	cd $(TSAN_BUILD) && ZENDRO_MEDIA_DIR=$(CURDIR)/$(MEDIA) \
	    TSAN_OPTIONS="suppressions=$(CURDIR)/tests/tsan-suppressions.txt" ctest --output-on-failure -j $(JOBS) -L threads

# The fuzz targets: clang, libFuzzer, AddressSanitizer + UBSan (fuzz/CMakeLists.txt).
fuzz-build: setup
	cmake -S fuzz -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

fuzz-seeds: media
	python3 scripts/make-fuzz-seeds.py $(MEDIA) $(FUZZ_BUILD)

fuzz: fuzz-build fuzz-seeds
	scripts/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

test-fuzz: fuzz-build fuzz-seeds
	scripts/fuzz.sh --smoke $(FUZZ_BUILD) $(FUZZ_SMOKE_SECONDS)

# Line coverage of player/ by the targets' corpora, seeds and regression inputs.
fuzz-coverage: setup fuzz-seeds
	JOBS=$(JOBS) scripts/fuzz-coverage.sh $(FUZZ_BUILD) build-fuzz-coverage

test: test-asan test-tsan test-fuzz

demo: build media
	@scripts/demo.sh $(BUILD) $(MEDIA)

bench: setup
	@scripts/bench.sh

# Both variants for SOAK_SECONDS (default an hour) from an optimised build,
# copied away so that rebuilding meanwhile disturbs nothing.
SOAK_SECONDS ?= 3600
soak: setup media
	cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DZENDRO_TESTS=OFF >/dev/null
	cmake --build build-release -j $(JOBS) --target zendro encoder-sim rtp-sender
	rm -rf build-soak && mkdir -p build-soak
	cp build-release/zendro build-release/encoder-sim build-release/rtp-sender build-soak/
	ln -s zendro build-soak/quillet
	scripts/soak.sh build-soak $(MEDIA) $(SOAK_SECONDS)

clean:
	rm -rf $(BUILD) $(TSAN_BUILD) build-release build-bench build-soak $(FUZZ_BUILD) build-fuzz-coverage
