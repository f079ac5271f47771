// The extension manager stand-in: answers on the main queue only, keeps requests until they end,
// and never calls a delegate that is gone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvanta/platform/dispatch.h"
#include "orvanta/platform/process.h"
#include "orvanta/platform/sim/control.h"
#include "orvanta/platform/sim/extension_control.h"
#include "orvanta/platform/system_extensions.h"

namespace orvanta::platform {
namespace {

namespace ext = sim::extensions;

// Turns each callback into a line of text, in the order they come, so a test can compare a whole
// exchange at once.
class Recorder final : public sysext::RequestDelegate {
 public:
  sysext::ReplacementAction action_for_replacing(
      const sysext::Request&, const sysext::ExtensionProperties& existing,
      const sysext::ExtensionProperties& replacement) override {
    calls.push_back("replace " + existing.bundle_version + " with " + replacement.bundle_version);
    // Read when the question is asked, so a test that wants a refusal must set it before draining
    // the queue.
    return answer;
  }
  void needs_user_approval(const sysext::Request&) override { calls.push_back("approval"); }
  void did_finish(const sysext::Request&, sysext::RequestResult r) override {
    calls.push_back("finish " + std::to_string(static_cast<int>(r)));
  }
  void did_fail(const sysext::Request&, const sysext::Error& e) override {
    calls.push_back("fail " + std::to_string(e.code) + " " + e.localized_description);
  }
  std::vector<std::string> calls;
  sysext::ReplacementAction answer = sysext::ReplacementAction::Replace;
};

class ExtensionManagerSim : public testing::Test {
 protected:
  void SetUp() override {
    // Runs work left on the main queue before the reset, so that it cannot change the state this
    // test starts from.
    main_queue_drain();
    sim::reset();
  }
  void TearDown() override { sim::reset(); }

  std::shared_ptr<Recorder> submit(sysext::RequestKind kind) {
    auto delegate = std::make_shared<Recorder>();
    auto request = kind == sysext::RequestKind::Activation
                       ? sysext::activation_request_for_extension("x.CameraExtension",
                                                                  sysext::DelegateQueue::Main)
                       : sysext::deactivation_request_for_extension("x.CameraExtension",
                                                                    sysext::DelegateQueue::Main);
    // The delegate is attached before the request is submitted, so the first callback already has
    // a receiver. The caller must hold the returned pointer for as long as it expects callbacks.
    request->set_delegate(delegate);
    sysext::submit_request(std::move(request));
    return delegate;
  }
};

TEST_F(ExtensionManagerSim, AnswersInOrderOnTheMainQueue) {
  ext::Reply reply;
  reply.installed_version = "1";
  reply.needs_approval = true;
  reply.final = ext::Final::AfterReboot;
  // The reply is scripted before the submit it is meant for.
  ext::script_request(reply);
  ext::set_bundled_version("2");
  auto delegate = submit(sysext::RequestKind::Activation);
  // Submitting calls nothing back by itself; the answers wait for the drain.
  EXPECT_TRUE(delegate->calls.empty());
  main_queue_drain();
  // Installed version 1 against bundled version 2 raises the replacement question first. The
  // request then stops at the approval and stays open until approve() and another drain.
  EXPECT_EQ(delegate->calls, (std::vector<std::string>{"replace 1 with 2", "approval"}));
  EXPECT_EQ(ext::open_requests(), 1);
  ext::approve();
  main_queue_drain();
  EXPECT_EQ(delegate->calls.back(), "finish 1");
  EXPECT_EQ(ext::open_requests(), 0);
  // The request has finished, but with a reboot still due the extension does not count as
  // activated.
  EXPECT_FALSE(ext::activated());
}

TEST_F(ExtensionManagerSim, ARefusedReplacementFailsTheRequest) {
  ext::Reply reply;
  reply.installed_version = "1";
  ext::script_request(reply);
  auto delegate = std::make_shared<Recorder>();
  delegate->answer = sysext::ReplacementAction::Cancel;
  auto request =
      sysext::activation_request_for_extension("x.CameraExtension", sysext::DelegateQueue::Main);
  request->set_delegate(delegate);
  sysext::submit_request(request);
  main_queue_drain();
  // The first call is the replacement question, answered with Cancel; the second is the failure
  // that follows from it.
  ASSERT_EQ(delegate->calls.size(), 2u);
  EXPECT_EQ(delegate->calls[1], "fail 11 The request was canceled.");
}

TEST_F(ExtensionManagerSim, ADelegateThatIsGoneIsNotCalledButTheRequestStillEnds) {
  auto delegate = submit(sysext::RequestKind::Activation);
  std::weak_ptr<Recorder> watch = delegate;
  // Dropped after the submit but before the drain, so the answers find no delegate.
  delegate.reset();
  main_queue_drain();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(ext::open_requests(), 0);
  EXPECT_TRUE(ext::activated());
  // Beyond being closed, the request object itself has been freed.
  EXPECT_EQ(sim::live_objects("extension_request"), 0);
}

TEST_F(ExtensionManagerSim, ACompletedDeactivationRemovesTheExtension) {
  // With nothing scripted, an activation completes in one drain, without an approval step. That
  // gives the deactivation something to remove.
  auto on = submit(sysext::RequestKind::Activation);
  main_queue_drain();
  ASSERT_TRUE(ext::activated());
  auto off = submit(sysext::RequestKind::Deactivation);
  main_queue_drain();
  EXPECT_EQ(off->calls, std::vector<std::string>{"finish 0"});
  EXPECT_FALSE(ext::activated());
  // Ended requests stay in the submitted list, in order, so the deactivation is at index 1.
  ASSERT_EQ(ext::submitted().size(), 2u);
  EXPECT_EQ(ext::submitted()[1].kind, sysext::RequestKind::Deactivation);
}

TEST_F(ExtensionManagerSim, TheListingToolShowsWhereTheExtensionStands) {
  auto listing = [] {
    // The tool is run again on each call, so the text shows the state at that moment.
    const auto done = process::run("/usr/bin/systemextensionsctl", {"list"});
    return done ? done->standard_output : std::string("<not run>");
  };
  EXPECT_EQ(listing(), "0 extension(s)\n");
  ext::Reply reply;
  reply.needs_approval = true;
  ext::script_request(reply);
  auto delegate = submit(sysext::RequestKind::Activation);
  main_queue_drain();
  // The match starts at the tab before the identifier, which leaves the columns ahead of it
  // unchecked while the extension waits. The enabled row below is matched with its two stars and
  // team column.
  EXPECT_NE(
      listing().find("\tx.CameraExtension (1.0/1)\tOrvanta Camera\t[activated waiting for user]\n"),
      std::string::npos)
      << listing();
  ext::approve();
  main_queue_drain();
  EXPECT_NE(
      listing().find(
          "*\t*\tORVANTA000\tx.CameraExtension (1.0/1)\tOrvanta Camera\t[activated enabled]\n"),
      std::string::npos)
      << listing();
}

}  // namespace
}  // namespace orvanta::platform
