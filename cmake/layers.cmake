# One static library per folder. Each sees only the folders it may use: its include root
# in the build tree links just those folders, so an include that runs the wrong way (the wire
# layer reaching for a window header) does not compile.

function(glw_warnings target)
    if(MSVC)
        target_compile_options(${target} PRIVATE /W4 $<$<BOOL:${GLW_WERROR}>:/WX>)
    else()
        target_compile_options(${target} PRIVATE -Wall -Wextra $<$<BOOL:${GLW_WERROR}>:-Werror>)
    endif()
endfunction()

# glw_layer_root(<out-var> <name> <folder>...): a directory whose entries link to the folders.
function(glw_layer_root out name)
    set(root ${CMAKE_BINARY_DIR}/layers/${name})
    file(MAKE_DIRECTORY ${root})
    foreach(folder ${ARGN})
        if(NOT EXISTS ${root}/${folder})
            file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC RESULT failed)
            if(failed)
                # No symbolic links here (some Windows set-ups): build without the fence.
                message(STATUS "Layer ${name}: cannot link ${folder} (${failed}); includes not fenced")
                set(${out} ${CMAKE_SOURCE_DIR} PARENT_SCOPE)
                return()
            endif()
        endif()
    endforeach()
    set(${out} ${root} PARENT_SCOPE)
endfunction()

# glw_layer(<target> ROOTS <folder>... SOURCES <file>... LINKS <target>...)
function(glw_layer target)
    cmake_parse_arguments(ARG "" "" "ROOTS;SOURCES;LINKS" ${ARGN})
    add_library(${target} STATIC ${ARG_SOURCES})
    glw_layer_root(root ${target} ${ARG_ROOTS})
    target_include_directories(${target} PUBLIC ${root})
    target_link_libraries(${target} PUBLIC ${ARG_LINKS})
    glw_warnings(${target})
endfunction()
