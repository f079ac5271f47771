/*
 * Parses JSON text into a value while noting what the finished value no longer shows: repeated
 * keys and the original text of floating-point numbers. The parser's events go to Watch, which
 * tracks the open containers, records its notes and passes each event on to the library's own tree
 * builder. Notes about numbers are keyed by JSON pointer, built from the same steps that callers
 * use to look them up. The other functions word the error messages and cut number notes down to
 * one part of the value.
 */
#include "orvanta/core/json_read.h"

#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include "orvanta/core/json_write.h"

namespace orvanta::core::json {
namespace {
using Json = nlohmann::json;
}  // namespace

// The found value in the reader's usual words: string "…", integer `5`, floating point `0.5`,
// boolean `true`, unit value, sequence, map.
std::string describe_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "unit value";
    case Json::value_t::boolean:
      return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      std::string text = "floating point `";
      // append_f64 writes null for a number that is not finite, so NaN and the infinities are
      // named here.
      if (std::isnan(d)) {
        text += "NaN";
      } else if (std::isinf(d)) {
        text += d < 0 ? "-inf" : "inf";
      } else {
        // A whole number keeps its fraction, so 30.0 reads as `30.0` and differs from the integer
        // `30`.
        append_f64(text, d);
      }
      return text + "`";
    }
    case Json::value_t::string: {
      std::string text = "string ";
      json::append_string(text, v.get_ref<const std::string&>());
      return text;
    }
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "byte array";
  }
  return "unit value";
}

std::string invalid_type(const Json& found, std::string_view expected) {
  return "invalid type: " + describe_value(found) + ", expected " + std::string(expected);
}

std::string duplicate_field(std::string_view key) {
  return "duplicate field `" + std::string(key) + "`";
}

// Escapes the key so that a slash inside it cannot pass for a new level: a/b~c becomes /a~1b~0c.
std::string pointer_step(std::string_view key) {
  std::string step = "/";
  for (const char c : key) {
    if (c == '~') {
      step += "~0";
    } else if (c == '/') {
      step += "~1";
    } else {
      step += c;
    }
  }
  return step;
}

// Picks the numbers at or below `pointer` and rekeys them from there: under /a, the key /a/x
// becomes /x, and a number at /a itself gets the empty key. The map is sorted, so the keys sharing
// the prefix stand together and the first one without it ends the search.
NumberTexts numbers_under(const NumberTexts& numbers, std::string_view pointer) {
  NumberTexts out;
  for (auto it = numbers.lower_bound(pointer); it != numbers.end(); ++it) {
    const std::string_view place = it->first;
    if (!place.starts_with(pointer)) break;
    const auto rest = place.substr(pointer.size());
    // /ab shares the prefix /a but is another key. It is skipped rather than ending the loop,
    // since /a/x can still follow a key such as /a-b.
    if (!rest.empty() && rest.front() != '/') continue;
    out.emplace(std::string(rest), it->second);
  }
  return out;
}

namespace {

// Builds the value as the library's own reader does and watches the events on the way: the
// keys each object repeats, the text of each floating-point number, and the depth.
class Watch {
 public:
  // The builder writes straight into `result`, which must outlive the watch. The `true` makes it
  // throw on a syntax error instead of returning false.
  Watch(Json& result, std::size_t budget) : dom_(result, true), budget_(budget) {}

  bool null() { return place() && dom_.null(); }
  bool boolean(bool b) { return place() && dom_.boolean(b); }
  bool number_integer(Json::number_integer_t n) { return place() && dom_.number_integer(n); }
  bool number_unsigned(Json::number_unsigned_t n) { return place() && dom_.number_unsigned(n); }
  bool number_float(Json::number_float_t d, const std::string& text) {
    if (!place()) return false;
    auto pointer = here();
    // The whole pointer is charged, not just its last step, because deep nesting makes every
    // stored key long.
    if (!spend(pointer.size() + text.size())) return false;
    numbers_.insert_or_assign(std::move(pointer), text);
    return dom_.number_float(d, text);
  }
  bool string(std::string& s) { return place() && dom_.string(s); }
  bool binary(Json::binary_t& b) { return place() && dom_.binary(b); }

  bool start_object(std::size_t n) { return open(true) && dom_.start_object(n); }
  bool end_object() { return close() && dom_.end_object(); }
  bool start_array(std::size_t n) { return open(false) && dom_.start_array(n); }
  bool end_array() { return close() && dom_.end_array(); }

  // Sets the step for the value that follows; a key already seen in this object is also noted as a
  // repeat.
  bool key(std::string& k) {
    auto& frame = open_.back();
    frame.step = pointer_step(k);
    if (!frame.keys.insert(k).second) {
      // Depth counts the containers around this object, and the path holds only the keys among
      // them. In {"framing":{"zoom":1,"zoom":2}} the repeat has depth 1 and path framing; in
      // [{"zoom":1,"zoom":2}] it has depth 1 and an empty path.
      RepeatedKey repeat{{}, open_.size() - 1, k};
      std::size_t cost = k.size();
      for (std::size_t i = 0; i + 1 < open_.size(); ++i) {
        if (open_[i].object) {
          repeat.path.push_back(open_[i].key);
          cost += open_[i].key.size() + sizeof(std::string);
        }
      }
      if (!spend(cost + sizeof(RepeatedKey))) return false;
      repeats_.push_back(std::move(repeat));
      // The last value of the key is the one kept: the numbers of the earlier one go.
      const auto pointer = here();
      auto it = numbers_.lower_bound(pointer);
      while (it != numbers_.end() && it->first.starts_with(pointer) &&
             (it->first.size() == pointer.size() || it->first[pointer.size()] == '/')) {
        it = numbers_.erase(it);
      }
    }
    frame.key = k;
    return dom_.key(k);
  }

  template <class Exception>
  bool parse_error(std::size_t position, const std::string& last, const Exception& e) {
    return dom_.parse_error(position, last, e);
  }

  // Why the watch stopped the parse, when it did.
  const std::string& stopped() const { return stopped_; }
  std::vector<RepeatedKey> take_repeats() { return std::move(repeats_); }
  NumberTexts take_numbers() { return std::move(numbers_); }

 private:
  // One open container, the innermost last in open_. The steps of all frames joined give the
  // pointer of the value being read.
  struct Frame {
    bool object = false;
    std::set<std::string> keys;
    std::string key;        // the latest key of an object
    std::string step;       // the pointer step of the value being read
    std::size_t count = 0;  // the elements of an array so far
  };

  // A value begins: inside an array it is the next element.
  bool place() {
    // Object members already got their step from key(), and a top-level value has none, so its
    // pointer is empty.
    if (!open_.empty() && !open_.back().object) {
      open_.back().step = "/" + std::to_string(open_.back().count++);
    }
    return true;
  }
  bool open(bool object) {
    // The new container is itself a value of its parent, so the parent's step must be set before
    // the push.
    place();
    // Checked before the push, so at most kMaxDepth containers are open at once.
    if (open_.size() >= kMaxDepth) return stop("nesting deeper than 128 levels");
    open_.push_back(Frame{object, {}, {}, {}, 0});
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }
  std::string here() const {
    std::string pointer;
    for (const auto& frame : open_) pointer += frame.step;
    return pointer;
  }
  // Charges a note against the budget before it is stored. Nothing is given back, even when a note
  // is erased later.
  bool spend(std::size_t bytes) {
    if (bytes > budget_) return stop("too many repeated keys");
    budget_ -= bytes;
    return true;
  }
  // Returning false from an event ends the parse; the reason waits in stopped_.
  bool stop(std::string why) {
    stopped_ = std::move(why);
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::size_t budget_;
  std::vector<Frame> open_;
  std::vector<RepeatedKey> repeats_;
  NumberTexts numbers_;
  std::string stopped_;
};

}  // namespace

std::expected<Parsed, std::string> parse_noting_repeats(std::string_view text) {
  Json value;
  // The allowance grows with the input: a text of 1000 bytes may cost 6096 bytes of notes.
  Watch watch(value, 2 * text.size() + 4096);
  try {
    // False can only come from the watch's own stop, as syntax errors throw, so stopped() holds
    // the reason.
    if (!Json::sax_parse(text.begin(), text.end(), &watch)) {
      return std::unexpected(watch.stopped());
    }
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return Parsed{std::move(value), watch.take_repeats(), watch.take_numbers()};
}

}  // namespace orvanta::core::json
