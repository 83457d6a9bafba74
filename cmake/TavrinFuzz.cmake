# tavrin_add_fuzz_target(<name> SOURCES <files...> [LIBS <targets...>] CORPUS <folder>)
#
# SOURCES define LLVMFuzzerTestOneInput and list the parser sources under test, which are compiled into the
# target (and instrumented with it); LIBS are linked as built. The fuzz configuration builds fuzz/fuzz_<name>
# (libFuzzer with ASan and UBSan, run by ./run.sh fuzz); every configuration with tests replays the seed
# corpus through the same function as the test fuzz.<name>, each file in a heap block of its exact size so
# the sanitizers of that configuration see any read past it.
function(tavrin_add_fuzz_target name)
    cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
    if(NOT F_SOURCES OR NOT F_CORPUS)
        message(FATAL_ERROR "tavrin_add_fuzz_target(${name}): SOURCES and CORPUS are required")
    endif()
    if(TAVRIN_CONFIG STREQUAL "fuzz")
        add_executable(fuzz_${name} ${F_SOURCES})
        target_link_libraries(fuzz_${name} PRIVATE ${F_LIBS})
        target_compile_options(fuzz_${name} PRIVATE ${TAVRIN_FUZZ_FLAGS})
        target_link_options(fuzz_${name} PRIVATE ${TAVRIN_FUZZ_FLAGS})
        set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz
            INSTALL_RPATH "$ORIGIN/../${TAVRIN_LIBDIR}")
        # run.sh finds the seed corpus beside the target.
        file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz/fuzz_${name}.corpus CONTENT "${F_CORPUS}\n")
        if(NOT TARGET fuzz_all)
            add_custom_target(fuzz_all)
        endif()
        add_dependencies(fuzz_all fuzz_${name})
    endif()
    if(TAVRIN_BUILD_TESTS)
        add_executable(fuzz_replay_${name} ${F_SOURCES} ${PROJECT_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
        target_link_libraries(fuzz_replay_${name} PRIVATE ${F_LIBS})
        set_target_properties(fuzz_replay_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
            INSTALL_RPATH "$ORIGIN/../${TAVRIN_LIBDIR}")
        add_test(NAME fuzz.${name} COMMAND fuzz_replay_${name} ${F_CORPUS})
        set_tests_properties(fuzz.${name} PROPERTIES LABELS unit TIMEOUT 120)
    endif()
endfunction()
