add_executable(bench_chain ${CMAKE_CURRENT_LIST_DIR}/chain.cpp)
target_include_directories(bench_chain PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(bench_chain PRIVATE mivo_effects mivo_formantdsp mivo_voices)
