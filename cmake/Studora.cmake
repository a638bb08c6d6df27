# Small helpers shared by the component CMake files.

find_program(STUDORA_NODE node)

# studora_node_tests(<prefix> <dir> [TIMEOUT s] [RESOURCE_LOCK r] [LABELS l...]): registers
# every *.test.js / *.test.mjs file of <dir> as one CTest test run by node's test runner.
# Suites that hold the same RESOURCE_LOCK (such as a browser) never run at the same time.
function(studora_node_tests prefix dir)
  cmake_parse_arguments(ARG "" "TIMEOUT;RESOURCE_LOCK" "LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(NOT STUDORA_NODE)
    message(WARNING "node not found: ${prefix} tests are not registered")
    return()
  endif()
  file(GLOB files CONFIGURE_DEPENDS ${dir}/*.test.js ${dir}/*.test.mjs)
  foreach(file IN LISTS files)
    get_filename_component(name ${file} NAME)
    string(REGEX REPLACE "\\.test\\.m?js$" "" name ${name})
    add_test(NAME ${prefix}.${name}
             COMMAND ${STUDORA_NODE} --test --test-reporter=tap ${file}
             WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
    set_tests_properties(${prefix}.${name} PROPERTIES
      TIMEOUT ${ARG_TIMEOUT}
      LABELS "${prefix};${ARG_LABELS}"
      ENVIRONMENT "STUDORA_ROOT=${CMAKE_SOURCE_DIR};STUDORA_BUILD=${CMAKE_BINARY_DIR}")
    if(ARG_RESOURCE_LOCK)
      set_tests_properties(${prefix}.${name} PROPERTIES RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
    endif()
  endforeach()
endfunction()
