/*
 * Tests the requests that install and remove the camera extension, against a simulated system. A
 * test scripts the system's replies, makes its requests and drains the main queue, which both
 * submits them and delivers their answers. ext::approve stands for the user's consent, and its
 * effect needs another drain to arrive. Most tests gather activation results in answers_, and
 * pending() tells how many of the test's own requests have not ended. A request without a script
 * completes at once.
 */
#include "orvanta/vdevice_macos/activation.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "orvanta/platform/dispatch.h"
#include "orvanta/platform/sim/control.h"
#include "orvanta/platform/sim/extension_control.h"
#include "orvanta/vdevice_macos/vdevice_macos.h"

namespace orvanta::vdevice_macos::activation {
namespace {

namespace sim = platform::sim;
namespace ext = platform::sim::extensions;
namespace sysext = platform::sysext;
using core::OrvantaError;

// A reply that ends in an error of the system extension domain, the one whose codes
// failure_message puts into words.
ext::Reply failing(std::int64_t code, std::string description) {
  ext::Reply reply;
  reply.final = ext::Final::Failed;
  reply.error = {code, std::string(sysext::kErrorDomain), std::move(description)};
  return reply;
}

// A reply that first asks for approval and reaches `final` after ext::approve.
ext::Reply approval_then(ext::Final final) {
  ext::Reply reply;
  reply.needs_approval = true;
  reply.final = final;
  return reply;
}

class Activation : public testing::Test {
 protected:
  void SetUp() override {
    // Drained before the reset, so that work queued by an earlier test runs now and not in the
    // middle of this one.
    platform::main_queue_drain();
    sim::reset();
    // A request that an earlier test left open stays open: the reset made the system forget it,
    // so nothing will ever end it. Count only this test's own.
    left_open_ = pending_requests();
  }
  void TearDown() override {
    platform::main_queue_drain();
    sim::reset();  // forget requests left open on purpose
  }

  // Counted from the baseline taken in SetUp, so 0 means that this test's requests have ended even
  // when older ones are still open.
  std::size_t pending() const { return pending_requests() - left_open_; }

  // The callback keeps a pointer to the fixture and must not run after it is gone. TearDown drains
  // the queue while the fixture still exists.
  ActivationCallback collect() {
    return [this](ActivationResult r) { answers_.push_back(std::move(r)); };
  }

  std::vector<ActivationResult> answers_;
  std::size_t left_open_ = 0;
};

TEST_F(Activation, AnswersArriveOnlyWhenTheMainQueueRuns) {
  std::thread::id answered_on;
  // The requesting thread has ended before the queue is drained, so the answer cannot have come
  // from it. The thread id recorded in the callback then shows that the draining thread delivered
  // it.
  std::thread([&] {
    request_activation([&](ActivationResult r) {
      answered_on = std::this_thread::get_id();
      answers_.push_back(std::move(r));
    });
  }).join();
  EXPECT_TRUE(ext::submitted().empty());  // even the submission waits for the main queue

  // One drain covers the whole exchange: the submission, the system's reply and the callback.
  platform::main_queue_drain();
  ASSERT_EQ(ext::submitted().size(), 1u);
  EXPECT_EQ(ext::submitted()[0].kind, sysext::RequestKind::Activation);
  EXPECT_EQ(ext::submitted()[0].identifier, "app.orvanta.desktop.CameraExtension");
  ASSERT_EQ(answers_.size(), 1u);
  EXPECT_EQ(answers_[0], ActivationOutcome::Completed);
  EXPECT_EQ(answered_on, std::this_thread::get_id());
  EXPECT_EQ(pending(), 0u);
  EXPECT_EQ(ext::open_requests(), 0);
  EXPECT_TRUE(is_extension_installed());  // the activated extension published its camera
}

TEST_F(Activation, NeedsApprovalThenAFinalAnswer) {
  struct Case {
    ext::Reply reply;
    ActivationResult final;
  };
  // Approval can be followed by success, by success after a restart or by a failure. In the last
  // case the system's text loses its full stop inside the brackets.
  const Case kCases[] = {
      {approval_then(ext::Final::Completed), ActivationOutcome::Completed},
      {approval_then(ext::Final::AfterReboot), ActivationOutcome::AfterReboot},
      {[] {
         auto r = failing(sysext::kErrorRequestCanceled, "The user cancelled.");
         r.needs_approval = true;
         return r;
       }(),
       std::unexpected(OrvantaError::backend("The request was cancelled. (The user cancelled)"))},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.reply.final));
    answers_.clear();
    ext::script_request(c.reply);
    request_activation(collect());
    platform::main_queue_drain();
    ASSERT_EQ(answers_.size(), 1u);
    EXPECT_EQ(answers_[0], ActivationOutcome::NeedsApproval);
    EXPECT_EQ(pending(), 1u);  // the request stays open

    ext::approve();
    // Approval alone delivers nothing: the count stays at 1 until the queue is drained again.
    EXPECT_EQ(answers_.size(), 1u);
    platform::main_queue_drain();
    ASSERT_EQ(answers_.size(), 2u);
    EXPECT_EQ(answers_[1], c.final);
    EXPECT_EQ(pending(), 0u);
  }
}

TEST_F(Activation, AfterRebootDoesNotPublishTheCameraYet) {
  ext::Reply reply;
  reply.final = ext::Final::AfterReboot;
  ext::script_request(reply);
  request_activation(collect());
  platform::main_queue_drain();
  ASSERT_EQ(answers_.size(), 1u);
  EXPECT_EQ(answers_[0], ActivationOutcome::AfterReboot);
  EXPECT_FALSE(is_extension_installed());
}

TEST_F(Activation, FailureSentences) {
  struct Case {
    std::int64_t code;
    const char* description;
    const char* message;
  };
  // Codes 2, 3, 10 and 11 get a sentence of their own with the system's text in brackets, and
  // there the trailing full stops go: "Several stops..." becomes "Several stops", while "Asked?"
  // keeps its mark. An empty text leaves "()". Codes 1, 4 and 12 pass the system's text through
  // unchanged, full stop and all, even when it is empty.
  const Case kCases[] = {
      {2, "Missing entitlement.",
       "This build of Orvanta is not signed to install camera extensions. (Missing entitlement)"},
      {3, "The app is in the wrong place.",
       "Move Orvanta to the Applications folder and open it from there. (The app is in the wrong "
       "place)"},
      {3, "Several stops...",
       "Move Orvanta to the Applications folder and open it from there. "
       "(Several stops)"},
      {3, "Asked?", "Move Orvanta to the Applications folder and open it from there. (Asked?)"},
      {10, "Blocked.", "A security policy on this Mac blocks the camera extension. (Blocked)"},
      {11, "Cancelled.", "The request was cancelled. (Cancelled)"},
      {11, "", "The request was cancelled. ()"},
      {4, "Extension not found.", "Extension not found."},
      {1, "Unknown error.", "Unknown error."},
      {12, "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.code << " " << c.description);
    EXPECT_EQ(failure_message(c.code, c.description), c.message);

    // Through the system's answer, for either kind of request.
    answers_.clear();
    // Replies are used up in the order of the requests, so the first goes to the activation and
    // the second to the removal, both within the single drain below.
    ext::script_request(failing(c.code, c.description));
    request_activation(collect());
    std::vector<DeactivationResult> removals;
    ext::script_request(failing(c.code, c.description));
    request_deactivation([&](DeactivationResult r) { removals.push_back(std::move(r)); });
    platform::main_queue_drain();
    ASSERT_EQ(answers_.size(), 1u);
    ASSERT_EQ(removals.size(), 1u);
    EXPECT_EQ(answers_[0], std::unexpected(OrvantaError::backend(c.message)));
    EXPECT_EQ(removals[0], std::unexpected(OrvantaError::backend(c.message)));
    EXPECT_EQ(pending(), 0u);
  }
}

TEST_F(Activation, ADeactivationAnswersOnceAtTheEnd) {
  // Installs the extension first, so that its absence at the end is the work of the removal.
  request_activation(collect());
  platform::main_queue_drain();
  ASSERT_TRUE(is_extension_installed());

  std::vector<DeactivationResult> removals;
  ext::script_request(approval_then(ext::Final::Completed));
  request_deactivation([&](DeactivationResult r) { removals.push_back(std::move(r)); });
  platform::main_queue_drain();
  EXPECT_TRUE(removals.empty());  // approval is no answer for a removal
  EXPECT_EQ(pending(), 1u);
  ext::approve();
  platform::main_queue_drain();
  ASSERT_EQ(removals.size(), 1u);
  EXPECT_TRUE(removals[0].has_value());
  EXPECT_EQ(pending(), 0u);
  EXPECT_FALSE(is_extension_installed());
}

TEST_F(Activation, AnInstalledVersionIsAlwaysReplaced) {
  // The installed version is 0.9 and the bundled one 0.8, so a rule that replaces older versions
  // alone would fail here.
  ext::Reply reply;
  reply.installed_version = "0.9";
  ext::script_request(reply);
  ext::set_bundled_version("0.8");  // even an older one: the app works with what it carries
  request_activation(collect());
  platform::main_queue_drain();
  EXPECT_EQ(ext::replacement_answers(),
            std::vector<sysext::ReplacementAction>{sysext::ReplacementAction::Replace});
  ASSERT_EQ(answers_.size(), 1u);
  EXPECT_EQ(answers_[0], ActivationOutcome::Completed);
}

// Three requests overlap: the first completes after approval, the second never ends, and the third
// has no script and completes at once. A delegate or callback shared between them would send an
// answer to the wrong list.
TEST_F(Activation, EachOpenRequestKeepsItsOwnDelegateAndCallback) {
  std::vector<ActivationResult> first, second, third;
  ext::script_request(approval_then(ext::Final::Completed));
  ext::script_request(approval_then(ext::Final::Never));
  request_activation([&](ActivationResult r) { first.push_back(std::move(r)); });
  request_activation([&](ActivationResult r) { second.push_back(std::move(r)); });
  request_activation([&](ActivationResult r) { third.push_back(std::move(r)); });
  platform::main_queue_drain();
  EXPECT_EQ(first.size(), 1u);
  EXPECT_EQ(second.size(), 1u);
  ASSERT_EQ(third.size(), 1u);  // unscripted: completes while the others wait
  EXPECT_EQ(third[0], ActivationOutcome::Completed);
  EXPECT_EQ(pending(), 2u);

  // One approval reaches both waiting requests. The first gets its final answer and the pending
  // count falls from 2 to 1, while the second stays open.
  ext::approve();
  platform::main_queue_drain();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[1], ActivationOutcome::Completed);
  EXPECT_EQ(second.size(), 1u);  // a system that never answers is never answered for
  EXPECT_EQ(pending(), 1u);
  EXPECT_EQ(ext::open_requests(), 1);
}

// The callback owns the sole strong reference to the token, so the weak pointer expires exactly
// when the callback is destroyed. A request and a callback that kept each other alive would show
// up here.
TEST_F(Activation, AnEndedRequestLetsGoOfItsCallback) {
  auto token = std::make_shared<int>(0);
  const std::weak_ptr<int> watch = token;
  request_activation([token = std::move(token)](ActivationResult) {});
  platform::main_queue_drain();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(sim::live_objects("extension_request"), 0);
}

}  // namespace
}  // namespace orvanta::vdevice_macos::activation
