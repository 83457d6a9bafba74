# tavrin_add_deliverable(<target> [CORE] NAME <stem> [FOLDER <full name>] TAG <tag> EXPORTS <syms...>
#                        [NO_ALLOC_HOOKS] [NO_INSTALL] SOURCES <files...> [ENTRY <files...>])
#
# SOURCES go into the object library <target>_obj, which unit tests may link; ENTRY holds the exported
# factories, which live only in the module together with the version script and the allocation hooks.
set_property(GLOBAL PROPERTY TAVRIN_DELIVERABLES "")
set(_TAVRIN_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})

# tavrin_add_module_objects(<target> TAG <tag> SOURCES <files...>): the object library <target>_obj of a
# module, with its module tag; unit tests link it before the module itself exists.
function(tavrin_add_module_objects target)
    cmake_parse_arguments(M "" "TAG" "SOURCES" ${ARGN})
    set(tag_src ${CMAKE_CURRENT_BINARY_DIR}/${target}_module_tag.cpp)
    file(GENERATE OUTPUT ${tag_src} CONTENT
"// Generated: the name this module passes with every allocation and log line.
namespace vesksdk {
extern const char kModuleTag[];
const char kModuleTag[] = \"${M_TAG}\";
}  // namespace vesksdk
")
    add_library(${target}_obj OBJECT ${M_SOURCES} ${tag_src})
    target_link_libraries(${target}_obj PUBLIC tavrin::sdk tavrin::pal)
endfunction()

function(tavrin_add_deliverable target)
    cmake_parse_arguments(D "CORE;NO_ALLOC_HOOKS;NO_INSTALL" "NAME;FOLDER;TAG" "EXPORTS;SOURCES;ENTRY" ${ARGN})
    if(NOT D_NAME OR NOT D_TAG OR NOT D_EXPORTS)
        message(FATAL_ERROR "tavrin_add_deliverable(${target}): NAME, TAG and EXPORTS are required")
    endif()

    tavrin_add_module_objects(${target} TAG ${D_TAG} SOURCES ${D_SOURCES})

    set(map ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
    list(JOIN D_EXPORTS "; " syms)
    file(GENERATE OUTPUT ${map} CONTENT "{ global: ${syms}; local: *; };\n")

    if(D_CORE)
        add_library(${target} SHARED)
        set_target_properties(${target} PROPERTIES
            OUTPUT_NAME ${D_NAME}
            VERSION ${PROJECT_VERSION}
            SOVERSION ${PROJECT_VERSION_MAJOR}
            LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/${TAVRIN_SYSROOT_DIR})
        set(folder ${TAVRIN_SYSROOT_DIR})
        # Hosts link -l<stem> without an rpath: soname and dev links sit in the library folder.
        set(real lib${D_NAME}.so.${PROJECT_VERSION_MAJOR})
        add_custom_command(TARGET ${target} POST_BUILD
            COMMAND ${CMAKE_COMMAND} -E create_symlink tavrin/${real} ${CMAKE_BINARY_DIR}/${TAVRIN_LIBDIR}/${real}
            COMMAND ${CMAKE_COMMAND} -E create_symlink tavrin/${real}
                    ${CMAKE_BINARY_DIR}/${TAVRIN_LIBDIR}/lib${D_NAME}.so
            VERBATIM)
        if(NOT D_NO_INSTALL)
            install(CODE "
                set(dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${TAVRIN_LIBDIR}\")
                execute_process(COMMAND \"${CMAKE_COMMAND}\" -E create_symlink tavrin/${real} \"\${dir}/${real}\")
                execute_process(COMMAND \"${CMAKE_COMMAND}\" -E create_symlink tavrin/${real} \"\${dir}/lib${D_NAME}.so\")")
        endif()
    else()
        add_library(${target} MODULE)
        set(folder ${TAVRIN_PROGRAM_DIR})
        if(D_FOLDER)
            set(folder ${folder}/${D_FOLDER})
        endif()
        set_target_properties(${target} PROPERTIES OUTPUT_NAME ${D_NAME} PREFIX ""
            LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/${folder})
    endif()
    tavrin_origin_rpath(rpath ${folder})
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:${target}_obj> ${D_ENTRY})
    if(NOT D_CORE)
        # A plug-in's objects are tracked from its loading on, so the core keeps it loaded while one lives;
        # only in the module: programs that link the object library keep their objects to themselves.
        set(track_src ${CMAKE_CURRENT_BINARY_DIR}/${target}_track_objects.cpp)
        file(GENERATE OUTPUT ${track_src} CONTENT
"// Generated: this plug-in module's objects are known to the objects leaker while they live.
#include \"tavrin/sdk/logger_client.h\"
namespace {
[[maybe_unused]] const bool kTracked = (vesksdk::TrackModuleObjects(), true);
}  // namespace
")
        target_sources(${target} PRIVATE ${track_src})
    endif()
    if(NOT D_NO_ALLOC_HOOKS AND TARGET tavrin_alloc_hooks)
        target_sources(${target} PRIVATE $<TARGET_OBJECTS:tavrin_alloc_hooks>)
    endif()
    target_link_libraries(${target} PRIVATE tavrin::sdk tavrin::pal)
    target_link_options(${target} PRIVATE
        -Wl,--version-script=${map} -Wl,-z,defs -Wl,-z,relro,-z,now)
    set_target_properties(${target} PROPERTIES
        INSTALL_RPATH "${rpath}"
        LINK_DEPENDS ${map}
        TAVRIN_FOLDER ${folder}
        TAVRIN_EXPORTS "${D_EXPORTS}")
    set_property(GLOBAL APPEND PROPERTY TAVRIN_DELIVERABLES ${target})

    if(NOT D_NO_INSTALL AND D_CORE)
        # Hosts link the core: the package exports it (tavrin::core).
        install(TARGETS ${target} EXPORT tavrinTargets LIBRARY DESTINATION ${folder} NAMELINK_SKIP)
    elseif(NOT D_NO_INSTALL)
        install(TARGETS ${target} LIBRARY DESTINATION ${folder} NAMELINK_SKIP)
    endif()

    if(TAVRIN_BUILD_TESTS)
        add_test(NAME contract.${target}
            COMMAND bash ${PROJECT_SOURCE_DIR}/tests/contract/check_deliverable.sh
                    $<TARGET_FILE:${target}> "${D_EXPORTS}")
        set_tests_properties(contract.${target} PROPERTIES LABELS contract TIMEOUT 60)
    endif()
endfunction()

define_property(TARGET PROPERTY TAVRIN_FOLDER BRIEF_DOCS "Folder of a deliverable" FULL_DOCS "Relative folder")
define_property(TARGET PROPERTY TAVRIN_EXPORTS BRIEF_DOCS "Exports" FULL_DOCS "Exported symbols")

# A deliverable reaches another only through interface pointers: linking one to another is refused.
function(_tavrin_check_deliverable_links)
    get_property(all GLOBAL PROPERTY TAVRIN_DELIVERABLES)
    foreach(t IN LISTS all)
        foreach(side IN ITEMS ${t} ${t}_obj)
            get_target_property(libs ${side} LINK_LIBRARIES)
            get_target_property(ilibs ${side} INTERFACE_LINK_LIBRARIES)
            foreach(lib IN LISTS libs ilibs)
                foreach(other IN LISTS all)
                    if(NOT other STREQUAL t AND (lib STREQUAL other OR lib STREQUAL "${other}_obj"))
                        message(FATAL_ERROR "Deliverable ${t} links deliverable ${other}")
                    endif()
                endforeach()
            endforeach()
        endforeach()
    endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _tavrin_check_deliverable_links)
