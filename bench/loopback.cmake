add_executable(bench_loopback ${CMAKE_CURRENT_LIST_DIR}/loopback.cpp)
target_link_libraries(bench_loopback PRIVATE mivo_devices)
target_include_directories(bench_loopback PRIVATE ${PROJECT_SOURCE_DIR}/tests)
