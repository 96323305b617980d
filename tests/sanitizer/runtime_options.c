/* The sanitizers' options for every program of the instrumented tree, built into each program so
   that a test run by hand finds what ctest finds. */

/* The runtime does not follow blocks of dynamic thread-local storage: the runtime of Debian's
   gcc 12 kept a block it no longer held, and the leak check at a browser's exit crashed reading it
   ("Tracer caught signal 11", the end-to-end token events flow each time). The leak check still
   scans every thread's static thread-local storage and thread-specific data. */
const char* __asan_default_options(void) {
    return "intercept_tls_get_addr=0";
}

/* An undefined-behaviour finding is printed with its stack (and ends the program). */
const char* __ubsan_default_options(void) {
    return "print_stacktrace=1";
}
