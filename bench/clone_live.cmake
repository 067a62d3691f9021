add_executable(bench_clone_live ${CMAKE_CURRENT_LIST_DIR}/clone_live.cpp)
target_link_libraries(bench_clone_live PRIVATE mivo_engine mivo_cloning)
