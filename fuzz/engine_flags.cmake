# Included right after project() in scripts/fuzz's build (CMAKE_PROJECT_Tolvane_INCLUDE), so the
# compiler checks run without the hooks, which only fuzz/coverage_shim.c and the engine define.
# trace-pc feeds the shim's block counters; trace-cmp hands the operands of comparisons to the
# engine, which then writes the magic numbers and keys a parser looks for.
add_compile_options(-fsanitize-coverage=trace-pc,trace-cmp -g)
