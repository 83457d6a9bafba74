# Build configuration shared by every target: one of default, asan, tsan, release.
set(TAVRIN_CONFIG "default" CACHE STRING "Build configuration: default, asan, tsan, release or fuzz")
set_property(CACHE TAVRIN_CONFIG PROPERTY STRINGS default asan tsan release fuzz)

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
# Every module keeps its symbols to itself; only the declared exports leave it.
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_C_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-fno-gnu-unique)
endif()

if(NOT CMAKE_BUILD_TYPE)
    set(CMAKE_BUILD_TYPE RelWithDebInfo)
endif()
# Flags come from TAVRIN_CONFIG alone, not from the build type defaults.
foreach(kind C CXX)
    set(CMAKE_${kind}_FLAGS_RELWITHDEBINFO "")
    set(CMAKE_${kind}_FLAGS_RELEASE "")
    set(CMAKE_${kind}_FLAGS_DEBUG "")
endforeach()

# Warnings are errors in every gcc configuration; the clang fuzz build only reports them.
add_compile_options(-Wall -Wextra)
if(NOT TAVRIN_CONFIG STREQUAL "fuzz")
    add_compile_options(-Werror)
endif()
set(TAVRIN_SANITIZE_FLAGS "")
if(TAVRIN_CONFIG STREQUAL "default")
    add_compile_options(-O2 -g)
elseif(TAVRIN_CONFIG STREQUAL "asan")
    set(TAVRIN_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all)
    # At -O1 under the sanitizers gcc 12 reports uninitialised reads inside libstdc++ (std::regex,
    # std::function moves) that are not there; the default and release builds keep the warning.
    add_compile_options(-O1 -g -fno-omit-frame-pointer -Wno-maybe-uninitialized ${TAVRIN_SANITIZE_FLAGS})
    add_link_options(${TAVRIN_SANITIZE_FLAGS})
elseif(TAVRIN_CONFIG STREQUAL "tsan")
    set(TAVRIN_SANITIZE_FLAGS -fsanitize=thread)
    add_compile_options(-O1 -g -Wno-maybe-uninitialized ${TAVRIN_SANITIZE_FLAGS})
    add_link_options(${TAVRIN_SANITIZE_FLAGS})
elseif(TAVRIN_CONFIG STREQUAL "release")
    add_compile_options(-O2 -DNDEBUG)
elseif(TAVRIN_CONFIG STREQUAL "fuzz")
    # clang: only the fuzz targets and the parser sources they list are instrumented (cmake/TavrinFuzz.cmake);
    # the libraries they link are built plain.
    set(TAVRIN_FUZZ_FLAGS -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all)
    add_compile_options(-O1 -g -fno-omit-frame-pointer)
else()
    message(FATAL_ERROR "Unknown TAVRIN_CONFIG '${TAVRIN_CONFIG}'")
endif()

# The build tree has the layout of the install tree, so everything runs from build/<config>/.
set(TAVRIN_LIBDIR ${CMAKE_INSTALL_LIBDIR})
set(TAVRIN_SYSROOT_DIR ${TAVRIN_LIBDIR}/tavrin)
set(TAVRIN_PROGRAM_DIR ${TAVRIN_SYSROOT_DIR}/program)
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/${TAVRIN_LIBDIR})
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/${TAVRIN_LIBDIR})
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/${CMAKE_INSTALL_BINDIR})
set(CMAKE_BUILD_WITH_INSTALL_RPATH ON)
set(CMAKE_INSTALL_RPATH_USE_LINK_PATH OFF)

# Tests and benchmarks need GoogleTest and Google Benchmark; without them only the libraries, the host and the
# examples are built.
option(TAVRIN_BUILD_TESTS "Build the tests and register them with CTest" ${PROJECT_IS_TOP_LEVEL})
option(TAVRIN_BUILD_BENCHMARKS "Build the benchmarks and their peers" ${PROJECT_IS_TOP_LEVEL})

find_package(Threads REQUIRED)

# RUNPATH that reaches ${TAVRIN_LIBDIR} from a folder below the build or install root.
function(tavrin_origin_rpath out_var folder)
    file(RELATIVE_PATH rel /root/${folder} /root/${TAVRIN_LIBDIR})
    if(rel STREQUAL "")
        set(${out_var} "$ORIGIN" PARENT_SCOPE)
    else()
        set(${out_var} "$ORIGIN/${rel}" PARENT_SCOPE)
    endif()
endfunction()

# -Wshadow for the libraries, plug-ins, host, examples and benchmarks. Test sources are left out: a fixture's
# members and a test's locals share names on purpose. Called once every folder has been added.
function(tavrin_enable_shadow_checks dir)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        return()
    endif()
    if(NOT dir MATCHES "/(tests|fuzz)(/|$)")
        get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
        foreach(target IN LISTS targets)
            get_target_property(type ${target} TYPE)
            if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
                target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wshadow>)
            endif()
        endforeach()
    endif()
    get_property(children DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    foreach(child IN LISTS children)
        tavrin_enable_shadow_checks(${child})
    endforeach()
endfunction()
