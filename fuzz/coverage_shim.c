// GCC's -fsanitize-coverage=trace-pc calls __sanitizer_cov_trace_pc() at every basic block, a hook
// libFuzzer's runtime does not provide (it reads counter arrays that clang's instrumentation
// emits). This file turns each call into a bump of an 8-bit counter picked by a hash of the
// caller's address, and registers the counter array with the runtime as one module, so the
// engine sees GCC-built code as covered blocks. Collisions merge a few blocks; that costs a
// little guidance, never a wrong result.
//
// GCC's trace-cmp also emits float and double comparison hooks, which the runtime lacks; they
// carry no guidance here and do nothing.

#include <stddef.h>
#include <stdint.h>

#define TOLVANE_COUNTERS (1u << 16)

// Weak, so that a build-time helper built from the same instrumented libraries (the seed writer)
// links the shim without the engine; there the counters count for nobody.
__attribute__((weak)) void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);

static uint8_t tolvane_counters[TOLVANE_COUNTERS] __attribute__((aligned(4096)));

__attribute__((no_sanitize_coverage, no_sanitize_address, constructor)) static void tolvane_register_counters(void) {
  if (__sanitizer_cov_8bit_counters_init) {
    __sanitizer_cov_8bit_counters_init(tolvane_counters, tolvane_counters + TOLVANE_COUNTERS);
  }
}

__attribute__((no_sanitize_coverage, no_sanitize_address)) void __sanitizer_cov_trace_pc(void) {
  uintptr_t pc = (uintptr_t)__builtin_return_address(0);
  uintptr_t slot = (pc ^ (pc >> 16)) * 0x9E3779B1u;
  tolvane_counters[(slot >> 8) & (TOLVANE_COUNTERS - 1)]++;
}

__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float a, float b) {
  (void)a;
  (void)b;
}

__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double a, double b) {
  (void)a;
  (void)b;
}
