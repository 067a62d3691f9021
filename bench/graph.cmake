add_executable(bench_graph ${CMAKE_CURRENT_LIST_DIR}/graph.cpp)
target_link_libraries(bench_graph PRIVATE mivo_audio)
