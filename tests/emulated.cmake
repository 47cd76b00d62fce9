# The integration tests of a cross build, each file run on the cross-built binary under
# QUORVEL_TEST_RUNNER (make test-arm64, test-armhf: qemu, user-mode emulation) through the same harness.
set(QUORVEL_TEST_RUNNER "" CACHE STRING "Command line that runs the cross-built binary, such as /usr/bin/qemu-aarch64-static -L /")
set(QUORVEL_TEST_FAMILY_LAUNCHER ${PROJECT_SOURCE_DIR}/build/tests/address_family_launcher
    CACHE FILEPATH "The native build's address_family_launcher (test_sandbox.py)")
if(NOT QUORVEL_TEST_RUNNER)
  return()
endif()

# Left out under emulation, each with its reason (none of the integration files so far: every one of them
# passes under qemu-aarch64-static and qemu-arm-static). Not registered here at all: the unit tests (they
# test the code, not the architecture, and run natively), the node client's test (it starts the binary
# itself, without the harness), the browser tests and the benchmarks (timing and speed, which qemu says
# nothing about).
set(QUORVEL_EMULATION_SKIPS)

include(${CMAKE_CURRENT_SOURCE_DIR}/integration_tests.cmake)
# The emulated binary is several times slower: three times the native build's limit.
quorvel_integration_tests(
  ENVIRONMENT QUORVEL_BIN=$<TARGET_FILE:quorvel> "QUORVEL_RUNNER=${QUORVEL_TEST_RUNNER}"
              QUORVEL_FAMILY_LAUNCHER=${QUORVEL_TEST_FAMILY_LAUNCHER}
  TIMEOUT 900
  SKIP ${QUORVEL_EMULATION_SKIPS})
