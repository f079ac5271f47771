// Test access to the synthetic camera's scene: its frames as packed pictures, and where the
// figure in them is, so tests can hold what the stand-in's Vision finds against what was drawn.
// The scene: a person from the shoulders up (shirt, neck, head with hair, a face with two eyes,
// white with a blue iris, and a mouth) before a wall of grey-blue, with the frame counter bar
// along the bottom edge. The wall and the bar never have red above blue by 20 or more; the
// figure outside its eyes always has.
#pragma once

#include <cstdint>
#include <vector>

namespace orvanta::platform::sim::scene {

// The figure of one frame as drawn, in picture pixels from the top-left corner.
struct Figure {
  // The face's skin: from the hairline to the chin, cheek to cheek.
  double face_left = 0, face_top = 0, face_right = 0, face_bottom = 0;
  struct Eye {
    double x = 0, y = 0;                     // the centre of the eye's opening
    double half_width = 0, half_height = 0;  // of the opening
  };
  // As the picture shows them: the person's own right eye is on the picture's left.
  Eye picture_left_eye;
  Eye picture_right_eye;
};
Figure figure(std::uint32_t width, std::uint32_t height, std::uint64_t n);

// Frame n of the synthetic camera (30 a second) as packed BGRA rows, width x 4 bytes each;
// without the figure it is the empty room (the wall and the bar).
std::vector<std::uint8_t> frame(std::uint32_t width, std::uint32_t height, std::uint64_t n,
                                bool with_figure = true);

}  // namespace orvanta::platform::sim::scene
