# Compiles two one-line files the way a layer is compiled: the core layer's
# view of the tree, then the formats layer's. The first includes a format
# header from core and must fail for want of the file; the second includes a
# codec header from a format and must compile.
function(compile_snippet layers snippet result output)
  set(flags -std=c++20 -fsyntax-only)
  foreach(l ${layers})
    list(APPEND flags -I${LAYERS}/${l})
  endforeach()
  execute_process(COMMAND ${COMPILER} ${flags} ${SNIPPETS}/${snippet}
                  RESULT_VARIABLE code ERROR_VARIABLE err OUTPUT_VARIABLE out)
  set(${result} ${code} PARENT_SCOPE)
  set(${output} "${out}${err}" PARENT_SCOPE)
endfunction()

compile_snippet("core" core_includes_format.cpp code text)
if(code EQUAL 0)
  message(FATAL_ERROR "core compiled an include of a format header")
endif()
if(NOT text MATCHES "formats/png/png.h")
  message(FATAL_ERROR "core failed for another reason than the format header:\n${text}")
endif()

compile_snippet("formats;codecs;processing;core" format_includes_codec.cpp code text)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "formats could not include a codec header:\n${text}")
endif()
message(STATUS "layer direction holds")
