// The resolver's one answer, shared by its copies, and the rejection of a call left unanswered.
#include "orvanta/shell/invoke.h"

#include <atomic>
#include <utility>

namespace orvanta::shell {

// Carries one call's answer to its sink, at most once. Copies of a Resolver share one State, and
// their resolve and reject methods all end in send(), where the exchange on done lets only the
// first caller through, even when threads race. If the last copy goes unanswered, the destructor
// sends kDroppedReply as an error, so the caller still hears back.
struct Resolver::State {
  explicit State(Sink s) : sink(std::move(s)) {}
  ~State() {
    if (!done.exchange(true) && sink) sink(std::unexpected(std::string(kDroppedReply)));
  }
  void send(Answer answer) {
    if (done.exchange(true)) return;  // a second answer is ignored
    if (sink) sink(std::move(answer));
  }
  Sink sink;
  std::atomic<bool> done{false};
};

Resolver::Resolver(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

void Resolver::resolve(nlohmann::json value) const {
  state_->send(Reply{std::move(value)});
}
void Resolver::resolve_bytes(Bytes bytes) const {
  state_->send(Reply{std::move(bytes)});
}
void Resolver::resolve_text(std::string json_text) const {
  state_->send(Reply{JsonText{std::move(json_text)}});
}
void Resolver::reject(std::string sentence) const {
  state_->send(std::unexpected(std::move(sentence)));
}
void Resolver::answer(Answer answer) const {
  state_->send(std::move(answer));
}
bool Resolver::answered() const {
  return state_->done.load();
}

// The pointer leads into this Invoke's own headers and must not outlive them; null means the name
// is absent.
const std::string* Invoke::header(std::string_view name) const {
  const auto it = headers.find(std::string(name));
  return it == headers.end() ? nullptr : &it->second;
}

}  // namespace orvanta::shell
