# Helpers that build the deliverables with their Windows names and record where
# the install step lays them out.
#
#   win_library(<target> WINNAME <Name.dll> PLACE <place> [MODEL_PREFIX]
#               SOURCES ... [RESOURCES <file.rc>...] [LIBS ...])
#   win_program(<target> WINNAME <Name.exe> PLACE <place> [MODEL_PREFIX] ...)
#   win_fixture(<target> WINNAME <Name.dll> [SOURCES ...] [RESOURCES ...] [LIBS ...])
#   win_resources(<target> <file.rc>...)
#   win_test(<target> SOURCES ... [LIBS ...] [LABELS ...])
#
# Places: windows (the Windows folder), system32, twain (the twain_32 model
# folder), program (the program folder), driver (the printer-driver
# directory's 3 subfolder), none (a deliverable the package has no place for:
# built and listed, not installed). MODEL_PREFIX: the installer puts the model
# prefix in front of the file name.
#
# Deliverables go to build/*/deliverables/ and into the manifest. Fixtures are
# libraries that only tests load (and the stand-ins for outside libraries):
# they go to build/*/fixtures/ and never into the manifest.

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

# Builds one module under its Windows name into `folder` of the build tree.
function(_win_build kind target folder winname sources resources libs)
  if(NOT winname)
    message(FATAL_ERROR "${target}: WINNAME is required")
  endif()
  if(kind STREQUAL "library")
    add_library(${target} SHARED ${sources})
  else()
    add_executable(${target} ${sources})
    set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
  endif()
  set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX "" OUTPUT_NAME ${winname}
                        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/${folder}
                        LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/${folder})
  target_link_libraries(${target} PRIVATE winplatform ${libs})
  if(resources)
    win_resources(${target} ${resources})
  endif()
endfunction()

function(_win_module kind target)
  cmake_parse_arguments(A "MODEL_PREFIX" "WINNAME;PLACE" "SOURCES;RESOURCES;LIBS" ${ARGN})
  if(NOT A_PLACE)
    message(FATAL_ERROR "${target}: PLACE is required (none for a deliverable the package has no place for)")
  endif()
  # A library of the tests declared as a deliverable: built as the fixture it is, kept out of
  # deliverables/ and the manifest.
  if(A_PLACE STREQUAL "none" AND kind STREQUAL "library" AND CMAKE_CURRENT_SOURCE_DIR MATCHES "/(tests|bench|fuzz)(/|$)")
    message(AUTHOR_WARNING "${target} is a fixture of the tests: declare it with win_fixture()")
    _win_build(library ${target} fixtures "${A_WINNAME}" "${A_SOURCES}" "${A_RESOURCES}" "${A_LIBS}")
    return()
  endif()
  _win_build(${kind} ${target} deliverables "${A_WINNAME}" "${A_SOURCES}" "${A_RESOURCES}" "${A_LIBS}")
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

function(win_fixture target)
  cmake_parse_arguments(A "" "WINNAME" "SOURCES;RESOURCES;LIBS" ${ARGN})
  _win_build(library ${target} fixtures "${A_WINNAME}" "${A_SOURCES}" "${A_RESOURCES}" "${A_LIBS}")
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
