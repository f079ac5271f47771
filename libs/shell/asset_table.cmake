# orvanta_asset_table(<target> <dir> [FUNCTION <name>])
# Compiles every file under <dir> into <target> as an asset table, each file gzip-compressed and
# keyed by its path from <dir> with a leading slash. The table is answered by
# orvanta::shell::<name>() (default: embedded_assets, declared in orvanta/shell/assets.h). The
# table is rewritten when a file changes and when one is added or removed (the glob is checked
# at every build).
function(orvanta_asset_table target dir)
  cmake_parse_arguments(A "" "FUNCTION" "" ${ARGN})
  if(NOT A_FUNCTION)
    set(A_FUNCTION embedded_assets)
  endif()
  get_filename_component(dir ${dir} ABSOLUTE)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${dir}/*)
  # Editor and system leftovers (names starting with a dot) are no part of the web root.
  list(FILTER files EXCLUDE REGEX "/\\.[^/]*$")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_${A_FUNCTION}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND orvanta_asset_pack ${out} ${A_FUNCTION} ${dir} ${files}
    DEPENDS orvanta_asset_pack ${files}
    COMMENT "Packing ${dir} into ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
