# The offline segmenter's files, copied from npm's packages into apps/desktop/ui/engine/vendor/
# before any asset table packs the web root, each checked against the hash committed in
# apps/desktop/vendor.sha256. The model is made by scripts/selfie-model.mjs from npm's selfie
# segmentation model; nothing is fetched. Without node_modules (scripts/setup not run) the folder
# stays empty and the preview falls back to the native segmenter only.
set(vendor_dir ${CMAKE_SOURCE_DIR}/apps/desktop/ui/engine/vendor)
set(vendor_list ${CMAKE_SOURCE_DIR}/apps/desktop/vendor.sha256)
set(modules ${CMAKE_SOURCE_DIR}/node_modules)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${vendor_list} ${CMAKE_SOURCE_DIR}/package-lock.json
             ${CMAKE_SOURCE_DIR}/scripts/selfie-model.mjs)

# Where each vendored file comes from (its place under the vendor folder, then its source).
set(vendor_sources
    "vision_bundle.mjs|${modules}/@mediapipe/tasks-vision/vision_bundle.mjs"
    "wasm/vision_wasm_module_internal.js|${modules}/@mediapipe/tasks-vision/wasm/vision_wasm_module_internal.js"
    "wasm/vision_wasm_module_internal.wasm|${modules}/@mediapipe/tasks-vision/wasm/vision_wasm_module_internal.wasm"
    "selfie_segmenter.tflite|${CMAKE_BINARY_DIR}/vendor/selfie_segmenter.tflite")

find_program(NODE node)
if(NOT EXISTS ${modules}/@mediapipe/tasks-vision OR NOT NODE)
  message(WARNING "node_modules is missing (run scripts/setup): the offline segmenter is not vendored")
  return()
endif()

file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/vendor)
execute_process(
  COMMAND ${NODE} ${CMAKE_SOURCE_DIR}/scripts/selfie-model.mjs
          ${modules}/@mediapipe/selfie_segmentation/selfie_segmentation.tflite
          ${CMAKE_BINARY_DIR}/vendor/selfie_segmenter.tflite
  RESULT_VARIABLE made)
if(NOT made EQUAL 0)
  message(FATAL_ERROR "scripts/selfie-model.mjs could not make the offline segmenter's model")
endif()

file(STRINGS ${vendor_list} vendor_lines REGEX "^[0-9a-f]+  ")
foreach(entry IN LISTS vendor_sources)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 source)
  set(expected "")
  foreach(line IN LISTS vendor_lines)
    if(line MATCHES "^([0-9a-f]+)  (.+)$" AND CMAKE_MATCH_2 STREQUAL name)
      set(expected ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(NOT expected)
    message(FATAL_ERROR "${name} has no hash in ${vendor_list}")
  endif()
  file(SHA256 ${source} actual)
  if(NOT actual STREQUAL expected)
    message(FATAL_ERROR "${source} does not have the hash that ${vendor_list} lists for ${name}")
  endif()
  set(copy ${vendor_dir}/${name})
  set(have "")
  if(EXISTS ${copy})
    file(SHA256 ${copy} have)
  endif()
  if(NOT have STREQUAL expected)
    get_filename_component(folder ${copy} DIRECTORY)
    file(MAKE_DIRECTORY ${folder})
    file(COPY_FILE ${source} ${copy} ONLY_IF_DIFFERENT)
  endif()
endforeach()
