# Shared build settings and the two helpers every folder uses to declare its targets.

add_library(ostrel_warnings INTERFACE)
target_compile_options(ostrel_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                                 -Wold-style-cast -Wcast-align -Wunused -Wconversion
                                                 -Wno-sign-conversion)
# GCC 12 reports false -Wrestrict overlaps inside std::string at -O3 (GCC bug 105329).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(ostrel_warnings INTERFACE -Wno-restrict)
endif()
if(OSTREL_WERROR)
  target_compile_options(ostrel_warnings INTERFACE -Werror)
endif()

# ostrel_library(NAME [PREFIX path] [INSTALL] [INTERNAL file] DEPS dep...): a static library of the
# .cpp files in the current folder and its sub-folders (its rooms). Its users include its headers
# as <PREFIX/header.h> or <PREFIX/room/header.h>: the library's include root holds only PREFIX, a
# link to this folder, so a target sees the headers of the libraries it links and of no others.
# INSTALL puts the library and its headers (under include/PREFIX) in the installed package, where
# it is ostrel::<last part of PREFIX>. INTERNAL names a file of globs (one a line, relative to the
# folder, # for comments) of headers that stay out of the installed package.
function(ostrel_library name)
  cmake_parse_arguments(ARG "INSTALL" "PREFIX;INTERNAL" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE $<BUILD_INTERFACE:ostrel_warnings>)
    set(scope PUBLIC)
  else()
    # A folder that is only headers so far still takes part in the build.
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    set(scope INTERFACE)
  endif()
  target_compile_features(${name} ${scope} cxx_std_20)
  if(ARG_PREFIX)
    set(root ${PROJECT_BINARY_DIR}/include/${name})
    get_filename_component(parent ${root}/${ARG_PREFIX} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${ARG_PREFIX} SYMBOLIC)
    target_include_directories(${name} ${scope} $<BUILD_INTERFACE:${root}>
                                                $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  endif()
  if(ARG_INSTALL)
    get_filename_component(exportName ${ARG_PREFIX} NAME)
    set_target_properties(${name} PROPERTIES EXPORT_NAME ${exportName})
    install(TARGETS ${name} EXPORT ostrelTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
    file(GLOB_RECURSE headers RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS
         ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
    if(ARG_INTERNAL)
      file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_INTERNAL} internalGlobs REGEX "^[^#]")
      foreach(glob IN LISTS internalGlobs)
        file(GLOB internal RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${glob})
        list(REMOVE_ITEM headers ${internal})
      endforeach()
    endif()
    foreach(header IN LISTS headers)
      get_filename_component(room ${header} DIRECTORY)
      install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/${header}
              DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${ARG_PREFIX}/${room})
    endforeach()
  endif()
endfunction()

# ostrel_test_suite(NAME PREFIX layer DEPS dep...): one GoogleTest executable of the .cpp files in
# the current folder, registered with CTest test by test as "layer.Suite.Test".
function(ostrel_test_suite name)
  cmake_parse_arguments(ARG "" "PREFIX" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main ostrel_warnings)
  # NO_PRETTY_VALUES: a case is listed under the name its suite gives it, never under the bytes
  # of its parameter, which differ from one listing to the next.
  gtest_discover_tests(${name} TEST_PREFIX "${ARG_PREFIX}." DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                       PROPERTIES TIMEOUT 300)
endfunction()

# ostrel_gzipped(VAR FILE): VAR names FILE.gz in the current build folder, made at build time with
# gzip -9n (no name or time inside, so every build gives the same bytes), for the man page and the
# changelog, which Debian keeps compressed.
function(ostrel_gzipped var file)
  get_filename_component(source ${file} ABSOLUTE)
  get_filename_component(name ${file} NAME)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${name}.gz)
  add_custom_command(OUTPUT ${output} COMMAND gzip -9n --stdout ${source} > ${output}
                     DEPENDS ${source} VERBATIM)
  string(MAKE_C_IDENTIFIER "gzip_${output}" target)
  add_custom_target(${target} ALL DEPENDS ${output})
  set(${var} ${output} PARENT_SCOPE)
endfunction()
