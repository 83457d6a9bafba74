# tavrin_add_benchmark(<name> SOURCES <files...> [LIBS <targets...>] [PEER <targets...>])
#
# A Google Benchmark program that runs the framework beside its peers in one invocation. Every build has
# it, so CI runs it at smoke size (label bench-smoke); `./run.sh bench` runs it in the release build.
find_package(benchmark REQUIRED)
set_property(GLOBAL PROPERTY TAVRIN_BENCHMARKS "")

function(tavrin_add_benchmark name)
    cmake_parse_arguments(B "" "" "SOURCES;LIBS;PEER" ${ARGN})
    add_executable(bench_${name} ${B_SOURCES})
    target_link_libraries(bench_${name} PRIVATE ${B_LIBS} ${B_PEER} benchmark::benchmark Threads::Threads)
    set_target_properties(bench_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench
        INSTALL_RPATH "$ORIGIN/../${TAVRIN_LIBDIR}")
    set_property(GLOBAL APPEND PROPERTY TAVRIN_BENCHMARKS bench_${name})
    if(TAVRIN_BUILD_TESTS)
        add_test(NAME bench-smoke.${name} COMMAND bench_${name} --benchmark_min_time=0.0001)
        set_tests_properties(bench-smoke.${name} PROPERTIES LABELS bench-smoke TIMEOUT 120)
    endif()
endfunction()
