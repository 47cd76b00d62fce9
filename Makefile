# Two commands set everything up on a fresh Debian 12 machine:
#   make run    install what is missing, build, run the service on examples/quorvel.yml
#   make test   install what is missing, build, run every test through ctest
BUILD_DIR ?= build
BUILD_TYPE ?= Release
JOBS ?= $(shell nproc)

.PHONY: all deps configure build run test bench clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) > /dev/null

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
# nginx + nchan one after the other on loopback (about 10 minutes; QUICK=1 for a 2-minute smoke run)
# and writes its table and plots into bench/results/.
bench:
	@scripts/install-deps --bench
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DQUORVEL_BUILD_BENCH=ON > /dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target quorvel quorvel_logging_bench quorvel_fanout_loadgen quorvel_write_floor
	$(BUILD_DIR)/bench/quorvel_logging_bench --benchmark_min_time=1
	bench/run-fanout --quorvel $(BUILD_DIR)/quorvel --loadgen $(BUILD_DIR)/bench/quorvel_fanout_loadgen \
	  --floor $(BUILD_DIR)/bench/quorvel_write_floor

clean:
	rm -rf $(BUILD_DIR)
