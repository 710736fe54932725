# One call per package. Includes are written from the top of the source tree
# ("sdk/plugin/comms/connection.h"), but the top is never an include directory:
# each library stages its own headers under build/include/<name>/<same path>
# and publishes only that tree. A target so sees the headers of what it links
# (and of their DEPS, transitively) and nothing else, and an include of an
# unlinked package fails to compile.
#
# The staged headers are symbolic links, so an edit needs no re-configure; the
# header list is globbed with CONFIGURE_DEPENDS, so adding a header does.
#
# A new package is its folder's CMakeLists.txt plus one add_subdirectory line
# in the top CMakeLists.txt, above the packages that use it, e.g.
#   orv_library(sdk_foo SOURCES foo.cc DEPS sdk_errs PRIVATE_DEPS sdk_text)
#   orv_test(sdk_foo_test SOURCES foo_test.cc DEPS sdk_foo test_support)
# Test doubles go in a testing/ subfolder, as a library only tests link:
#   orv_library(sdk_foo_testing HEADERS testing/fake_foo.h DEPS sdk_foo)

# orv_library(NAME [SOURCES a.cc ...] [HEADERS a.h testing/b.h ...]
#             [DEPS x ...] [PRIVATE_DEPS y ...])
#   A static library, or a header-only one when there are no SOURCES.
#   HEADERS: paths relative to the current directory; default: its *.h (not
#   those of subfolders; name them all when listing any).
#   DEPS: packages this package's headers include (its users see them too).
#   PRIVATE_DEPS: packages only its .cc files include.
function(orv_library name)
  cmake_parse_arguments(A "" "" "SOURCES;HEADERS;DEPS;PRIVATE_DEPS" ${ARGN})
  if(A_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "orv_library(${name}): unknown arguments ${A_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT A_HEADERS)
    file(GLOB A_HEADERS CONFIGURE_DEPENDS RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}"
      "${CMAKE_CURRENT_SOURCE_DIR}/*.h")
  endif()

  set(staged "${CMAKE_BINARY_DIR}/include/${name}")
  # Cleared first: a header taken out of the list must stop being visible.
  file(REMOVE_RECURSE "${staged}")
  file(RELATIVE_PATH here "${CMAKE_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  set(links "")
  foreach(header IN LISTS A_HEADERS)
    set(source "${CMAKE_CURRENT_SOURCE_DIR}/${header}")
    if(NOT EXISTS "${source}")
      message(FATAL_ERROR "orv_library(${name}): no header ${header}")
    endif()
    get_filename_component(dir "${staged}/${here}/${header}" DIRECTORY)
    file(MAKE_DIRECTORY "${dir}")
    file(CREATE_LINK "${source}" "${staged}/${here}/${header}" SYMBOLIC)
    list(APPEND links "${staged}/${here}/${header}")
  endforeach()

  if(A_SOURCES)
    add_library(${name} STATIC ${A_SOURCES})
    set(scope PUBLIC)
    target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  else()
    if(A_PRIVATE_DEPS)
      message(FATAL_ERROR "orv_library(${name}): a header-only library has no PRIVATE_DEPS")
    endif()
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
  # The staged tree is the include directory. As a header set it is also
  # checked: each header must compile alone with what the package publishes,
  # so a header that includes a PRIVATE_DEPS header fails the build.
  if(links)
    target_sources(${name} ${scope} FILE_SET HEADERS BASE_DIRS "${staged}" FILES ${links})
    set_target_properties(${name} PROPERTIES VERIFY_INTERFACE_HEADER_SETS ON)
  endif()
endfunction()

# orv_test(NAME SOURCES a_test.cc DEPS x y [LABELS l]): one GoogleTest binary,
# one ctest entry. It sees the headers of its DEPS only.
function(orv_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(A_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "orv_test(${name}): unknown arguments ${A_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT ORV_TESTS)
    # Without GoogleTest: a target that is never built, so that the settings
    # its package makes on it still apply.
    add_executable(${name} EXCLUDE_FROM_ALL ${A_SOURCES})
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    ORV_BINARY_DIR="${CMAKE_BINARY_DIR}"
    ORV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  add_test(NAME ${name} COMMAND ${name})
  if(A_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}")
  endif()
endfunction()
