# Helpers that build the deliverables with their Windows names and record where
# the install step lays them out.
#
#   win_library(<target> WINNAME <Name.dll> PLACE <place> [MODEL_PREFIX]
#               SOURCES ... [RESOURCES <file.rc>...] [LIBS ...])
#   win_program(<target> WINNAME <Name.exe> PLACE <place> [MODEL_PREFIX] ...)
#   win_resources(<target> <file.rc>...)
#   win_test(<target> SOURCES ... [LIBS ...] [LABELS ...])
#
# Places: windows (the Windows folder), system32, twain (the twain_32 model
# folder), program (the program folder), driver (the printer-driver
# directory's 3 subfolder), none (built, not installed). MODEL_PREFIX: the
# installer puts the model prefix in front of the file name.

set_property(GLOBAL PROPERTY WIN_DELIVERABLES "")

function(_win_record target place winname prefix)
  set_property(GLOBAL APPEND PROPERTY WIN_DELIVERABLES
               "${place}\t${prefix}\t${winname}\t$<TARGET_FILE:${target}>")
endfunction()

function(win_resources target)
  foreach(rc ${ARGN})
    get_filename_component(rc_abs ${rc} ABSOLUTE)
    get_filename_component(rc_name ${rc} NAME_WE)
    set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_${rc_name}_res.cpp)
    # The depfile lists the files the script embeds, so editing a bitmap rebuilds.
    add_custom_command(OUTPUT ${out}
                       COMMAND winrc ${rc_abs} ${out} ${out}.d
                       DEPENDS winrc ${rc_abs}
                       DEPFILE ${out}.d
                       WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                       COMMENT "Compiling resources ${rc}")
    target_sources(${target} PRIVATE ${out})
  endforeach()
endfunction()

function(_win_module kind target)
  cmake_parse_arguments(A "MODEL_PREFIX" "WINNAME;PLACE" "SOURCES;RESOURCES;LIBS" ${ARGN})
  if(NOT A_WINNAME)
    message(FATAL_ERROR "${target}: WINNAME is required")
  endif()
  if(NOT A_PLACE)
    set(A_PLACE none)
  endif()
  if(kind STREQUAL "library")
    add_library(${target} SHARED ${A_SOURCES})
  else()
    add_executable(${target} ${A_SOURCES})
    set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
  endif()
  set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX "" OUTPUT_NAME ${A_WINNAME}
                        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/deliverables
                        LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/deliverables)
  target_link_libraries(${target} PRIVATE winplatform ${A_LIBS})
  if(A_RESOURCES)
    win_resources(${target} ${A_RESOURCES})
  endif()
  set(prefix "-")
  if(A_MODEL_PREFIX)
    set(prefix "model")
  endif()
  _win_record(${target} ${A_PLACE} ${A_WINNAME} ${prefix})
endfunction()

function(win_library target)
  _win_module(library ${target} ${ARGN})
endfunction()

function(win_program target)
  _win_module(program ${target} ${ARGN})
endfunction()

function(win_test target)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  add_executable(${target} ${A_SOURCES})
  target_link_libraries(${target} PRIVATE winp_testing winplatform GTest::gtest_main GTest::gmock ${A_LIBS})
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS "${A_LABELS}" TIMEOUT 240)
endfunction()

# Written once, after every folder has been read: one line per deliverable,
# "place<TAB>prefix<TAB>windows name<TAB>built file".
function(win_write_manifest)
  get_property(lines GLOBAL PROPERTY WIN_DELIVERABLES)
  list(JOIN lines "\n" content)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/deliverables.manifest CONTENT "${content}\n")
endfunction()
