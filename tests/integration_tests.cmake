# The integration tests: each tests/integration/test_*.py a ctest test of its own, integration.<name>, that
# starts the binary through the harness (tests/integration/harness.py) with the given environment.

# Debian's interpreter sees the Debian-packaged client libraries (python3-websockets); another python3 found
# first on PATH may not.
if(EXISTS /usr/bin/python3)
  set(QUORVEL_TEST_PYTHON /usr/bin/python3)
else()
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(QUORVEL_TEST_PYTHON ${Python3_EXECUTABLE})
endif()

# quorvel_integration_tests(ENVIRONMENT <VAR=value>... TIMEOUT <seconds> [SKIP <test_name>...])
function(quorvel_integration_tests)
  cmake_parse_arguments(PARSE_ARGV 0 ARG "" "TIMEOUT" "ENVIRONMENT;SKIP")
  file(GLOB test_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/integration/test_*.py)
  foreach(test_file ${test_files})
    get_filename_component(test_name ${test_file} NAME_WE)
    if(test_name IN_LIST ARG_SKIP)
      continue()
    endif()
    add_test(NAME integration.${test_name}
             COMMAND ${QUORVEL_TEST_PYTHON} -m unittest -v ${test_name}
             WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/integration)
    set_tests_properties(integration.${test_name} PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}" TIMEOUT ${ARG_TIMEOUT})
  endforeach()
  # About a minute of waiting for the kernel to give a vanished peer up; `ctest -LE slow` leaves it out.
  if(TEST integration.test_vanished_peers)
    set_tests_properties(integration.test_vanished_peers PROPERTIES LABELS slow)
  endif()
endfunction()
