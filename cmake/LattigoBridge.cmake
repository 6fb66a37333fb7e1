# Builds the Lattigo bridge (Go, src/hebase/lattigo/go) into liblattigo.so with
# -buildmode=c-shared, beside the library, and provides the interface target
# kestrova_lattigo for the library: it builds the bridge first but does not link
# it. The library opens the bridge with dlopen on the first Lattigo call
# (latticpp::LattigoLibrary), so that loading the library starts no Go runtime
# and a process that never uses Lattigo can fork safely.
#
# Needs Go 1.24 or later: a go from GO_EXECUTABLE, PATH or Go's standard
# install location; an older go (Debian's golang-1.23-go) builds with the
# go1.24.0 toolchain that the Go module proxy serves. The Go module and build
# caches stay where Go keeps them (outside the checkout).

set(KESTROVA_GO_MIN_VERSION "1.24")
set(KESTROVA_GO_TOOLCHAIN "go1.24.0")

function(kestrova_go_version go out)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env GOTOOLCHAIN=local "${go}" env GOVERSION
    OUTPUT_VARIABLE v OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc ERROR_QUIET)
  if(rc EQUAL 0)
    string(REGEX REPLACE "^go" "" v "${v}")
    set(${out} "${v}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

# The candidates, in order: GO_EXECUTABLE, go on PATH, Go's standard location,
# then Debian's versioned packages (which build with the fetched toolchain).
if(NOT GO_EXECUTABLE)
  find_program(KESTROVA_GO_ON_PATH go NO_CACHE)
  set(candidates ${KESTROVA_GO_ON_PATH} /usr/local/go/bin/go)
  file(GLOB debian_gos /usr/lib/go-1.2*/bin/go)
  list(SORT debian_gos ORDER DESCENDING)
  list(APPEND candidates ${debian_gos})
  set(fallback "")
  foreach(c ${candidates})
    if(EXISTS "${c}")
      kestrova_go_version("${c}" v)
      if(v AND NOT v VERSION_LESS KESTROVA_GO_MIN_VERSION)
        set(GO_EXECUTABLE "${c}" CACHE FILEPATH "The go command that builds the Lattigo bridge")
        break()
      elseif(v AND NOT v VERSION_LESS "1.21" AND NOT fallback)
        set(fallback "${c}")
      endif()
    endif()
  endforeach()
  if(NOT GO_EXECUTABLE AND fallback)
    set(GO_EXECUTABLE "${fallback}" CACHE FILEPATH "The go command that builds the Lattigo bridge")
  endif()
endif()
if(NOT GO_EXECUTABLE)
  message(FATAL_ERROR "Go ${KESTROVA_GO_MIN_VERSION} or later is needed to build the Lattigo backend "
                      "(run scripts/setup.sh, or set GO_EXECUTABLE)")
endif()
kestrova_go_version("${GO_EXECUTABLE}" KESTROVA_GO_VERSION)
if(NOT KESTROVA_GO_VERSION)
  message(FATAL_ERROR "${GO_EXECUTABLE} does not run")
endif()
set(KESTROVA_GO_ENV)
if(KESTROVA_GO_VERSION VERSION_LESS KESTROVA_GO_MIN_VERSION)
  if(KESTROVA_GO_VERSION VERSION_LESS "1.21")
    message(FATAL_ERROR "Go ${KESTROVA_GO_VERSION} at ${GO_EXECUTABLE} is too old: "
                        "Go ${KESTROVA_GO_MIN_VERSION} or later is needed for the Lattigo backend")
  endif()
  set(KESTROVA_GO_ENV GOTOOLCHAIN=${KESTROVA_GO_TOOLCHAIN})
  message(STATUS "Lattigo bridge: Go ${KESTROVA_GO_VERSION} builds with toolchain ${KESTROVA_GO_TOOLCHAIN}")
else()
  message(STATUS "Lattigo bridge: Go ${KESTROVA_GO_VERSION} (${GO_EXECUTABLE})")
endif()

# The Go compiler's own parallelism follows KESTROVA_JOBS when it is set.
set(KESTROVA_GO_BUILD_FLAGS)
if(DEFINED ENV{KESTROVA_JOBS} AND "$ENV{KESTROVA_JOBS}" MATCHES "^[1-9][0-9]*$")
  set(KESTROVA_GO_BUILD_FLAGS -p $ENV{KESTROVA_JOBS})
endif()

set(KESTROVA_LATTIGO_DIR "${PROJECT_SOURCE_DIR}/src/hebase/lattigo/go")
set(KESTROVA_LATTIGO_LIB "${PROJECT_BINARY_DIR}/liblattigo.so")
file(GLOB KESTROVA_LATTIGO_SOURCES CONFIGURE_DEPENDS
  "${KESTROVA_LATTIGO_DIR}/*.go")
add_custom_command(
  OUTPUT "${KESTROVA_LATTIGO_LIB}"
  COMMAND ${CMAKE_COMMAND} -E env ${KESTROVA_GO_ENV} CGO_ENABLED=1 GOFLAGS=-mod=readonly
          "${GO_EXECUTABLE}" build ${KESTROVA_GO_BUILD_FLAGS} -buildmode=c-shared -trimpath
          -ldflags=-extldflags=-Wl,-soname,liblattigo.so
          -o "${KESTROVA_LATTIGO_LIB}" .
  WORKING_DIRECTORY "${KESTROVA_LATTIGO_DIR}"
  DEPENDS ${KESTROVA_LATTIGO_SOURCES} "${KESTROVA_LATTIGO_DIR}/go.mod" "${KESTROVA_LATTIGO_DIR}/go.sum"
  COMMENT "Building the Lattigo bridge (Go)"
  VERBATIM)
add_custom_target(kestrova_lattigo_build DEPENDS "${KESTROVA_LATTIGO_LIB}")
add_library(kestrova_lattigo INTERFACE)
add_dependencies(kestrova_lattigo kestrova_lattigo_build)
target_link_libraries(kestrova_lattigo INTERFACE ${CMAKE_DL_LIBS})
