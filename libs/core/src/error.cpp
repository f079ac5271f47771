/*
 * Turns an error into text: a prefix chosen by its kind, then its detail.
 */
#include "orvanta/core/error.h"

namespace orvanta::core {

std::string OrvantaError::to_string() const {
  switch (kind_) {
    case Kind::Unsupported:
      return "not supported on this platform: " + detail_;
    case Kind::Backend:
      return "device backend error: " + detail_;
    case Kind::InvalidInput:
      return "invalid input: " + detail_;
  }
  // A kind not listed above gives the bare detail.
  return detail_;
}

}  // namespace orvanta::core
