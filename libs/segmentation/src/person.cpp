/*
 * Gives the quality level and the error their fixed texts; an unsupported error leaves out its
 * detail.
 */
#include "orvanta/segmentation/person.h"

namespace orvanta::segmentation::person {

std::string_view quality_name(Quality quality) {
  return quality == Quality::Accurate ? "Accurate" : "Balanced";
}

std::string Error::to_string() const {
  switch (kind_) {
    case Kind::Unsupported:
      return "Native person segmentation is unsupported on this platform";
    case Kind::InvalidImage:
      return "Invalid image: " + detail_;
    case Kind::Vision:
      return "Vision failed: " + detail_;
  }
  // Reached only if kind_ holds none of the named values.
  return detail_;
}

}  // namespace orvanta::segmentation::person
