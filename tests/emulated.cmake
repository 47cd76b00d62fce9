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

if(EXISTS /usr/bin/python3)
  set(QUORVEL_TEST_PYTHON /usr/bin/python3)
else()
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(QUORVEL_TEST_PYTHON ${Python3_EXECUTABLE})
endif()
file(GLOB QUORVEL_INTEGRATION_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/integration/test_*.py)
foreach(test_file ${QUORVEL_INTEGRATION_TESTS})
  get_filename_component(test_name ${test_file} NAME_WE)
  if(test_name IN_LIST QUORVEL_EMULATION_SKIPS)
    continue()
  endif()
  add_test(NAME integration.${test_name}
           COMMAND ${QUORVEL_TEST_PYTHON} -m unittest -v ${test_name}
           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/integration)
  # The emulated binary is several times slower: three times the native build's limit.
  set_tests_properties(integration.${test_name} PROPERTIES
    ENVIRONMENT "QUORVEL_BIN=$<TARGET_FILE:quorvel>;QUORVEL_RUNNER=${QUORVEL_TEST_RUNNER};QUORVEL_FAMILY_LAUNCHER=${QUORVEL_TEST_FAMILY_LAUNCHER}"
    TIMEOUT 900)
endforeach()
set_tests_properties(integration.test_vanished_peers PROPERTIES LABELS slow)
