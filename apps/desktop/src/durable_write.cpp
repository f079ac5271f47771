/*
 * Writes until the text is used up, then flushes and closes, keeping the first error and closing
 * the descriptor on every path after a successful open.
 */
#include "durable_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace orvanta::desktop::durable_write {

std::error_code write_flushed(const std::filesystem::path& path, std::string_view text, mode_t mode,
                              bool exclusive) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  const int fd = ::open(path.c_str(), flags, mode);
  if (fd < 0) return {errno, std::generic_category()};
  std::error_code error;
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = {errno, std::generic_category()};
      break;
    }
    // A write may take less than it was offered: of 10 bytes with 4 written, 6 remain for the next
    // turn.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (!error && ::fsync(fd) != 0) error = {errno, std::generic_category()};
  if (::close(fd) != 0 && !error) error = {errno, std::generic_category()};
  return error;
}

}  // namespace orvanta::desktop::durable_write
