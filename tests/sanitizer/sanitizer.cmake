# The instrumented tree (KL_SANITIZE): included by the top-level CMakeLists.txt before the parts
# and test trees are added; kl_finish_instrumented_tree() runs once they all are.

# Instrumented programs run several times slower than plain ones (the end-to-end PIN cache flow
# took 15-22 s plain and 55-69 s instrumented): every time limit of the tree is multiplied by this.
set(KL_TIME_FACTOR 4)

# The device-fault flow (tests/e2e/device_faults.sh) sweeps some 3,600 cases, each a fresh
# plug-in start, a setup and the operation twice: about a minute plain on two processors, and each
# case takes about four times as long instrumented. This tree runs the operations of this pattern
# (some 1,100 cases, about a minute instrumented on two processors), one case for each of their calls
# as the plain tree does: between them they make every PKCS#11 function the whole sweep sees
# (listing, sessions, login, PIN change and unblocking, formatting, object search, attribute reads
# and writes, object creation and destruction, key generation, random bytes, signing, digests,
# decryption, derivation and unwrapping, the journal), the signature with the PIN cache and the
# token reported gone, a verification hashed on the token of a device nobody logged in to, and a
# look at slot changes that fails.
set(KL_DEVICE_FAULTS_OPERATIONS "^(enumerateDevices|enumerateDevices-events|enumerateDevices-changed|login|\
changePin-user|changePin-admin|unblockUserPin|formatToken|getDeviceInfo-10|getDeviceInfo-13|digest-hardware|\
sign-gost|cmsDecrypt-gost|cmsDecrypt-rsa|deleteCertificate|importCertificate|setKeyLabel|\
generateKeyPair-gost2012_256|getJournal|verify-hardware)$")

# The sanitizers' runtime options, built into every program of the tree and given to foreign tools.
# - A finding ends the process with a status of its own that no program of the tree ends with
#   otherwise, so a test that awaits a failure (a page that must fail, a refused login) is not
#   satisfied by a finding.
# - intercept_tls_get_addr=0: the runtime does not follow blocks of dynamic thread-local storage:
#   the runtime of Debian's gcc 12 kept a block it no longer held, and the leak check at a
#   browser's exit crashed reading it ("Tracer caught signal 11", the end-to-end token events flow
#   each time). The leak check still scans every thread's static thread-local storage and
#   thread-specific data.
# - print_stacktrace=1: an undefined-behaviour finding is printed with its stack.
set(KL_SANITIZER_EXIT_STATUS 23)
set(KL_ASAN_OPTIONS "intercept_tls_get_addr=0:exitcode=${KL_SANITIZER_EXIT_STATUS}")
set(KL_UBSAN_OPTIONS "print_stacktrace=1:exitcode=${KL_SANITIZER_EXIT_STATUS}")
set(KL_SANITIZER_RUNTIME_OPTIONS ${CMAKE_BINARY_DIR}/runtime_options.c)
configure_file(${CMAKE_CURRENT_LIST_DIR}/runtime_options.c.in ${KL_SANITIZER_RUNTIME_OPTIONS} @ONLY)

# A program built outside the tree that loads the instrumented token module (pkcs11-tool) needs
# the sanitizers' runtimes loaded before everything else in the process: the compiler's own,
# preloaded, with the tree's options. Its leaks are not checked: the program's own are not the
# tree's (pkcs11-tool leaks the numbers of an RSA public key it reads), the leak check cannot tell
# them from the module's, and the module's are checked in the tree's own programs that load it.
set(_preload)
foreach(_runtime IN ITEMS libasan.so libubsan.so)
  execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=${_runtime}
    OUTPUT_VARIABLE _path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${_path}" OR NOT EXISTS "${_path}")
    message(FATAL_ERROR "${CMAKE_C_COMPILER} knows no ${_runtime} (it answered \"${_path}\")")
  endif()
  list(APPEND _preload ${_path})
endforeach()
list(JOIN _preload ":" _preload)
set(KL_FOREIGN_TOOL_ENVIRONMENT
  "LD_PRELOAD=${_preload} ASAN_OPTIONS=${KL_ASAN_OPTIONS}:detect_leaks=0 UBSAN_OPTIONS=${KL_UBSAN_OPTIONS}")

# Every program gets the runtime options.
function(kl_add_sanitizer_options dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_sources(${target} PRIVATE ${KL_SANITIZER_RUNTIME_OPTIONS})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    kl_add_sanitizer_options(${subdir})
  endforeach()
endfunction()

function(kl_finish_instrumented_tree)
  # Tests the instrumented tree cannot run, each with its reason. Valgrind twins are not
  # registered there at all.
  set(skipped
    # a memory-growth check of the process's own allocator, which the sanitizer replaces (and it
    # holds freed memory back)
    api_page_element_cycles)
  # ctest reads CTestCustom.cmake at the top of the build tree and leaves these tests out.
  string(REPLACE ";" "\n  " skipped "${skipped}")
  file(WRITE ${CMAKE_BINARY_DIR}/CTestCustom.cmake
    "# Written by CMake: tests the instrumented tree does not run.\nset(CTEST_CUSTOM_TESTS_IGNORE\n  ${skipped})\n")

  kl_add_sanitizer_options(${CMAKE_SOURCE_DIR})

  # Only for the benchmark, which runs on the plain tree.
  set_target_properties(kl_direct_openssl PROPERTIES EXCLUDE_FROM_ALL ON)
endfunction()
