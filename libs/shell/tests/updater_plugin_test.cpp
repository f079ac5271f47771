// The updater plug-in against a loopback HTTPS server of the test's own: semantic versions, the
// feed, signatures made by the minisign tool, the bundle swap and the downloads' limits.
#include "orvanta/shell/updater.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "orvanta/shell/https.h"
#include "orvanta/shell/testing/https_server.h"
#include "orvanta/shell/testing/signing.h"

namespace orvanta::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HttpsServer;
using testing::Route;

// Table-driven: each row gives two versions and the sign that comparing the first with the second
// must have, and a second list holds texts that must not parse at all.
TEST(SemanticVersions, ReadAndRanked) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  // Some rows would come out differently under plain text comparison. As text, "0.10.0" sorts
  // below "0.9.9" because '1' is less than '9'; by number 10 beats 9, so the row expects 1. In the
  // same way beta.2 ranks below beta.11. A pre-release ranks below its release, and build metadata
  // after the plus sign does not count, so the last row expects 0.
  const Case kCases[] = {
      {"0.2.1", "0.2.1", 0},
      {"0.2.1", "0.2.2", -1},
      {"0.10.0", "0.9.9", 1},
      {"1.0.0-rc.1", "1.0.0", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-rc.1", "1.0.0-beta.11", 1},
      {"1.0.0+build.5", "1.0.0", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    const auto a = semver::parse(c.a);
    const auto b = semver::parse(c.b);
    // Stops here if either side failed to parse, since the next step dereferences both optionals.
    ASSERT_TRUE(a && b);
    const int got = semver::compare(*a, *b);
    // Folds the result to -1, 0 or 1, so the table checks only the sign: a result of 7 becomes 1
    // and -3 becomes -1.
    EXPECT_EQ((got > 0) - (got < 0), c.order);
  }
  // Besides wrong part counts, these cover leading zeros in the core and in a numeric pre-release
  // part (01.2.3, 1.2.3-01), and empty identifiers after the hyphen, after the plus sign and
  // between two dots.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.2.3-", "1.2.3-01",
                          "1.2.x", "1.2.3+", "-1.2.3", "1.2.3-a..b"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(semver::parse(bad).has_value());
  }
}

// A folder of the test's own with the server, the keys, the installed bundle and a signed
// update of it.
class SignedUpdates : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time in separate folders. A
    // process id can come round again, so whatever an earlier run left under this name is removed
    // before the folder is filled.
    dir_ = fs::temp_directory_path() /
           ("orvanta-updater-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "new");
    fs::create_directories(dir_ / "installed");
    // The server can only be made once its folder exists, which is why the member is an optional.
    // offer(), config() and options() dereference it and so work only between SetUp and TearDown.
    server_.emplace(dir_);
    keys_ = testing::make_keys(dir_, "release");
    testing::make_bundle(dir_ / "installed", "version 0.2.1");
    testing::make_bundle(dir_ / "new", "version 0.3.0");
    // Tests sign this archive and serve its bytes, so it must stay unchanged after this point. A
    // test that needs damaged bytes alters a copy in memory.
    testing::archive_bundle(dir_ / "new", payload());
  }
  void TearDown() override {
    // The server was built on this folder, so it is gone before the folder is deleted.
    server_.reset();
    fs::remove_all(dir_);
  }

  fs::path payload() const { return dir_ / "Orvanta-0.3.0.tar.gz"; }
  fs::path installed() const { return dir_ / "installed" / "Orvanta.app"; }

  // Serves the payload (or other bytes) and a feed that offers it with the signature.
  void offer(const std::string& version, const std::string& signature,
             std::optional<std::string> bytes = std::nullopt) {
    // Nothing here checks that signature and bytes belong together, which lets a test offer a
    // mismatched pair on purpose.
    server_->route("/update.tar.gz",
                   Route{200, {}, bytes ? *bytes : testing::read_file(payload())});
    feed(nlohmann::json{{"version", version},
                        {"url", server_->base() + "/update.tar.gz"},
                        {"signature", signature},
                        {"notes", "Sharper edges."}}
             .dump());
  }
  void feed(std::string document) {
    // Tests call this again and again for the same path and rely on the latest document replacing
    // the one before.
    server_->route("/latest.json", Route{200, {}, std::move(document)});
  }

  // The current version is the number that the offered versions are ranked against; it matches the
  // text in the installed bundle's executable.
  UpdaterConfig config() const {
    UpdaterConfig c;
    c.endpoints = {server_->base() + "/latest.json"};
    c.pubkey = keys_.setting();
    c.current_version = "0.2.1";
    c.timeout = 5s;
    return c;
  }
  // Limits keep their defaults here. A test that needs others changes its own copy and passes that
  // to check() or download().
  SignedUpdaterOptions options() const {
    SignedUpdaterOptions o;
    o.bundle = installed();
    o.https.ca_file = server_->ca_file();
    return o;
  }
  // A failure to build and a failure to check come back through the same error, so callers look in
  // one place. Success has two forms: a pointer to an update, or a null pointer when nothing newer
  // is offered. The updater itself is destroyed on return, so the tests also rely on the update
  // staying usable without it.
  PluginResult<std::unique_ptr<Update>> check(SignedUpdaterOptions o) const {
    auto updater = SignedUpdater(std::move(o)).build(config());
    if (!updater) return std::unexpected(updater.error());
    return (*updater)->check();
  }
  PluginResult<std::unique_ptr<Update>> check() const { return check(options()); }
  // The check must find an update; the download's answer.
  PluginResult<std::vector<std::uint8_t>> download(SignedUpdaterOptions o) const {
    auto update = check(std::move(o));
    // The ASSERT macros return without a value and cannot be used in a function that returns a
    // result, so this only records the failure and the next line guards the dereference.
    EXPECT_TRUE(update.has_value() && *update) << (update ? "no update" : update.error());
    if (!update || !*update) return std::unexpected(std::string("no update"));
    return (*update)->download({}, {});
  }

  fs::path dir_;
  std::optional<HttpsServer> server_;
  testing::KeyPair keys_;
};

TEST_F(SignedUpdates, AGoodUpdateIsVerifiedAndReplacesTheWholeBundle) {
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
    // The previous pass installed 0.3.0. Without putting the old bundle back, the second pass
    // would find the new text even if its install did nothing.
    testing::make_bundle(dir_ / "installed", "version 0.2.1");
    offer("0.3.0",
          testing::sign(keys_, payload(), "timestamp:1 file:Orvanta-0.3.0.tar.gz", legacy));
    auto update = check();
    ASSERT_TRUE(update.has_value()) << update.error();
    ASSERT_TRUE(*update);
    EXPECT_EQ((*update)->version(), "0.3.0");
    int chunks = 0;
    bool done = false;
    auto bytes = (*update)->download([&](std::size_t, std::optional<std::uint64_t>) { ++chunks; },
                                     [&] { done = true; });
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    EXPECT_TRUE(done);
    // The download hands back the archive byte for byte, and install() is given exactly these
    // bytes.
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), testing::read_file(payload()));
    ASSERT_TRUE((*update)->install(*bytes).has_value());
    EXPECT_EQ(testing::read_file(testing::bundle_executable(dir_ / "installed")), "version 0.3.0");
    // A folder deep in the bundle must exist as well, so replacing the executable alone would not
    // be enough.
    EXPECT_TRUE(
        fs::is_directory(installed() / "Contents/Library/SystemExtensions/x.systemextension"));
    // Nothing is left beside the bundle: the old one went once the new one was in place.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "installed"), fs::directory_iterator()),
              1);
  }
}

TEST_F(SignedUpdates, OnlyANewerVersionIsOffered) {
  // One signature serves every row because it covers the archive, not the version that the feed
  // names, and these rows stop at the check without downloading.
  const std::string signature = testing::sign(keys_, payload(), "t");
  struct Case {
    const char* version;
    bool offered;
  };
  // A pre-release counts by its rank: 0.2.1-beta.1 is below the current 0.2.1 and is not offered,
  // while 1.0.0-rc.1 is above it and is.
  const Case kCases[] = {{"0.2.0", false}, {"0.2.1", false}, {"0.2.1-beta.1", false},
                         {"0.2.2", true},  {"0.10.0", true}, {"1.0.0-rc.1", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.version);
    offer(c.version, signature);
    const auto update = check();
    // An older or equal version is not an error: the result holds a value, and only the pointer
    // inside is null.
    ASSERT_TRUE(update.has_value()) << update.error();
    EXPECT_EQ(static_cast<bool>(*update), c.offered);
  }
}

TEST_F(SignedUpdates, ABadSignatureIsAnError) {
  const auto other = testing::make_keys(dir_, "other");
  const std::string good = testing::sign(keys_, payload(), "timestamp:1");
  std::string tampered_comment = good;
  // Both texts are 11 characters long, so only the trusted comment changes. The file's own
  // signature still matches, and the failure must come from the check on the comment.
  tampered_comment.replace(tampered_comment.find("timestamp:1"), 11, "timestamp:2");
  std::string tampered_file = testing::read_file(payload());
  // Flips one bit in the middle and keeps the length, so only a check of the content can notice.
  tampered_file[tampered_file.size() / 2] ^= 0x01;
  struct Case {
    const char* what;
    std::string signature;
    std::optional<std::string> bytes;
    const char* error;
  };
  const Case kCases[] = {
      {"tampered file", good, tampered_file, "The update's signature did not verify"},
      {"tampered trusted comment", tampered_comment, std::nullopt,
       "The update's trusted comment did not verify"},
      {"another key", testing::sign(other, payload(), "timestamp:1"), std::nullopt,
       "The update was signed with another key"},
      {"not a signature", "hello", std::nullopt, "The update's signature is malformed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    offer("0.3.0", c.signature, c.bytes);
    // download() first expects check() to find the update, even when the signature is just
    // "hello". Signature errors therefore belong to the download step, not to the check.
    const auto bytes = download(options());
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error(), c.error);
  }
}

TEST_F(SignedUpdates, TheFeedAndTheDownloadAreBounded) {
  offer("0.3.0", testing::sign(keys_, payload(), "t"));
  auto small = options();
  // Tries both sides of the boundary. For an archive of 1000 bytes, a limit of 999 is refused and,
  // after the increment below, a limit of 1000 is accepted: the limit itself is still allowed.
  small.download_limit = fs::file_size(payload()) - 1;
  const auto over = download(small);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(),
            "The update is larger than " + std::to_string(small.download_limit) + " bytes");
  small.download_limit += 1;
  EXPECT_TRUE(download(small).has_value());

  // 70000 blanks are over the limit and are not valid JSON either, so the expected text also shows
  // that size is judged before the document is parsed.
  feed(std::string(70000, ' '));
  const auto big_feed = check();
  ASSERT_FALSE(big_feed.has_value());
  EXPECT_EQ(big_feed.error(), "The update feed is larger than 65536 bytes");
}

TEST_F(SignedUpdates, FeedFailuresHaveTheirTexts) {
  struct Case {
    Route route;
    std::string error;
  };
  // The redirect is reported as an answer and not followed. A feed without a signature gets the
  // same text as one that is not JSON. The plain HTTP download address is refused during the
  // check, before anything is fetched from it.
  const Case kCases[] = {
      {Route{404, {}, "gone"}, "The update feed answered 404 Not Found"},
      {Route{302, {{"Location", "https://127.0.0.1:1/latest.json"}}, ""},
       "The update feed answered 302 Found"},
      {Route{200, {}, "not json"}, "The update feed is not a valid feed document"},
      {Route{200, {}, R"({"version":"0.3.0","url":"https://x/"})"},
       "The update feed is not a valid feed document"},
      {Route{200, {}, R"({"version":"three","url":"https://x/","signature":"s"})"},
       "The update feed names an invalid version: three"},
      {Route{200, {}, R"({"version":"0.3.0","url":"http://x/u.tar.gz","signature":"s"})"},
       "The update's address is not HTTPS: http://x/u.tar.gz"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.error);
    server_->route("/latest.json", c.route);
    const auto got = check();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.error);
  }
}

TEST_F(SignedUpdates, TheServerIsTrustedOnlyThroughTheTestsCertificate) {
  offer("0.3.0", "s");
  auto system_store = options();
  // Everything else stays as in the passing tests, so the missing certificate file is the only
  // reason left for the failure. The signature "s" is never reached.
  system_store.https.ca_file.reset();
  const auto got = check(system_store);
  ASSERT_FALSE(got.has_value());
  // Only the start of the text is fixed; the rest describes the connection failure and is shown if
  // the test fails.
  EXPECT_TRUE(got.error().starts_with("Could not download update feed: ")) << got.error();
}

TEST_F(SignedUpdates, BuildingRefusesAPlainFeedAndABadKey) {
  auto plain = config();
  plain.endpoints = {"http://127.0.0.1/latest.json"};
  auto bad_key = config();
  bad_key.pubkey = "bm90IGEga2V5Cg==";
  auto none = config();
  none.endpoints.clear();
  struct Case {
    UpdaterConfig config;
    const char* error;
  };
  const Case kCases[] = {
      {plain, "The update feed address is not HTTPS: http://127.0.0.1/latest.json"},
      {bad_key, "The update public key is invalid: not a minisign public key"},
      {none, "No update feed is configured"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.error);
    // Calls build() directly, so the errors are known to come from building and not from a later
    // check.
    const auto built = SignedUpdater(options()).build(c.config);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error(), c.error);
  }
  // The build's own settings are a valid feed address and key.
  auto own = build_updater_config();
  // The version is set by hand so that this part depends only on the configured address and key.
  own.current_version = "0.2.1";
  const auto built = SignedUpdater().build(own);
  EXPECT_TRUE(built.has_value()) << built.error();
}

TEST_F(SignedUpdates, ABadArchiveLeavesTheInstalledBundleAlone) {
  fs::create_directories(dir_ / "outside/other");
  testing::write_file(dir_ / "outside/other/file", "x");
  // The -C option makes the names in the archive relative, so its first entry is "other/", the
  // name that the expected error quotes. Naming the format keeps the archive independent of tar's
  // default.
  ASSERT_TRUE(testing::run("tar --format=ustar -C '" + (dir_ / "outside").string() + "' -czf '" +
                           (dir_ / "outside.tar.gz").string() + "' other"));
  fs::create_directories(dir_ / "linked/Orvanta.app/Contents");
  // tar stores the link itself and does not follow it, so the archive holds an entry of a third
  // kind inside an otherwise acceptable bundle name.
  fs::create_symlink("/etc/passwd", dir_ / "linked/Orvanta.app/Contents/link");
  ASSERT_TRUE(testing::run("tar --format=ustar -C '" + (dir_ / "linked").string() + "' -czf '" +
                           (dir_ / "linked.tar.gz").string() + "' Orvanta.app"));
  struct Case {
    std::string bytes;
    const char* error;
  };
  const Case kCases[] = {
      {"not an archive", "the update archive is damaged"},
      {testing::read_file(dir_ / "outside.tar.gz"),
       "the update archive holds a name outside Orvanta.app: other/"},
      {testing::read_file(dir_ / "linked.tar.gz"),
       "the update archive holds an entry that is neither a file nor a folder: "
       "Orvanta.app/Contents/link"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.error);
    const std::vector<std::uint8_t> bytes(c.bytes.begin(), c.bytes.end());
    // Installs directly, without feed or signature, so the archive checks are tested alone. The
    // limit of 1048576 bytes is far above these small archives and cannot be what stops them.
    const auto done = install_bundle(bytes, installed(), std::size_t{1} << 20);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), c.error);
    // The old executable must be intact, and the count below must still be one, so a failed
    // install may leave no partly unpacked bundle beside it.
    EXPECT_EQ(testing::read_file(testing::bundle_executable(dir_ / "installed")), "version 0.2.1");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "installed"), fs::directory_iterator()),
              1);
  }
  const auto payload_bytes = testing::read_file(payload());
  // This archive is a good one; only the limit of 1024 bytes, which applies to the unpacked size,
  // makes it fail.
  const auto too_big = install_bundle(
      std::vector<std::uint8_t>(payload_bytes.begin(), payload_bytes.end()), installed(), 1024);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error(), "the update archive unpacks to more than 1024 bytes");
}

// ---- the shared HTTPS fetch ------------------------------------------------------------------

TEST_F(SignedUpdates, FetchReadsExactlyToItsLimitAndNoFurther) {
  server_->route("/body", Route{200, {}, std::string(100, 'x')});
  https::Options o{5s, server_->ca_file()};
  const auto exact = https::get(server_->base() + "/body", 100, o);
  ASSERT_TRUE(exact.has_value()) << exact.error().text;
  EXPECT_FALSE(exact->over_limit);
  EXPECT_EQ(exact->body.size(), 100u);
  const auto over = https::get(server_->base() + "/body", 99, o);
  // Going over the limit is not a failure of the fetch: the result holds a value with the flag
  // set, and the caller decides what to report.
  ASSERT_TRUE(over.has_value());
  EXPECT_TRUE(over->over_limit);
  // Here the length is announced, so the fetch may stop before reading that far; the test allows
  // any size up to the limit plus one.
  EXPECT_LE(over->body.size(), 100u);
  // A length the server does not announce (the body ends with the connection) is cut at
  // limit + 1 as it is read.
  Route unannounced{200, {}, std::string(100000, 'y')};
  unannounced.announce_length = false;
  server_->route("/unannounced", unannounced);
  const auto cut = https::get(server_->base() + "/unannounced", 10, o);
  ASSERT_TRUE(cut.has_value()) << cut.error().text;
  EXPECT_TRUE(cut->over_limit);
  // With a limit of 10, one byte more is read to learn that the body goes on, which gives 11 of
  // the 100000 bytes.
  EXPECT_EQ(cut->body.size(), 11u);
  // A body of exactly the limit that ends with the connection counts as complete, not as cut off
  // or over the limit.
  const auto whole = https::get(server_->base() + "/unannounced", 100000, o);
  ASSERT_TRUE(whole.has_value()) << whole.error().text;
  EXPECT_FALSE(whole->over_limit);
  EXPECT_EQ(whole->body.size(), 100000u);
}

TEST_F(SignedUpdates, OneDeadlineBoundsAServerThatTrickles) {
  // Each pause of 20 ms is far shorter than the 300 ms allowed, so a timeout that started afresh
  // with every read would not fire. Only a deadline over the whole request ends this one. The
  // limit of 4096 is above the 1000 bytes served and plays no part.
  server_->route("/slow", Route{200, {}, std::string(1000, 'z'), 20ms});
  const auto got =
      https::get(server_->base() + "/slow", 4096, https::Options{300ms, server_->ca_file()});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().in_body);
}

TEST_F(SignedUpdates, FetchSpeaksOnlyHttps) {
  const auto got = https::get("http://127.0.0.1:1/x", 10, https::Options{1s, std::nullopt});
  ASSERT_FALSE(got.has_value());
  // The refusal must come before any body is read, unlike the trickling server above, where the
  // failure falls inside the body.
  EXPECT_FALSE(got.error().in_body);
}

}  // namespace
}  // namespace orvanta::shell
