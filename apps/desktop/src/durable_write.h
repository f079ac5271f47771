// Writing a small file so that it is whole on the disk before anything renames it into place.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>
#include <system_error>

namespace orvanta::desktop::durable_write {

// Writes all of `text` to the file at `path` (created with `mode` before the umask, truncated
// when it exists; with `exclusive` it must not exist yet), through short writes and
// interruptions, and flushes it to the disk before closing it. The error is the first that
// happened; the file is left as it is either way.
std::error_code write_flushed(const std::filesystem::path& path, std::string_view text,
                              mode_t mode = 0666, bool exclusive = false);

}  // namespace orvanta::desktop::durable_write
