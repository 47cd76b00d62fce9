# Two commands set everything up on a fresh Debian 12 machine:
#   make run    install what is missing, build, run the service on examples/quorvel.yml
#   make test   install what is missing, build, run every test through ctest
BUILD_DIR ?= build
BUILD_TYPE ?= Release
JOBS ?= $(shell nproc)
# WERROR=1 makes every compiler warning in quorvel's own code an error (CI builds so); default off.
WERROR ?=
CMAKE_OPTIONS = -DQUORVEL_WARNINGS_AS_ERRORS=$(if $(filter 1 on ON yes true,$(WERROR)),ON,OFF)

.PHONY: all deps configure build run test bench bench-fleet package package-arm64 package-armhf test-arm64 test-armhf fuzz test-asan test-tsan clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_OPTIONS) > /dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@mkdir -p $(BUILD_DIR)/spool
	MIVO_RSU_NR=$${MIVO_RSU_NR-4711} MIVO_RSU_QVR_TYPE=$${MIVO_RSU_QVR_TYPE-example} \
	  MIVO_RSU_QVR_SUBTYPE=$${MIVO_RSU_QVR_SUBTYPE-demo} \
	  exec $(BUILD_DIR)/quorvel -config examples/quorvel.yml

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# Benchmarks: figures for the README's performance section. The fan-out benchmark runs quorvel and
# nginx + nchan one after the other on loopback, both on the same server cores (2, then 8; 4 on a
# machine with fewer than 12 cores) with the load generator on the cores left (about 6 minutes;
# QUICK=1 for a short smoke run; BENCH_EXTRA=1 adds the older scenarios, floors and plots) and writes
# its table into bench/results/.
bench:
	@scripts/install-deps --bench
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DQUORVEL_BUILD_BENCH=ON \
	  $(CMAKE_OPTIONS) > /dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target quorvel quorvel_logging_bench quorvel_fanout_loadgen quorvel_write_floor \
	  quorvel_relay_floor
	$(BUILD_DIR)/bench/quorvel_logging_bench --benchmark_min_time=1
	bench/run-fanout --quorvel $(BUILD_DIR)/quorvel --loadgen $(BUILD_DIR)/bench/quorvel_fanout_loadgen \
	  --floor $(BUILD_DIR)/bench/quorvel_write_floor --relay-floor $(BUILD_DIR)/bench/quorvel_relay_floor \
	  $(if $(filter 1 on ON yes true,$(BENCH_EXTRA)),--extra)

# Fleet scale: 50 relays, each with its uplink to one local MQTT broker, and one fleet consumer (about
# 2 minutes); writes bench/results/fleet.json.
bench-fleet: build
	bench/fleet --quorvel $(BUILD_DIR)/quorvel --results bench/results

# The Debian package (CPack): build/quorvel_<version>_<arch>.deb.
package: build
	@cd $(BUILD_DIR) && cpack -G DEB

# Packages for ARM units, cross-built in build-<arch>/ (the quorvel binary only, no unit tests):
# build-arm64/quorvel_<version>_arm64.deb (64-bit ARM), build-armhf/quorvel_<version>_armhf.deb (32-bit
# ARMv7). Needs no ARM machine: Debian's cross compilers and :<arch> libraries, with prometheus-cpp
# unpacked into build-<arch>/sysroot (scripts/install-deps --<arch>).
CROSS_TRIPLET_arm64 = aarch64-linux-gnu
CROSS_TRIPLET_armhf = arm-linux-gnueabihf
# qemu's user-mode emulation runs the binary for the tests (no binfmt registration needed); its libraries
# are the :<arch> ones, prometheus-cpp's from the sysroot (the build folder's binary has it on its run
# path, the packaged one not).
CROSS_RUNNER_arm64 = /usr/bin/qemu-aarch64-static -L /
CROSS_RUNNER_armhf = /usr/bin/qemu-arm-static -L /
# The cross g++ 12 reports the same false maybe-uninitialized inside libstdc++ as the sanitizer builds;
# armhf's also notes that GCC 7.1 changed how some arguments are passed (no concern within one build).
CROSS_WARNINGS = -Wno-maybe-uninitialized -Wno-psabi
package-arm64 package-armhf: package-%:
	@scripts/install-deps --$*
	@cmake -S . -B build-$* -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/$(CROSS_TRIPLET_$*).cmake -DQUORVEL_CROSS_SYSROOT=$(CURDIR)/build-$*/sysroot \
	  "-DCMAKE_CXX_FLAGS=$(CROSS_WARNINGS)" "-DQUORVEL_TEST_RUNNER=$(CROSS_RUNNER_$*)" \
	  -DQUORVEL_TEST_FAMILY_LAUNCHER=$(CURDIR)/$(BUILD_DIR)/tests/address_family_launcher -DBUILD_TESTING=ON \
	  $(CMAKE_OPTIONS) > /dev/null
	@cmake --build build-$* -j $(JOBS) --target quorvel
	@cd build-$* && DEB_HOST_ARCH=$* cpack -G DEB
	@lintian --pedantic --display-info --fail-on error,warning build-$*/quorvel_*_$*.deb

# The integration suite on the package's binary under qemu, through the same harness (what is left out is
# listed in tests/emulated.cmake with its reasons). The native build gives the sandbox test its launcher.
# CROSS_TESTS=regex runs a subset.
CROSS_TESTS ?=
test-arm64 test-armhf: test-%: package-% configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target address_family_launcher
	@cd build-$* && ctest --output-on-failure -j $(JOBS) $(if $(CROSS_TESTS),-R '$(CROSS_TESTS)')

# libFuzzer targets, built with clang in a build folder of their own; each runs FUZZ_SECONDS.
FUZZ_SECONDS ?= 60
FUZZ_BUILD_DIR ?= build-fuzz
fuzz: deps
	@cmake -S . -B $(FUZZ_BUILD_DIR) -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DQUORVEL_BUILD_FUZZ=ON -DBUILD_TESTING=OFF $(CMAKE_OPTIONS) > /dev/null
	@cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS)
	fuzz/run-all --build $(FUZZ_BUILD_DIR) --seconds $(FUZZ_SECONDS) $(if $(FUZZ_ONLY),--only $(FUZZ_ONLY))

# The whole test suite against an AddressSanitizer + UndefinedBehaviorSanitizer build.
# g++ 12's maybe-uninitialized analysis reports false positives inside libstdc++ and Beast once the
# sanitizers instrument the code; the Release build keeps the warning (an error with WERROR=1).
SANITIZER_WARNINGS = -Wno-maybe-uninitialized
SANITIZER_FLAGS_asan = -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer \
  $(SANITIZER_WARNINGS)
SANITIZER_FLAGS_tsan = -fsanitize=thread $(SANITIZER_WARNINGS)
test-asan: deps
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  "-DCMAKE_CXX_FLAGS=$(SANITIZER_FLAGS_asan)" "-DCMAKE_EXE_LINKER_FLAGS=$(SANITIZER_FLAGS_asan)" \
	  $(CMAKE_OPTIONS) > /dev/null
	@cmake --build build-asan -j $(JOBS)
	@cd build-asan && ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

# Every test that runs the service's threads (all but the package check) under ThreadSanitizer.
test-tsan: deps
	@cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  "-DCMAKE_CXX_FLAGS=$(SANITIZER_FLAGS_tsan)" "-DCMAKE_EXE_LINKER_FLAGS=$(SANITIZER_FLAGS_tsan)" \
	  $(CMAKE_OPTIONS) > /dev/null
	@cmake --build build-tsan -j $(JOBS)
	@cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --output-on-failure -j $(JOBS) -E '^packaging\.'

clean:
	rm -rf $(BUILD_DIR)
