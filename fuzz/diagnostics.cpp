// The page's diagnostics snapshot: any JSON value is appended as one line of at most 64 KiB or
// refused whole, and the line reads back as the value that was sent.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "fuzz.h"
#include "segmentation.h"

// Each input is parsed as JSON, written through write_diagnostics to a file of its own, and read
// back for the checks.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvanta;
  namespace seg = desktop::segmentation;
  // Built on the first input and kept for the whole process, so later inputs reuse one folder.
  static const std::string file = [] {
    std::string name = (std::filesystem::temp_directory_path() / "orvanta-fuzz-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) fuzz::broken("no temporary folder");
    return name + "/diagnostics.jsonl";
  }();
  // With exceptions off, malformed input gives a discarded value, which ends the run early.
  const auto snapshot = nlohmann::json::parse(data, data + size, nullptr, false);
  if (snapshot.is_discarded()) return 0;
  // The writer appends, so a line left by the previous input would break the one-line check.
  std::filesystem::remove(file);
  const shell::EnvLookup env = [](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == seg::kDiagnosticsVariable) return file;
    return std::nullopt;
  };
  const auto written = seg::write_diagnostics(snapshot, env);
  // If a refusal left no file, the open fails and the text stays empty.
  std::ifstream in(file, std::ios::binary);
  std::stringstream lines;
  lines << in.rdbuf();
  const auto text = lines.str();
  if (!written) {
    fuzz::check(written.error() == seg::kSnapshotTooLarge, "only a large snapshot is refused");
    fuzz::check(text.empty(), "a refused snapshot writes nothing");
    return 0;
  }
  // The first newline must be the last byte: "{}\n" has size 3 and its newline at 2.
  fuzz::check(!text.empty() && text.back() == '\n' && text.find('\n') == text.size() - 1,
              "a snapshot is one line");
  // The extra byte is the closing newline.
  fuzz::check(text.size() <= seg::kMaxSnapshotBytes + 1, "a line is at most 64 KiB");
  const auto again = nlohmann::json::parse(text, nullptr, false);
  fuzz::check(again == snapshot, "the line reads back as the snapshot");
  return 0;
}
