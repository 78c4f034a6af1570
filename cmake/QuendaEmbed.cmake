# quenda_embed_page(TARGET <target> DIR <folder> OUTPUT_FUNCTION <name>)
#
# Compiles every file of <folder> (recursively; names starting with a dot are
# left out) into <target>, Brotli-compressed, and generates
#   void <name>(quenda::desktop::Context& context);
# which adds them to a context under their keys ("/index.html", ...) together
# with the "sha256-<base64>" policy source of every script. Include the
# declaration as "<name>.hpp" (a qualified name "a::b::f" gives "a_b_f.hpp").
#
# Rebuilds when a file changes; adding or removing a file re-runs CMake.
# The compressor is the host tool `quenda_embed` (platform/desktop/tools).
function(quenda_embed_page)
  cmake_parse_arguments(E "" "TARGET;DIR;OUTPUT_FUNCTION" "" ${ARGN})
  if(NOT E_TARGET OR NOT E_DIR OR NOT E_OUTPUT_FUNCTION)
    message(FATAL_ERROR "quenda_embed_page: TARGET, DIR and OUTPUT_FUNCTION are required")
  endif()
  get_filename_component(dir "${E_DIR}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  if(NOT IS_DIRECTORY "${dir}")
    message(FATAL_ERROR "quenda_embed_page: ${dir} is not a folder")
  endif()
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${dir}/*")
  list(FILTER files EXCLUDE REGEX "/\\.[^/]*$")
  list(SORT files)

  string(REPLACE "::" "_" stem "${E_OUTPUT_FUNCTION}")
  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/quenda_embed/${E_TARGET}")
  set(out_cpp "${out_dir}/${stem}.cpp")
  set(out_hpp "${out_dir}/${stem}.hpp")
  add_custom_command(
    OUTPUT "${out_cpp}" "${out_hpp}"
    COMMAND quenda_embed "${E_OUTPUT_FUNCTION}" "${out_cpp}" "${out_hpp}" "${dir}" ${files}
    DEPENDS quenda_embed ${files}
    COMMENT "Embedding the page in ${dir}"
    VERBATIM)
  target_sources(${E_TARGET} PRIVATE "${out_cpp}" "${out_hpp}")
  target_include_directories(${E_TARGET} PRIVATE "${out_dir}")
  target_link_libraries(${E_TARGET} PRIVATE quenda_desktop)
endfunction()
