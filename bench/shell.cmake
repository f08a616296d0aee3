# Memory of a process tree counted among its own processes (for
# shell_bench.sh, which compiles it itself when this build has not).
add_executable(bench_tree_pss ${CMAKE_CURRENT_LIST_DIR}/tree_pss.cpp)
