add_executable(bench_export ${CMAKE_CURRENT_LIST_DIR}/export.cpp)
target_include_directories(bench_export PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(bench_export PRIVATE mivo_engine Qt6::Core)
