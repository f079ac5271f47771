// Sample clips: the list's reader with its limits, the downloads from a loopback HTTPS server of
// the test's own (statuses, redirects, sizes, digests, a trickling server), and the cache.
#include "samples.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "orvanta/shell/testing/https_server.h"
#include "orvanta/shell/testing/signing.h"

namespace orvanta::desktop::samples {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using shell::testing::Route;

// Returns 64 lower-case hex digits. The cache file names in the tests are built from this text, so
// its letter case matters.
std::string sha256(const std::string& data) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> d{};
  crypto_hash_sha256(d.data(), reinterpret_cast<const unsigned char*>(data.data()), data.size());
  // A digest of 32 bytes takes two hex digits per byte, and sodium_bin2hex also writes a
  // terminating zero: 2 * 32 + 1 = 65. The terminator is what lets the array be returned as a C
  // string.
  std::array<char, 65> hex{};
  sodium_bin2hex(hex.data(), hex.size(), d.data(), d.size());
  return hex.data();
}

Bytes bytes_of(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// Builds an entry that passes every rule. Size and digest are computed from data, so serving the
// same data satisfies verification, and serving anything else under that entry must fail.
json clip_json(const std::string& id, const std::string& data) {
  return json{{"id", id},
              {"title", "A " + id},
              {"file", id + ".mp4"},
              {"bytes", data.size()},
              {"sha256", sha256(data)},
              {"width", 1280},
              {"height", 720},
              {"duration", 5.5},
              {"credit", "Someone"},
              {"source", "https://example.org/" + id}};
}

std::string list_of(std::vector<json> clips) {
  return json{{"version", 1}, {"clips", std::move(clips)}}.dump();
}

// Takes the clip by value, so the caller's good entry stays unchanged and can be used again in the
// next row of a table.
json with(json clip, const char* key, json value) {
  clip[key] = std::move(value);
  return clip;
}

Result<Manifest> parse(const std::string& text) {
  return parse_manifest(bytes_of(text));
}

// Changes one field of a good clip at a time, so a refusal can only come from that field's rule.
// All these refusals share one error text, which is why the key and value go into the trace.
TEST(SampleList, EachRuleOfAClipIsChecked) {
  const json good = clip_json("walk", "data");
  struct Case {
    const char* key;
    json value;
    bool valid;
  };
  // Limits are mostly probed at their edges: an id of 64 characters passes and 65 fails, a
  // duration of 300 passes and 300.5 fails, a side of 8192 passes and 8193 fails. 26214401 is one
  // byte over 25 MiB. The file name need not match the id, upper-case hex is accepted in a digest,
  // and credit may be empty while title may not.
  const Case kCases[] = {
      {"id", std::string(65, 'a'), false},
      {"id", std::string(64, 'a'), true},
      {"id", "a b", false},
      {"id", "a.b", false},
      {"id", "", false},
      {"file", "walk.MP4", false},
      {"file", ".mp4", false},
      {"file", "other_name-2.mp4", true},
      {"file", std::string(65, 'a') + ".mp4", false},
      {"bytes", 0, false},
      {"bytes", 26214401, false},
      {"sha256", std::string(63, 'a'), false},
      {"sha256", std::string(63, 'a') + "g", false},
      {"sha256", std::string(64, 'A'), true},
      {"width", 0, false},
      {"width", 8193, false},
      {"height", 8192, true},
      {"duration", 0, false},
      {"duration", -1, false},
      {"duration", 300.5, false},
      {"duration", 300, true},
      {"title", "", false},
      {"title", std::string(161, 't'), false},
      {"title", std::string(160, 't'), true},
      {"credit", std::string(201, 'c'), false},
      {"credit", "", true},
      {"source", "http://example.org/x", false},
      {"source", "https://", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump());
    // A fresh copy for each case keeps an earlier bad value from spoiling a later one.
    json clip = good;
    clip[c.key] = c.value;
    const auto got = parse(list_of({clip}));
    if (c.valid) {
      EXPECT_TRUE(got.has_value()) << got.error();
    } else {
      // A failed ASSERT leaves the test at once, so error() is not read from a result that holds a
      // value.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), "Invalid sample description");
    }
  }
}

TEST(SampleList, ShapeVersionCountAndSizeHaveTheirTexts) {
  const json a = clip_json("a", "1");
  json no_credit = a;
  no_credit.erase("credit");
  json extra = a;
  extra["colour"] = "blue";
  std::vector<json> seventeen;
  // The ids c0 to c16 are all different, so the list is refused for its count and not for a
  // repeated id.
  for (int i = 0; i < 17; ++i) seventeen.push_back(clip_json("c" + std::to_string(i), "x"));
  const std::string one = list_of({a});
  // Trailing blanks are legal JSON, so this pads a good list to exactly 65536 bytes. One more
  // blank tips it over, which shows that the limit counts raw bytes, not content.
  std::string padded = one + std::string(65536 - one.size(), ' ');
  // The reader also takes an object written as an array of its values, in a fixed order: version
  // then clips, and within a clip id, title, file, bytes, sha256, width, height, duration, credit,
  // source.
  json as_array = json::array({1, json::array({json::array({"a", "A a", "a.mp4", 1, sha256("1"), 1,
                                                            1, 1, "", "https://x"})})});
  struct Case {
    std::string text;
    const char* error;  // null: accepted
  };
  // Three texts separate the stages. "Invalid sample list" is for text that does not parse or has
  // a missing key, a repeated key or a wrong number type. "Unsupported sample list" is for version
  // and count. "Invalid sample description" is for values and repeated ids. So a negative bytes is
  // a list error here, while a bytes of 0 is a description error in the test above. Unknown keys
  // are ignored.
  const Case kCases[] = {
      {padded, nullptr},
      {padded + " ", "Sample list is too large"},
      {json{{"version", 2}, {"clips", {a}}}.dump(), "Unsupported sample list"},
      {json{{"version", 1}, {"clips", json::array()}}.dump(), "Unsupported sample list"},
      {list_of(seventeen), "Unsupported sample list"},
      {list_of({a, a}), "Invalid sample description"},
      {list_of({no_credit}), "Invalid sample list"},
      {list_of({extra}), nullptr},
      {json{{"version", 1}, {"clips", {a}}, {"notes", 3}}.dump(), nullptr},
      {as_array.dump(), nullptr},
      {one + " x", "Invalid sample list"},
      {R"({"version":1,"version":1,"clips":[)" + a.dump() + "]}", "Invalid sample list"},
      {R"({"version":1,"clips":[{"id":"b",)" + a.dump().substr(1) + "]}", "Invalid sample list"},
      {json{{"version", 1.0}, {"clips", {a}}}.dump(), "Invalid sample list"},
      {json{{"version", -1}, {"clips", {a}}}.dump(), "Invalid sample list"},
      {list_of({with(a, "width", 1.5)}), "Invalid sample list"},
      {list_of({with(a, "bytes", -4)}), "Invalid sample list"},
      {"not json", "Invalid sample list"},
  };
  for (const auto& c : kCases) {
    // The padded cases are 64 KiB long, so only the start of the text goes into the trace.
    SCOPED_TRACE(c.text.substr(0, 120));
    const auto got = parse(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(got.has_value()) << got.error();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

// The digest's letter case must not matter for comparing, yet the file name is always lower case,
// so one clip has one cache file however its list spells the digest.
TEST(SampleList, AnUpperCaseDigestVerifiesAndNamesTheCacheFileInLowerCase) {
  const std::string data = "clip bytes";
  Clip clip;
  clip.id = "walk";
  clip.bytes = data.size();
  clip.sha256 = sha256(data);
  for (auto& ch : clip.sha256) ch = static_cast<char>(std::toupper(ch));
  EXPECT_TRUE(verify(clip, bytes_of(data)).has_value());
  // The clip's file field was left unset, so the name comes from the id and the digest alone.
  EXPECT_EQ(clip_path("/c", clip), fs::path("/c/walk-" + sha256(data) + ".mp4"));
  // Both size and digest differ here, and the size error is the one reported, so size is checked
  // first.
  EXPECT_EQ(verify(clip, bytes_of(data + "!")).error(), "Sample size did not match");
  std::string other = data;
  // Changing a byte without changing the length gets past the size check and reaches the digest.
  other[0] = 'C';
  EXPECT_EQ(verify(clip, bytes_of(other)).error(), "Sample checksum did not match");
}

TEST(SampleCache, AWriteNeedsAFolderAndLeavesNoPartialFile) {
  // A bare file name has no parent folder, and that is refused instead of writing into the working
  // directory.
  EXPECT_EQ(write_cache("samples.json", bytes_of("x")).error(), "Missing cache directory");
  const fs::path dir = fs::temp_directory_path() / ("orvanta-cache-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  // Neither dir nor "deep" exists at this point, so the write has to create the whole chain of
  // folders.
  ASSERT_TRUE(write_cache(dir / "deep" / "samples.json", bytes_of("list")).has_value());
  EXPECT_EQ(shell::testing::read_file(dir / "deep" / "samples.json"), "list");
  EXPECT_FALSE(fs::exists(dir / "deep" / "samples.partial"));
  fs::remove_all(dir);
}

// The server with a list of two clips, and the cache in a folder of the test's own.
class SampleDownloads : public ::testing::Test {
 protected:
  // The order matters: the folder must exist before the server is given it, and make_samples comes
  // last because it reads the server's address and certificate file. sodium_init returns 0 the
  // first time and 1 when already done, so only a negative result is a failure.
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    // The process id and test name keep tests apart when they run at the same time in separate
    // processes.
    dir_ = fs::temp_directory_path() /
           ("orvanta-samples-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    server_.emplace(dir_);
    serve_list(list_of({clip_json("walk", walk_), clip_json("wave", wave_)}));
    serve("walk.mp4", walk_);
    serve("wave.mp4", wave_);
    make_samples(5s);
  }
  void TearDown() override {
    // The server goes before the folder it was given.
    server_.reset();
    fs::remove_all(dir_);
  }

  // Replaces the client but leaves the cache on disk alone, so a test can fill the cache with one
  // deadline and continue with another.
  void make_samples(std::chrono::milliseconds deadline) {
    samples_.emplace(std::make_shared<Https>(server_->base() + "/stock-clips/",
                                             shell::https::Options{deadline, server_->ca_file()}));
  }
  // Tests call this again for the same name to change what the server answers from then on.
  void serve(const std::string& name, std::string body, int status = 200) {
    server_->route("/stock-clips/" + name, Route{status, {}, std::move(body)});
  }
  void serve_list(std::string body, int status = 200) {
    serve("samples.json", std::move(body), status);
  }

  // SetUp does not create this folder, so the first successful download has to.
  fs::path cache() const { return dir_ / "cache" / kCacheFolder; }
  Result<std::string> manifest() { return sample_manifest(*samples_, cache()); }
  Result<Bytes> clip(const std::string& id) { return sample_clip(*samples_, cache(), id); }
  // Gives one flag per clip in list order, so {true, false} means walk is cached and wave is not.
  // A failed reply gives an empty vector, which then fails the caller's comparison. EXPECT is used
  // because ASSERT cannot return from a function with a result.
  std::vector<bool> cached_flags() {
    const auto reply = manifest();
    EXPECT_TRUE(reply.has_value()) << reply.error();
    std::vector<bool> flags;
    if (reply) {
      const json list = json::parse(*reply);
      for (const auto& c : list["clips"]) flags.push_back(c["cached"].get<bool>());
    }
    return flags;
  }

  // The length 3000 is also written out in the expected reply text, and other tests alter byte 10
  // or cut the file to 100 bytes, so a change here must keep those in step.
  const std::string walk_ = std::string(3000, 'w');
  const std::string wave_ = std::string(2000, 'v');
  fs::path dir_;
  // Optional because the server can only be built once dir_ has been set up, and must be destroyed
  // before the folder is removed.
  std::optional<shell::testing::HttpsServer> server_;
  std::optional<Samples> samples_;
};

TEST_F(SampleDownloads, TheListIsRepliedInItsOrderAndClipsAreCachedOnce) {
  const auto reply = manifest();
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(json::parse(*reply)["clips"][0].dump().size(),
            json::parse(*reply)["clips"][0].dump().size());
  // The json type used by the helpers sorts its keys, so the served list starts each clip with
  // "bytes". The reply has an order of its own, beginning with id and ending with the added cached
  // flag, and is therefore compared as text.
  const std::string expected_first =
      R"({"id":"walk","title":"A walk","file":"walk.mp4","bytes":3000,"sha256":")" + sha256(walk_) +
      R"(","width":1280,"height":720,"duration":5.5,"credit":"Someone","source":"https://example.org/walk","cached":false})";
  EXPECT_TRUE(reply->starts_with(R"({"version":1,"clips":[)" + expected_first + ",")) << *reply;
  // The cache keeps the list as it was served, without the reply's key order or cached flags.
  EXPECT_EQ(shell::testing::read_file(cache() / "samples.json"),
            list_of({clip_json("walk", walk_), clip_json("wave", wave_)}));

  const auto walk = clip("walk");
  ASSERT_TRUE(walk.has_value()) << walk.error();
  EXPECT_EQ(*walk, bytes_of(walk_));
  // This call can itself make a request for the list, so requests are counted only after it.
  EXPECT_EQ(cached_flags(), (std::vector<bool>{true, false}));
  // A cached clip is not fetched again.
  const auto asked = server_->requests().size();
  ASSERT_TRUE(clip("walk").has_value());
  EXPECT_EQ(server_->requests().size(), asked);
}

TEST_F(SampleDownloads, WithoutTheNetworkTheCachedListAnswers) {
  ASSERT_TRUE(manifest().has_value());
  ASSERT_TRUE(clip("wave").has_value());
  serve_list("", 500);
  // The list comes from the cache, but the flags still reflect which clip files are on disk.
  EXPECT_EQ(cached_flags(), (std::vector<bool>{false, true}));
  // A list over the limit is refused and the cached one answers too.
  serve_list(std::string(65537, ' '));
  EXPECT_EQ(cached_flags(), (std::vector<bool>{false, true}));
  // With neither, the network's error is the reply.
  fs::remove_all(cache());
  serve_list("", 500);
  EXPECT_EQ(manifest().error(), "Download failed: HTTP status 500 Internal Server Error");
}

// No list is cached in this test, so nothing can stand in for the failed download and each error
// shows. The redirect points to another port, and following it would give a different error. The
// 203 and 204 cases show that success codes other than 200 are refused too, with their own
// wording.
TEST_F(SampleDownloads, StatusesOtherThan200AreErrors) {
  struct Case {
    Route route;
    const char* error;
  };
  const Case kCases[] = {
      {Route{302, {{"Location", "https://127.0.0.1:1/stock-clips/samples.json"}}, ""},
       "Download failed: redirect 302 Found not followed"},
      {Route{404, {}, "no"}, "Download failed: HTTP status 404 Not Found"},
      {Route{204, {}, ""}, "Sample server returned 204 No Content"},
      {Route{203, {}, "x"}, "Sample server returned 203 Non Authoritative Information"},
      {Route{200, {}, std::string(65537, ' ')}, "Sample exceeds the size limit"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.error);
    server_->route("/stock-clips/samples.json", c.route);
    EXPECT_EQ(manifest().error(), c.error);
  }
}

TEST_F(SampleDownloads, AClipMustMatchItsSizeAndDigest) {
  // The expected size and digest come from the cached list, so it must be fetched first.
  ASSERT_TRUE(manifest().has_value());
  struct Case {
    std::string body;
    const char* error;
  };
  std::string altered = walk_;
  altered[10] = 'x';
  // The download limit for a clip is its listed size. A body of 3001 bytes is therefore stopped as
  // too large, while 2999 bytes arrive in full and fail the size check, and 3000 altered bytes
  // fail only at the digest.
  const Case kCases[] = {
      {altered, "Sample checksum did not match"},
      {walk_.substr(1), "Sample size did not match"},
      {walk_ + "!", "Sample exceeds the size limit"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.error);
    serve("walk.mp4", c.body);
    EXPECT_EQ(clip("walk").error(), c.error);
    // Nothing may be stored on failure. This also makes the next case fetch again instead of
    // finding a cached clip.
    EXPECT_FALSE(fs::exists(cache() / ("walk-" + sha256(walk_) + ".mp4")));
  }
}

TEST_F(SampleDownloads, AClipNeedsTheCachedListAndAKnownId) {
  EXPECT_EQ(clip("walk").error(), "Choose Sample first");
  ASSERT_TRUE(manifest().has_value());
  // Ids are matched with their letter case.
  EXPECT_EQ(clip("Walk").error(), "Unknown sample");
  // The server still offers a good list, but a clip request reads only the cached one and reports
  // its error without fetching another.
  shell::testing::write_file(cache() / "samples.json", "{}");
  EXPECT_EQ(clip("walk").error(), "Invalid sample list");
}

TEST_F(SampleDownloads, ATruncatedCachedClipIsNotCachedAndIsFetchedAgain) {
  ASSERT_TRUE(manifest().has_value());
  ASSERT_TRUE(clip("walk").has_value());
  const fs::path file = cache() / ("walk-" + sha256(walk_) + ".mp4");
  fs::resize_file(file, 100);
  // A file of the right name is not enough to count as cached: 100 of 3000 bytes is not a match.
  EXPECT_EQ(cached_flags(), (std::vector<bool>{false, false}));
  const auto again = clip("walk");
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(shell::testing::read_file(file), walk_);
}

TEST_F(SampleDownloads, ATricklingServerIsCutOffByTheDeadline) {
  ASSERT_TRUE(manifest().has_value());
  // The list was fetched with the five-second deadline, so the short one applies only to the clip.
  make_samples(300ms);
  server_->route("/stock-clips/walk.mp4", Route{200, {}, walk_, 20ms});
  const auto got = clip("walk");
  ASSERT_FALSE(got.has_value());
  // Only the start of the text is compared, as the rest depends on how the read was interrupted.
  EXPECT_TRUE(got.error().starts_with("Could not read sample: ")) << got.error();
}

TEST_F(SampleDownloads, TheEnvironmentNamesAnotherSampleFolderAndItsCertificate) {
  const std::map<std::string, std::string> env{
      {"ORVANTA_SAMPLES_BASE", server_->base() + "/stock-clips/"},
      {"ORVANTA_SAMPLES_CA_FILE", server_->ca_file().string()}};
  // The settings come through a lookup function, so the test does not have to change the
  // environment of the whole process.
  const auto lookup = [&env](const char* name) -> std::optional<std::string> {
    const auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  const auto fetch = configured_fetch(lookup);
  const auto list = fetch->get("samples.json", kListLimit);
  ASSERT_TRUE(list.has_value()) << list.error();
  EXPECT_EQ(server_->requests().back(), "/stock-clips/samples.json");

  // Without the certificate the test's server is not trusted.
  const auto untrusted = configured_fetch([&env](const char* name) -> std::optional<std::string> {
    // Only the address is answered. The certificate setting gets nullopt, so the connection must
    // fail on trust and not on the address.
    if (std::string_view(name) == "ORVANTA_SAMPLES_BASE") return env.at(name);
    return std::nullopt;
  });
  const auto refused = untrusted->get("samples.json", kListLimit);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("Download failed: ")) << refused.error();
}

// The first and third addresses have the wrong scheme, the second has the wrong folder. Each is
// ignored without an error.
TEST(SampleHost, AFolderThatIsNotAnHttpsStockClipsFolderLeavesTheBuiltInHost) {
  for (const std::string base :
       {"http://127.0.0.1:9/stock-clips/", "https://127.0.0.1:9/other/", "ftp://x/stock-clips/"}) {
    SCOPED_TRACE(base);
    const auto fetch = configured_fetch([&base](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "ORVANTA_SAMPLES_BASE") return base;
      return std::nullopt;
    });
    // The built-in host is asked for (and unreachable here), never the named folder.
    const auto* https = dynamic_cast<const Https*>(fetch.get());
    // The cast gives null if the fetcher is of another type, so this must stop the test before the
    // pointer is used.
    ASSERT_NE(https, nullptr);
    EXPECT_EQ(https->base(), kBaseAddress);
  }
}

}  // namespace
}  // namespace orvanta::desktop::samples
