# Core library, extension modules and the staged package.
#
# Core sources:      cpp/src/<area>/**/*.cpp            -> zavo_camera_sdk/.libs/libzavo_core.so
#                                                          (a folder that is no package: not listed as a module)
# Binding glue:      bindings/common/*.cpp              -> zavo_bindings_common (static), linked into every module
#                    bindings/<area>/_glue/*.cpp        -> zavo_bindings_<area> (static), linked into that area's modules;
#                                                          it links the glue of the areas it depends on (ZAVO_GLUE_DEPENDS_<area>)
# Extension modules: bindings/<area>/**/<name>.cpp      -> zavo_camera_sdk.<area>.<...>.<name>
#                    bindings/<name>.cpp                -> zavo_camera_sdk.<name> (area "common")
# Test hooks:        bindings/_testing.cpp              -> zavo_camera_sdk._testing (private)

# Where libzavo_core.so lives, relative to the stage or install root.
set(ZAVO_CORE_LIB_DIR "zavo_camera_sdk/.libs")

set(ZAVO_WARNINGS -Wall -Wextra -Wshadow=local -Wnon-virtual-dtor -Wno-unused-parameter)
# The test run (scripts/setup --with-tests, scripts/test) builds with warnings as errors.
option(ZAVO_WERROR "treat compiler warnings in the kit's own code as errors" OFF)
# GCC 12's -Wrestrict misreads libstdc++'s own string concatenation ("literal" + std::string) when
# inlined; it stays a warning.
if(ZAVO_WERROR)
  list(APPEND ZAVO_WARNINGS -Werror -Wno-error=restrict)
endif()
# Binding code compiled without NDEBUG turns on pybind11's checks that the GIL is held on every
# reference count change (the exit tests run against such a build).
option(ZAVO_GIL_CHECKS "compile the binding code without NDEBUG (pybind11's GIL checks on)" OFF)
set(ZAVO_BINDING_OPTIONS ${ZAVO_WARNINGS})
if(ZAVO_GIL_CHECKS)
  list(APPEND ZAVO_BINDING_OPTIONS -UNDEBUG)
endif()

function(zavo_add_core)
  set(sources "")
  foreach(area IN LISTS ZAVO_AREAS)
    file(GLOB_RECURSE area_sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/cpp/src/${area}/*.cpp")
    list(APPEND sources ${area_sources})
  endforeach()
  add_library(zavo_core SHARED ${sources})
  target_include_directories(zavo_core PUBLIC "${PROJECT_SOURCE_DIR}/cpp/include")
  # Headers private to the core (e.g. mkv/libav.hpp), shared between its areas.
  target_include_directories(zavo_core PRIVATE "${PROJECT_SOURCE_DIR}/cpp/src")
  target_link_libraries(zavo_core PUBLIC ${OpenCV_LIBS} PkgConfig::LIBAV pthread)
  target_compile_options(zavo_core PRIVATE ${ZAVO_WARNINGS})
  target_link_options(zavo_core PRIVATE -Wl,--no-undefined)
  set_target_properties(zavo_core PROPERTIES
    CXX_VISIBILITY_PRESET default
    LIBRARY_OUTPUT_DIRECTORY "${ZAVO_STAGE_DIR}/${ZAVO_CORE_LIB_DIR}")
  install(TARGETS zavo_core LIBRARY DESTINATION "${ZAVO_CORE_LIB_DIR}")
endfunction()

# Python files, type stubs and the py.typed mark are linked into the staging folder so edits show
# without a rebuild.
function(zavo_add_python_package)
  file(GLOB_RECURSE py_files CONFIGURE_DEPENDS RELATIVE "${PROJECT_SOURCE_DIR}/python"
       "${PROJECT_SOURCE_DIR}/python/zavo_camera_sdk/*.py" "${PROJECT_SOURCE_DIR}/python/zavo_camera_sdk/*.pyi"
       "${PROJECT_SOURCE_DIR}/python/zavo_camera_sdk/py.typed")
  foreach(rel IN LISTS py_files)
    get_filename_component(dir "${ZAVO_STAGE_DIR}/${rel}" DIRECTORY)
    file(MAKE_DIRECTORY "${dir}")
    file(CREATE_LINK "${PROJECT_SOURCE_DIR}/python/${rel}" "${ZAVO_STAGE_DIR}/${rel}" SYMBOLIC)
  endforeach()
endfunction()

# A static library of binding glue, compiled once and linked into the modules that use it.
# The areas whose binding glue an area's glue and modules use (beside common), as the core's
# areas depend on each other. An area without glue files of its own still gets an interface
# target that carries the glue of these.
set(ZAVO_GLUE_DEPENDS_mkv "")
set(ZAVO_GLUE_DEPENDS_cameras "")
set(ZAVO_GLUE_DEPENDS_calibration "")
set(ZAVO_GLUE_DEPENDS_platform "")
set(ZAVO_GLUE_DEPENDS_engines "")
set(ZAVO_GLUE_DEPENDS_inference calibration engines)
set(ZAVO_GLUE_DEPENDS_sources mkv calibration platform)
set(ZAVO_GLUE_DEPENDS_pipeline mkv calibration engines inference sources)

function(zavo_add_glue_library target)
  add_library(${target} STATIC ${ARGN})
  target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}/bindings")
  target_link_libraries(${target} PUBLIC zavo_core pybind11::module)
  target_compile_options(${target} PRIVATE ${ZAVO_BINDING_OPTIONS})
endfunction()

function(zavo_add_module source rel_dir name glue)
  string(REPLACE "/" "_" tag "${rel_dir}")
  set(target "zavo_mod_${tag}_${name}")
  pybind11_add_module(${target} MODULE NO_EXTRAS "${source}")
  set_target_properties(${target} PROPERTIES OUTPUT_NAME "${name}")
  target_link_libraries(${target} PRIVATE zavo_core ${glue} zavo_bindings_common)
  target_compile_options(${target} PRIVATE ${ZAVO_BINDING_OPTIONS})
  # $ORIGIN-relative path back to the package root, then into its .libs folder.
  set(rpath "$ORIGIN")
  if(NOT rel_dir STREQUAL "")
    string(REGEX MATCHALL "[^/]+" parts "${rel_dir}")
    foreach(part IN LISTS parts)
      string(APPEND rpath "/..")
    endforeach()
  endif()
  string(APPEND rpath "/.libs")
  set(pkg_dir "zavo_camera_sdk")
  if(NOT rel_dir STREQUAL "")
    set(pkg_dir "zavo_camera_sdk/${rel_dir}")
  endif()
  set_target_properties(${target} PROPERTIES
    INSTALL_RPATH "${rpath}" BUILD_RPATH "${rpath}" BUILD_WITH_INSTALL_RPATH ON
    LIBRARY_OUTPUT_DIRECTORY "${ZAVO_STAGE_DIR}/${pkg_dir}")
  install(TARGETS ${target} LIBRARY DESTINATION "${pkg_dir}")
  set_property(GLOBAL APPEND PROPERTY ZAVO_MODULE_TARGETS ${target})
endfunction()

function(zavo_add_extension_modules)
  file(GLOB glue_sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/bindings/common/*.cpp")
  zavo_add_glue_library(zavo_bindings_common ${glue_sources})

  if("common" IN_LIST ZAVO_AREAS)
    file(GLOB root_modules CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/bindings/*.cpp")
    foreach(src IN LISTS root_modules)
      get_filename_component(name "${src}" NAME_WE)
      zavo_add_module("${src}" "" "${name}" "")
    endforeach()
    # The private test-hook module carries the hooks of each area that is built.
    if(TARGET zavo_mod___testing)
      foreach(area IN LISTS ZAVO_AREAS)
        string(TOUPPER "${area}" upper)
        target_compile_definitions(zavo_mod___testing PRIVATE "ZAVO_WITH_${upper}")
      endforeach()
    endif()
  endif()
  # Each area's glue target: a static library of its _glue/*.cpp, or an interface target when it
  # has none; either links the glue of the areas it depends on (those that are built).
  foreach(area IN LISTS ZAVO_AREAS)
    if(area STREQUAL "common")
      continue()
    endif()
    set(glue "zavo_bindings_${area}")
    file(GLOB area_glue CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/bindings/${area}/_glue/*.cpp")
    if(area_glue)
      zavo_add_glue_library(${glue} ${area_glue})
      set(scope PUBLIC)
    else()
      add_library(${glue} INTERFACE)
      set(scope INTERFACE)
    endif()
    target_link_libraries(${glue} ${scope} zavo_bindings_common)
    foreach(dep IN LISTS ZAVO_GLUE_DEPENDS_${area})
      if(dep IN_LIST ZAVO_AREAS)
        target_link_libraries(${glue} ${scope} "zavo_bindings_${dep}")
      endif()
    endforeach()
    file(GLOB_RECURSE area_modules CONFIGURE_DEPENDS RELATIVE "${PROJECT_SOURCE_DIR}/bindings"
         "${PROJECT_SOURCE_DIR}/bindings/${area}/*.cpp")
    list(FILTER area_modules EXCLUDE REGEX "^${area}/_glue/")
    foreach(rel IN LISTS area_modules)
      get_filename_component(rel_dir "${rel}" DIRECTORY)
      get_filename_component(name "${rel}" NAME_WE)
      zavo_add_module("${PROJECT_SOURCE_DIR}/bindings/${rel}" "${rel_dir}" "${name}" ${glue})
    endforeach()
  endforeach()
  # The test-hook module reaches into the glue of every area that is built.
  if(TARGET zavo_mod___testing)
    foreach(area IN LISTS ZAVO_AREAS)
      if(NOT area STREQUAL "common")
        target_link_libraries(zavo_mod___testing PRIVATE "zavo_bindings_${area}")
      endif()
    endforeach()
  endif()
endfunction()
