/*
 * Runs person segmentation on one detached worker thread and appends the preview's diagnostics to
 * a file. A request's bytes go from segment_person_command to submit on a blocking thread, then
 * through a one-place channel to work, where process decodes, segments and encodes them; the
 * answer returns through a channel made for that job. Both sides share the atomic busy flag:
 * submit takes it and the worker gives it back, so one job is accepted at a time. with_factory
 * settles availability before it returns the service, and nothing changes it later.
 */
#include "segmentation.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <mutex>
#include <system_error>
#include <utility>
#include <variant>

#include "channel.h"
#include "command_args.h"
#include "commands.h"
#include "orvanta/core/json_write.h"
#include "orvanta/core/log.h"
#include "orvanta/segmentation/protocol.h"
#include "orvanta/segmentation/vision.h"
#include "worker_thread.h"

namespace orvanta::desktop::segmentation {
namespace {

namespace protocol = orvanta::segmentation::protocol;
using Clock = std::chrono::steady_clock;

constexpr const char* kLogTarget = "orvanta_desktop::segmentation";

struct Job {
  std::vector<std::uint8_t> body;
  channel::Sender<Reply> reply;
};

// The model, or the display text of the factory's failure.
using Held = std::expected<Model, std::string>;

// Turns an error result, a null model and an exception into text alike. A Held with a value
// therefore has a non-null pointer, which process relies on when it dereferences twice.
Held make_model(const Factory& factory) {
  try {
    auto made = factory();
    if (!made) return std::unexpected(made.error().to_string());
    if (!*made) return std::unexpected(std::string("no segmenter was made"));
    return std::move(*made);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("the segmenter could not be made"));
  }
}

// One job's processing; an exception that escapes it is the caller's to catch.
Reply process(Held& model, std::optional<std::uint32_t>& last_epoch,
              const std::vector<std::uint8_t>& body) {
  // Decoded a second time because a Job carries the raw bytes, not the request that submit has
  // already checked.
  const auto request = protocol::decode(body);
  if (!request) return std::unexpected(request.error().to_string());
  // Holds the factory's text when a rebuild after an exception failed; each later request is
  // answered with it.
  if (!model) return std::unexpected(model.error());
  auto& segmenter = **model;
  // last_epoch is empty at first, so the first request resets too: epochs 7, 7, 8 reset the model
  // before the first and the third request.
  if (!last_epoch || *last_epoch != request->epoch) {
    // A new epoch starts the model afresh; a failed reset keeps the old epoch, so the next
    // request tries again.
    if (const auto reset = segmenter.reset(); !reset) {
      return std::unexpected(reset.error().to_string());
    }
    last_epoch = request->epoch;
  }
  // The time covers segment alone, without decoding or a reset, and goes into the reply as well as
  // the log.
  const auto started = Clock::now();
  const auto mask = segmenter.segment(request->picture, request->quality);
  if (!mask) return std::unexpected(mask.error().to_string());
  const float ms = std::chrono::duration<float, std::milli>(Clock::now() - started).count();
  const auto log = core::log::logger(kLogTarget);
  if (log->should_log(spdlog::level::debug)) {
    log->debug("person frame {}: {:.2f} ms, {}x{}", request->id, ms, mask->width, mask->height);
  }
  return protocol::encode(request->id, *mask, ms);
}

// Builds the model on the worker's own thread, so that the creator can give up waiting for a slow
// one, and reports the outcome once before the first job is taken.
void work(const Factory& factory, channel::Receiver<Job>& jobs, const channel::Sender<bool>& ready,
          const std::shared_ptr<std::atomic<bool>>& busy) {
  Held model = make_model(factory);
  ready.try_send(model.has_value());
  std::optional<std::uint32_t> last_epoch;
  while (auto job = jobs.recv()) {
    Reply reply;
    try {
      reply = process(model, last_epoch, job->body);
    } catch (...) {
      // The exception may have left the model half changed, so a new one replaces it before the
      // next job. The requester gets a fixed sentence, not the exception's text.
      model = make_model(factory);
      reply = std::unexpected(std::string(kPanicked));
    }
    // Free before the reply goes, so that a requester answered can be served again at once.
    busy->store(false, std::memory_order_release);
    job->reply.try_send(std::move(reply));  // a requester that stopped waiting is ignored
  }
}

}  // namespace

// The state that copies of a Segmentation have in common. jobs_mutex guards jobs; available is
// written before the service is handed out and then just read, so it needs no lock.
struct Segmentation::Shared {
  Shared(channel::Sender<Job> j, std::shared_ptr<std::atomic<bool>> b, Timeouts t,
         shell::EnvLookup e)
      : busy(std::move(b)), jobs(std::move(j)), timeouts(t), env(std::move(e)) {}

  // A pointer of its own, because the worker holds the flag too. If the worker held Shared
  // instead, it would keep the job sender alive and its own loop would not end.
  std::shared_ptr<std::atomic<bool>> busy;
  std::mutex jobs_mutex;
  channel::Sender<Job> jobs;
  bool available = false;
  Timeouts timeouts;
  shell::EnvLookup env;
};

Segmentation Segmentation::create(Timeouts timeouts, shell::EnvLookup env) {
  return with_factory(
      []() -> person::Result<Model> {
        auto made = orvanta::segmentation::vision::VisionSegmenter::create();
        if (!made) return std::unexpected(made.error());
        return std::make_unique<orvanta::segmentation::vision::VisionSegmenter>(std::move(*made));
      },
      timeouts, std::move(env));
}

Segmentation Segmentation::with_factory(Factory factory, Timeouts timeouts, shell::EnvLookup env) {
  auto [jobs_tx, jobs_rx] = channel::bounded<Job>(1);
  auto [ready_tx, ready_rx] = channel::bounded<bool>(1);
  auto busy = std::make_shared<std::atomic<bool>>(false);
  auto shared = std::make_shared<Shared>(std::move(jobs_tx), busy, timeouts, std::move(env));
  // The worker owns the receiving end: the channel closes, and the worker ends, when the state
  // goes.
  auto receiver = std::make_shared<channel::Receiver<Job>>(std::move(jobs_rx));
  // The lambda is not mutable, so its captures are const; going through the pointer still gives
  // work a receiver it can change.
  const bool started = worker_thread::spawn_detached(
      "person-vision", [factory = std::move(factory), receiver, ready = std::move(ready_tx), busy] {
        work(factory, *receiver, ready, busy);
      });
  // No wait when the thread did not start. The answer is final: with the default 2000 ms, a model
  // ready after 2500 ms leaves the service unavailable.
  shared->available = started && worker_thread::await_ready(ready_rx, timeouts.ready);
  return Segmentation(std::move(shared));
}

Reply Segmentation::submit(std::vector<std::uint8_t> body) const {
  // Checked first, so a malformed body gets its own error even while the service is busy or
  // unavailable, and does not take the busy flag.
  if (const auto request = protocol::decode(body); !request) {
    return std::unexpected(request.error().to_string());
  }
  if (!s_->available) return std::unexpected(std::string(kUnavailable));
  // exchange sets the flag and returns its former value in one step, so of two simultaneous
  // callers one sees false and goes on.
  if (s_->busy->exchange(true, std::memory_order_seq_cst)) {
    return std::unexpected(std::string(kBusy));
  }
  // With a channel for each job, an answer that comes after the time-out cannot be taken for the
  // answer to a later request.
  auto [reply_tx, reply_rx] = channel::bounded<Reply>(1);
  bool handed = false;
  {
    const std::lock_guard lock(s_->jobs_mutex);
    handed = s_->jobs.try_send(Job{std::move(body), std::move(reply_tx)});
  }
  if (!handed) {
    // No worker will see this job, so the flag is given back here; otherwise later requests would
    // be refused as busy.
    s_->busy->store(false);
    return std::unexpected(std::string(kWorkerUnavailable));
  }
  // On a time-out busy stays set until the worker is done with the job, so the requests
  // meanwhile are refused as busy rather than queued behind it.
  auto reply = reply_rx.recv_for(s_->timeouts.reply);
  // With the default 3000 ms, a job of 5 seconds times out here after 3, and requests in the
  // remaining 2 get kBusy.
  if (!reply) return std::unexpected(std::string(kTimedOut));
  return std::move(*reply);
}

bool Segmentation::available() const {
  return s_->available;
}

bool Segmentation::busy() const {
  return s_->busy->load();
}

SegmenterInfo Segmentation::info() const {
  // The page may ask for either quality; the service names the one it starts with.
  return {"apple-vision", "balanced", s_->available, s_->env(kDiagnosticsVariable).has_value()};
}

const shell::EnvLookup& Segmentation::env() const {
  return s_->env;
}

std::string SegmenterInfo::to_json() const {
  std::string out;
  core::json::Writer(out)
      .begin_object()
      .key("backend")
      .string(backend)
      .key("quality")
      .string(quality)
      .key("available")
      .boolean(available)
      .key("diagnostics")
      .boolean(diagnostics)
      .end_object();
  return out;
}

std::expected<void, std::string> write_diagnostics(const nlohmann::json& snapshot,
                                                   const shell::EnvLookup& env) {
  const auto path = env(kDiagnosticsVariable);
  if (!path) return {};
  // Parsed objects keep their keys sorted, so the compact text lists them in byte order.
  std::string line = snapshot.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Exactly 65536 bytes pass and 65537 do not. The check comes before open, so a refusal creates
  // no file.
  if (line.size() > kMaxSnapshotBytes) return std::unexpected(std::string(kSnapshotTooLarge));
  line.push_back('\n');
  const auto system_error = [] {
    return std::unexpected(std::error_code(errno, std::system_category()).message());
  };
  // O_APPEND puts each write at the end of the file, so earlier lines stay.
  const int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return system_error();
  std::string_view rest = line;
  // write may take fewer bytes than offered: if 60 of 100 go out, the next pass offers the other
  // 40. After EINTR the same bytes are offered again.
  while (!rest.empty()) {
    const auto wrote = ::write(fd, rest.data(), rest.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      // The text is taken before close, which may change errno.
      const auto failed = system_error();
      ::close(fd);
      return failed;
    }
    rest.remove_prefix(static_cast<std::size_t>(wrote));
  }
  // Some file systems report a failed write as late as close, so its result counts too.
  if (::close(fd) != 0) return system_error();
  return {};
}

void segment_person_command(const shell::App& app, shell::Invoke& call) {
  auto* body = std::get_if<shell::Bytes>(&call.body);
  if (body == nullptr) return call.resolver.reject(std::string(kNeedsBinary));
  const auto service = commands::managed<Segmentation>(app, call, "person segmentation service");
  if (!service) return;
  // submit can block for the whole reply time-out, hence the blocking pool. The closures own the
  // service, the bytes and the resolver, so they do not depend on `call` outliving this function.
  app.spawn_blocking(
      [service, bytes = std::move(*body)]() mutable { return service->submit(std::move(bytes)); },
      [resolver = call.resolver](shell::Joined<Reply> joined) {
        if (!joined) return resolver.reject(joined.error());
        if (!*joined) return resolver.reject(joined->error());
        resolver.resolve_bytes(std::move(**joined));
      });
}

void segmenter_info_command(const shell::App& app, shell::Invoke& call) {
  const auto service = commands::managed<Segmentation>(app, call, "person segmentation service");
  if (!service) return;
  call.resolver.answer(commands::json_reply(service->info().to_json()));
}

void segmentation_diagnostics_command(const shell::App& app, shell::Invoke& call) {
  const auto snapshot = commands::json_arg(call, "snapshot");
  if (!snapshot) return call.resolver.reject(snapshot.error());
  // The service carries the environment the application was built with.
  const auto service = app.state<Segmentation>();
  // Without the service the process environment decides. The conditional yields a temporary copy,
  // which the reference keeps alive to the end of the function.
  const shell::EnvLookup& env = service ? service->env() : shell::EnvLookup(shell::process_env);
  commands::answer_nothing(call, write_diagnostics(**snapshot, env));
}

}  // namespace orvanta::desktop::segmentation
