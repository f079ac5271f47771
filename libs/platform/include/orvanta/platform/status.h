// Status codes as the operating system answers them: 0 is success, anything else a failure.
#pragma once

#include <cstdint>

namespace orvanta::platform {

using OSStatus = std::int32_t;
using CVReturn = std::int32_t;

inline constexpr OSStatus kNoErr = 0;

}  // namespace orvanta::platform
