/*
 * Answers face searches and eye-map requests through one worker thread that owns the detector. A
 * request claims the busy flag in `run`, goes into a one-place queue together with its own reply
 * channel, and waits a bounded time; the worker clears the flag and then answers through that
 * channel. Start-up waits for the worker's readiness report, and without a good one later requests
 * are turned away. The command bodies at the end move these blocking calls off the caller and turn
 * results into replies or rejections.
 */
#include "faces.h"

#include <atomic>
#include <bit>
#include <exception>
#include <mutex>
#include <optional>

#include "channel.h"
#include "command_args.h"
#include "commands.h"
#include "image_load.h"
#include "orvanta/segmentation/vision.h"
#include "worker_thread.h"

namespace orvanta::desktop::faces {
namespace {

namespace eyecontact = engine::eyecontact;
using Answer = std::expected<Output, std::string>;

// The reply channel travels with the job, so an answer that comes after its requester timed out
// cannot be taken for the answer to a later request.
struct Job {
  std::vector<std::uint8_t> picture;
  Kind kind = Kind::Faces;
  bool eyes = false;
  channel::Sender<Answer> reply;
};

using Held = std::expected<Model, std::string>;

// Folds an error result, a null detector and an exception into one error text, so a held value can
// be dereferenced without a null check. `work` also calls this from inside its catch block, where
// an escaping exception would leave the thread function.
Held make_model(const Factory& factory) {
  try {
    auto made = factory();
    if (made && !*made) return std::unexpected(std::string("no face detector was made"));
    return made;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("the face detector could not be made"));
  }
}

// A failed detector is kept as its error text, so a job that arrives after an unsuccessful rebuild
// gets that text as its answer.
Answer process(Held& model, const Job& job, std::array<eyecontact::Scratch, 2>& scratch) {
  if (!model) return std::unexpected(model.error());
  if (job.kind == Kind::EyeMaps) {
    auto maps = eye_maps(**model, job.picture, scratch);
    if (!maps) return std::unexpected(std::move(maps.error()));
    return Output(std::move(*maps));
  }
  auto sighting = (*model)->detect(job.picture, job.kind == Kind::FacesAndHands, job.eyes);
  if (!sighting) return std::unexpected(sighting.error().to_string());
  return Output(std::move(*sighting));
}

// Makes the detector on the worker's own thread, reports whether that worked, then serves jobs
// until the channel closes. A failed start does not end the loop.
void work(const Factory& factory, channel::Receiver<Job>& jobs, const channel::Sender<bool>& ready,
          const std::shared_ptr<std::atomic<bool>>& busy) {
  Held model = make_model(factory);
  ready.try_send(model.has_value());
  std::array<eyecontact::Scratch, 2> scratch;  // the eye maps' buffers, reused job to job
  while (auto job = jobs.recv()) {
    Answer answer;
    try {
      answer = process(model, *job, scratch);
    } catch (...) {
      // A detector that threw may be in an unknown state, so it is replaced before the next job.
      // The failed job is not tried again, and the rebuild counts against its requester's wait
      // because the answer goes out afterwards.
      model = make_model(factory);
      answer = std::unexpected(std::string(kRestarted));
    }
    // Cleared before the answer is sent: a requester that asks again as soon as it is answered
    // would otherwise still be refused as busy.
    busy->store(false, std::memory_order_release);
    job->reply.try_send(std::move(answer));  // a requester that stopped waiting is ignored
  }
}

// Writes the low byte first whatever the host's byte order: 1.0f has the bits 0x3F800000 and goes
// out as 00 00 80 3F.
void put_float(std::vector<std::uint8_t>& out, float value) {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<std::uint8_t>(bits >> shift));
}

}  // namespace

struct Faces::Shared {
  Shared(channel::Sender<Job> j, std::shared_ptr<std::atomic<bool>> b, Timeouts t)
      : busy(std::move(b)), jobs(std::move(j)), timeouts(t) {}

  // Shared with the worker on its own, apart from the rest of this state. If the worker held the
  // whole struct, it would keep the job sender alive and its channel would not close.
  std::shared_ptr<std::atomic<bool>> busy;
  std::mutex jobs_mutex;
  channel::Sender<Job> jobs;
  // Written once in `with_factory`, before the object is handed out, and read without a lock after
  // that.
  bool available = false;
  Timeouts timeouts;
};

Faces Faces::create(Timeouts timeouts) {
  // The factory runs on the worker thread, so the caller waits for Vision no longer than the
  // readiness time-out.
  return with_factory(
      []() -> std::expected<Model, std::string> {
        auto made = orvanta::segmentation::vision::VisionFaceDetector::create();
        if (!made) return std::unexpected(made.error().to_string());
        return std::make_unique<orvanta::segmentation::vision::VisionFaceDetector>(
            std::move(*made));
      },
      timeouts);
}

Faces Faces::with_factory(Factory factory, Timeouts timeouts) {
  // One place is enough, since the busy flag admits one job at a time.
  auto [jobs_tx, jobs_rx] = channel::bounded<Job>(1);
  auto [ready_tx, ready_rx] = channel::bounded<bool>(1);
  auto busy = std::make_shared<std::atomic<bool>>(false);
  auto shared = std::make_shared<Shared>(std::move(jobs_tx), busy, timeouts);
  // The worker owns the receiving end: the channel closes, and the worker ends, when the state
  // goes.
  auto receiver = std::make_shared<channel::Receiver<Job>>(std::move(jobs_rx));
  const bool started = worker_thread::spawn_detached(
      "face-vision", [factory = std::move(factory), receiver, ready = std::move(ready_tx), busy] {
        work(factory, *receiver, ready, busy);
      });
  // A failed spawn skips the wait. The result is final for this instance: a worker that reports
  // after the wait has run out does not make it available.
  shared->available = started && worker_thread::await_ready(ready_rx, timeouts.ready);
  return Faces(std::move(shared));
}

std::expected<Output, std::string> Faces::run(std::vector<std::uint8_t> picture, Kind kind,
                                              bool eyes) const {
  if (!s_->available) return std::unexpected(std::string(kUnavailable));
  // The limit itself is allowed: 4,194,304 bytes pass and 4,194,305 do not. Checking before the
  // flag is claimed means a refusal here has nothing to undo.
  if (picture.empty() || picture.size() > kMaxPictureBytes) {
    return std::unexpected(std::string(kBadSize));
  }
  // Tests and claims in one atomic step, so two requests arriving together cannot both see the
  // worker as free.
  if (s_->busy->exchange(true, std::memory_order_seq_cst)) {
    return std::unexpected(std::string(kBusy));
  }
  auto [reply_tx, reply_rx] = channel::bounded<Answer>(1);
  bool handed = false;
  {
    const std::lock_guard lock(s_->jobs_mutex);
    handed = s_->jobs.try_send(Job{std::move(picture), kind, eyes, std::move(reply_tx)});
  }
  if (!handed) {
    // The worker did not get this job and so will not clear the flag; without this line later
    // requests would be refused as busy.
    s_->busy->store(false);
    return std::unexpected(std::string(kNotRunning));
  }
  // On a time-out busy stays set until the worker is done with the job.
  auto answer = reply_rx.recv_for(s_->timeouts.reply);
  if (!answer) return std::unexpected(std::string(kTimedOut));
  // The outer layer said whether an answer came in time; the inner one, passed on as it is, holds
  // the output or the worker's error.
  return std::move(*answer);
}

std::expected<face::Sighting, std::string> Faces::submit(std::vector<std::uint8_t> picture,
                                                         bool hands, bool eyes) const {
  auto output = run(std::move(picture), hands ? Kind::FacesAndHands : Kind::Faces, eyes);
  if (!output) return std::unexpected(std::move(output.error()));
  auto* sighting = std::get_if<face::Sighting>(&*output);
  if (sighting == nullptr) return std::unexpected(std::string(kUnexpected));
  return std::move(*sighting);
}

std::expected<std::vector<std::uint8_t>, std::string> Faces::submit_eyes(
    std::vector<std::uint8_t> picture) const {
  // The last argument has no effect here: `process` takes the eye-map path before it looks at it,
  // and `eye_maps` asks the detector for eyes itself.
  auto output = run(std::move(picture), Kind::EyeMaps, false);
  if (!output) return std::unexpected(std::move(output.error()));
  auto* bytes = std::get_if<std::vector<std::uint8_t>>(&*output);
  if (bytes == nullptr) return std::unexpected(std::string(kUnexpected));
  return std::move(*bytes);
}

bool Faces::available() const {
  return s_->available;
}

bool Faces::busy() const {
  return s_->busy->load();
}

// Matching is case-sensitive and unknown items are skipped: " hands , eyes,x" gives (true, true),
// "Hands" gives (false, false), and so does an empty value, which is read as one empty item.
std::pair<bool, bool> want_from(std::string_view value) {
  constexpr std::string_view kBlank = " \t\n\v\f\r";
  bool hands = false;
  bool eyes = false;
  for (;;) {
    const auto comma = value.find(',');
    auto item = value.substr(0, comma);
    const auto first = item.find_first_not_of(kBlank);
    item = first == std::string_view::npos
               ? std::string_view{}
               : item.substr(first, item.find_last_not_of(kBlank) - first + 1);
    hands = hands || item == "hands";
    eyes = eyes || item == "eyes";
    // Must come before the prefix is removed: npos + 1 wraps to 0, so nothing would be removed and
    // the loop would read the last item forever.
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return {hands, eyes};
}

// The result views the caller's string and must not outlive it. Space (32) and tab pass; 127 and
// the bytes from 128 up turn the whole value into empty text.
std::string_view want_header(const std::string* value) {
  if (value == nullptr) return {};
  for (const char c : *value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 32 || b > 126)) return {};
  }
  return *value;
}

std::vector<std::uint8_t> write_eye_maps(std::uint32_t width, std::uint32_t height,
                                         const std::array<eyecontact::EyePlan, 2>* plans) {
  std::vector<std::uint8_t> out;
  // Without plans the reply is three floats, 12 bytes. With two it is 3 + 2 * (5 + 3 * kCells)
  // floats of 4 bytes each.
  out.reserve((3 + (plans != nullptr ? 2 * kFloatsPerEye : 0)) * 4);
  put_float(out, static_cast<float>(width));
  put_float(out, static_cast<float>(height));
  put_float(out, plans != nullptr ? 2.0f : 0.0f);
  if (plans == nullptr) return out;
  for (const auto& plan : *plans) {
    put_float(out, static_cast<float>(plan.top));
    put_float(out, static_cast<float>(plan.left));  // the mirrored eye's, in the mirrored picture
    put_float(out, static_cast<float>(plan.height));
    put_float(out, static_cast<float>(plan.width));
    put_float(out, plan.mirrored ? 1.0f : 0.0f);
    // The warp keeps its displacements and keep shares apart; the page reads them per cell.
    for (std::size_t c = 0; c < engine::gaze::kCells; ++c) {
      // Displacements lie in x, y pairs: cell 3 takes flow[6], flow[7] and keep[3].
      put_float(out, plan.warp.flow[2 * c]);
      put_float(out, plan.warp.flow[2 * c + 1]);
      put_float(out, plan.warp.keep[c]);
    }
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> eye_maps(
    face::FaceDetector& detector, std::span<const std::uint8_t> picture,
    std::array<eyecontact::Scratch, 2>& scratch) {
  const auto frame = image_load::decode_background(picture);
  if (!frame) return std::unexpected(frame.error());
  // Hands are not searched for, but eyes are, since the pair is chosen from them.
  const auto sighting = detector.detect_frame(*frame, false, true);
  if (!sighting) return std::unexpected(sighting.error().to_string());
  const auto w = frame->width;
  const auto h = frame->height;
  const engine::framing::CropRect whole{0.0f, 0.0f, static_cast<float>(w), static_cast<float>(h)};
  // The crop is the whole picture and the target size equals the picture's, so no reframing comes
  // in between.
  const auto pair = eyecontact::biggest_pair(sighting->eyes, w, h, whole, w, h, false);
  std::array<eyecontact::EyePlan, 2> plans;
  // Each test runs only if the one before it passed, so the pair is not read when there is none.
  // If planning fails, null is passed on and whatever is in `plans` stays unread.
  const bool planned = pair && eyecontact::passes_gates(pair->first, pair->second) &&
                       eyecontact::plan_pair(*frame, pair->first, pair->second, scratch, plans);
  return write_eye_maps(w, h, planned ? &plans : nullptr);
}

std::expected<std::vector<std::uint8_t>, std::string> eye_maps(
    face::FaceDetector& detector, std::span<const std::uint8_t> picture) {
  // For callers with no buffers to reuse; the worker passes its own instead.
  std::array<eyecontact::Scratch, 2> scratch;
  return eye_maps(detector, picture, scratch);
}

void faces_available_command(const shell::App& app, shell::Invoke& call) {
  const auto service = commands::managed<Faces>(app, call, "face finder");
  if (!service) return;
  call.resolver.resolve(service->available());
}

void detect_faces_command(const shell::App& app, shell::Invoke& call) {
  auto* body = std::get_if<shell::Bytes>(&call.body);
  if (body == nullptr) return call.resolver.reject(std::string(kFacesNeedJpeg));
  const auto [hands, eyes] = want_from(want_header(call.header("want")));
  const auto service = commands::managed<Faces>(app, call, "face finder");
  if (!service) return;
  // `submit` can block for the whole reply time-out, so it runs as a blocking task. The picture is
  // moved out of the call's body, not copied.
  app.spawn_blocking(
      [service, picture = std::move(*body), hands, eyes]() mutable {
        return service->submit(std::move(picture), hands, eyes);
      },
      [resolver = call.resolver](shell::Joined<std::expected<face::Sighting, std::string>> joined) {
        // The outer error means the task itself gave no result; the inner one is the service's
        // refusal or failure, such as "busy".
        if (!joined) return resolver.reject(joined.error());
        if (!*joined) return resolver.reject(joined->error());
        resolver.answer(commands::json_reply(face::write_sighting(**joined)));
      });
}

void eye_contact_maps_command(const shell::App& app, shell::Invoke& call) {
  auto* body = std::get_if<shell::Bytes>(&call.body);
  if (body == nullptr) return call.resolver.reject(std::string(kEyesNeedJpeg));
  // Uses the separate eye instance, with its own worker and busy flag, so a running face search
  // does not cause eye maps to be refused.
  const auto finder = commands::managed<EyeFinder>(app, call, "eye finder");
  if (!finder) return;
  app.spawn_blocking(
      [finder, picture = std::move(*body)]() mutable {
        return finder->faces.submit_eyes(std::move(picture));
      },
      [resolver = call.resolver](
          shell::Joined<std::expected<std::vector<std::uint8_t>, std::string>> joined) {
        if (!joined) return resolver.reject(joined.error());
        if (!*joined) return resolver.reject(joined->error());
        resolver.resolve_bytes(std::move(**joined));
      });
}

}  // namespace orvanta::desktop::faces
