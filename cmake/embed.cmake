# ruvo_embed(TARGET NAME FILE...)
#
# Builds the bytes of FILE..., joined in the order given, into TARGET as a read-only
#   const std::string_view NAME;
# NAME is a qualified C++ name such as ruvo::commands::catalogJSONL; declare it in a header as
#   namespace ruvo::commands { extern const std::string_view catalogJSONL; }
# The view is constant-initialised (usable from any static initialiser) and points at bytes that
# live as long as the program. No FILE at all gives an empty view. The source is generated again
# whenever one of the files changes; callers that glob their files should use CONFIGURE_DEPENDS
# so that an added or removed file is noticed too.
include_guard(GLOBAL)

function(ruvo_embed target name)
  # Found from the function's own file: the guard above keeps variables set at inclusion from
  # reaching a second including folder.
  set(RUVO_EMBED_SCRIPT ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/embed_file.cmake)
  set(files ${ARGN})
  string(REGEX REPLACE "[^A-Za-z0-9_]" "_" stem "${name}")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embed/${stem}.cc)
  # A list would be split into separate arguments on the command line; "|" keeps it whole.
  string(JOIN "|" joined ${files})
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DRUVO_EMBED_NAME=${name} "-DRUVO_EMBED_FILES=${joined}"
            -DRUVO_EMBED_OUT=${out} -P ${RUVO_EMBED_SCRIPT}
    DEPENDS ${files} ${RUVO_EMBED_SCRIPT}
    COMMENT "Embedding ${name}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
