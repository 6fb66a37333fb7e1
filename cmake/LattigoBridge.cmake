# Builds the Lattigo bridge (Go, src/hebase/lattigo/go) into liblattigo.so with
# -buildmode=c-shared and provides it as the imported target kestrova_lattigo.
#
# Needs Go 1.24 or later: a go from GO_EXECUTABLE, PATH or Go's standard
# install location; an older go (Debian's golang-1.23-go) builds with the
# go1.24.0 toolchain that the Go module proxy serves. The Go module and build
# caches stay where Go keeps them (outside the checkout).

set(KESTROVA_GO_MIN_VERSION "1.24")
set(KESTROVA_GO_TOOLCHAIN "go1.24.0")

find_program(GO_EXECUTABLE go
  HINTS ENV GOROOT
  PATHS /usr/local/go/bin /usr/lib/go-1.24/bin /usr/lib/go-1.23/bin /usr/lib/go/bin
  PATH_SUFFIXES bin)
if(NOT GO_EXECUTABLE)
  message(FATAL_ERROR "Go ${KESTROVA_GO_MIN_VERSION} or later is needed to build the Lattigo backend "
                      "(run scripts/setup.sh, or set GO_EXECUTABLE)")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env GOTOOLCHAIN=local "${GO_EXECUTABLE}" env GOVERSION
  OUTPUT_VARIABLE KESTROVA_GO_VERSION OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE go_rc)
if(NOT go_rc EQUAL 0)
  message(FATAL_ERROR "${GO_EXECUTABLE} does not run")
endif()
string(REGEX REPLACE "^go" "" KESTROVA_GO_VERSION "${KESTROVA_GO_VERSION}")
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

set(KESTROVA_LATTIGO_DIR "${PROJECT_SOURCE_DIR}/src/hebase/lattigo/go")
set(KESTROVA_LATTIGO_LIB "${PROJECT_BINARY_DIR}/liblattigo.so")
file(GLOB KESTROVA_LATTIGO_SOURCES CONFIGURE_DEPENDS
  "${KESTROVA_LATTIGO_DIR}/*.go" "${KESTROVA_LATTIGO_DIR}/*.h")
add_custom_command(
  OUTPUT "${KESTROVA_LATTIGO_LIB}"
  COMMAND ${CMAKE_COMMAND} -E env ${KESTROVA_GO_ENV} CGO_ENABLED=1 GOFLAGS=-mod=readonly
          "${GO_EXECUTABLE}" build -buildmode=c-shared -trimpath
          -ldflags=-extldflags=-Wl,-soname,liblattigo.so
          -o "${KESTROVA_LATTIGO_LIB}" .
  WORKING_DIRECTORY "${KESTROVA_LATTIGO_DIR}"
  DEPENDS ${KESTROVA_LATTIGO_SOURCES} "${KESTROVA_LATTIGO_DIR}/go.mod" "${KESTROVA_LATTIGO_DIR}/go.sum"
  COMMENT "Building the Lattigo bridge (Go)"
  VERBATIM)
add_custom_target(kestrova_lattigo_build DEPENDS "${KESTROVA_LATTIGO_LIB}")
add_library(kestrova_lattigo SHARED IMPORTED GLOBAL)
set_target_properties(kestrova_lattigo PROPERTIES
  IMPORTED_LOCATION "${KESTROVA_LATTIGO_LIB}"
  IMPORTED_SONAME "liblattigo.so")
add_dependencies(kestrova_lattigo kestrova_lattigo_build)
