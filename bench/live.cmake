add_executable(bench_live ${CMAKE_CURRENT_LIST_DIR}/live.cpp)
target_link_libraries(bench_live PRIVATE mivo_engine mivo_formantdsp)
