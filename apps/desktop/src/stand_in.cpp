// Linked into the program only when it is built on the Linux stand-in platform: there is no
// camera extension to install here, so the stand-in's virtual camera device is published before
// the program starts, as an installed extension would have published it. The application itself
// never knows that it runs on the stand-in.
#include "orvanta/platform/sim/vdevice_control.h"

namespace {

const bool published = [] {
  orvanta::platform::sim::vdevice::add_device(orvanta::platform::sim::vdevice::orvanta_device());
  return true;
}();

}  // namespace
