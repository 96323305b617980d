# The instrumented tree (KL_SANITIZE): included by the top-level CMakeLists.txt after every part
# and test tree is added.

# Tests the instrumented tree cannot run. Valgrind twins are not registered there at all.
set(KL_SANITIZER_SKIPPED_TESTS
  # pkcs11-tool loads the instrumented software token, which needs the sanitizer's runtime loaded
  # before everything else in the process
  Pkcs11ToolTest.ListsLogsInGeneratesAndSigns
  e2e.pins
  # memory-growth checks: the sanitizer holds freed memory back
  api_page_element_cycles)

# ctest reads CTestCustom.cmake at the top of the build tree and leaves these tests out.
string(REPLACE ";" "\n  " _skipped "${KL_SANITIZER_SKIPPED_TESTS}")
file(WRITE ${CMAKE_BINARY_DIR}/CTestCustom.cmake
  "# Written by CMake: tests the instrumented tree does not run.\nset(CTEST_CUSTOM_TESTS_IGNORE\n  ${_skipped})\n")

# Every program gets the runtime options.
function(kl_add_sanitizer_options dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_sources(${target} PRIVATE ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/runtime_options.c)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    kl_add_sanitizer_options(${subdir})
  endforeach()
endfunction()
kl_add_sanitizer_options(${CMAKE_SOURCE_DIR})

# Only for the benchmark, which runs on the plain tree.
set_target_properties(kl_direct_openssl PROPERTIES EXCLUDE_FROM_ALL ON)
