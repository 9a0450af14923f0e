# The link graph of our own targets, written when the build is generated to
# ${CMAKE_BINARY_DIR}/link-graph.tsv for the layer check (scripts/check-layers.py,
# test kovra_layer_check), which compares it with the layer table of
# docs/architecture.md.
#
# One line per library or program:
#   name <TAB> type <TAB> folder <TAB> test <TAB> linked targets (space separated)
# folder is the target's source folder relative to the top; test is 1 for test
# support (test, benchmark and fuzz programs, libraries whose sources or include
# folders are all in a tests/, testing/ or fuzz/ folder); the linked targets are
# our own (imported and system libraries left out), from what the target links
# itself and what it passes on to those that link it.

function(_kovra_targets_below dir out)
  get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _kovra_targets_below(${sub} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# True when every path in the list lies in a tests/, testing/ or fuzz/ folder
# of the source tree (the folders above the tree do not count).
function(_kovra_all_test_paths paths out)
  set(result FALSE)
  foreach(p IN LISTS paths)
    if(p MATCHES "^\\$<")
      continue()
    endif()
    if(IS_ABSOLUTE "${p}")
      file(RELATIVE_PATH p ${CMAKE_SOURCE_DIR} ${p})
    endif()
    if(p MATCHES "(^|/)(tests|testing|fuzz)(/|$)")
      set(result TRUE)
    else()
      set(${out} FALSE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

function(kovra_write_link_graph)
  _kovra_targets_below(${CMAKE_SOURCE_DIR} targets)
  set(lines "")
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|INTERFACE_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(dir ${t} SOURCE_DIR)
    file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR} ${dir})
    if(folder STREQUAL "")
      set(folder ".")
    endif()

    set(test 0)
    if(type STREQUAL "EXECUTABLE")
      get_target_property(out ${t} RUNTIME_OUTPUT_DIRECTORY)
      if(out MATCHES "^${CMAKE_BINARY_DIR}/(tests|fuzz|bench)(/|$)")
        set(test 1)
      endif()
    endif()
    if(NOT test)
      if(type STREQUAL "INTERFACE_LIBRARY")
        get_target_property(paths ${t} INTERFACE_INCLUDE_DIRECTORIES)
      else()
        get_target_property(paths ${t} SOURCES)
        list(TRANSFORM paths PREPEND "${dir}/" REGEX "^[^/$]")
      endif()
      if(paths)
        _kovra_all_test_paths("${paths}" only)
        if(only)
          set(test 1)
        endif()
      endif()
    endif()

    set(links "")
    foreach(prop LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(items ${t} ${prop})
      if(NOT items)
        continue()
      endif()
      foreach(item IN LISTS items)
        # $<LINK_ONLY:x> is how a static library passes on its private links.
        string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
        if(item MATCHES "^::@" OR item MATCHES "[$<>]" OR NOT TARGET ${item})
          continue()
        endif()
        get_target_property(real ${item} ALIASED_TARGET)
        if(real)
          set(item ${real})
        endif()
        get_target_property(imported ${item} IMPORTED)
        if(NOT imported AND NOT item STREQUAL t)
          list(APPEND links ${item})
        endif()
      endforeach()
    endforeach()
    list(REMOVE_DUPLICATES links)
    list(JOIN links " " links)
    string(APPEND lines "${t}\t${type}\t${folder}\t${test}\t${links}\n")
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/link-graph.tsv.new "${lines}")
  file(COPY_FILE ${CMAKE_BINARY_DIR}/link-graph.tsv.new ${CMAKE_BINARY_DIR}/link-graph.tsv ONLY_IF_DIFFERENT)
  file(REMOVE ${CMAKE_BINARY_DIR}/link-graph.tsv.new)
endfunction()

# After every folder has been read, so that every target and link is known.
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL kovra_write_link_graph)

if(KOVRA_BUILD_TESTS)
  find_program(KOVRA_PYTHON3 python3 REQUIRED)
  add_test(NAME kovra_layer_check
    COMMAND ${KOVRA_PYTHON3} ${CMAKE_SOURCE_DIR}/scripts/check-layers.py
            ${CMAKE_SOURCE_DIR}/docs/architecture.md ${CMAKE_BINARY_DIR}/link-graph.tsv)
endif()
