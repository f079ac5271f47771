// The background compositor: blurs or replaces what lies behind the person in an output frame,
// keeping the person sharp and cleaning the old background's colour out of the soft edge.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <tbb/enumerable_thread_specific.h>

#include "orvanta/core/frame.h"
#include "orvanta/engine/held_rows.h"
#include "orvanta/engine/parallel.h"
#include "orvanta/segmentation/mask.h"

namespace orvanta::engine::composite {

using core::VideoFrame;
using segmentation::Mask;

// The weight of a pixel as background, indexed by its mask value: 255 at 0, falling steeply to 0
// from 104 on. Made once per process on first use (thread-safe), read-only afterwards.
const std::array<std::uint8_t, 256>& background_weights();

// The mask at frame size, one byte per pixel: used as it is when it already has that size,
// resampled by nearest neighbour otherwise. A mask without a size or with fewer bytes than its
// size claims gives all 255 (no background effect).
std::vector<std::uint8_t> fit_alpha(const Mask& mask, std::uint32_t width, std::uint32_t height);
// The same into a buffer the caller keeps between frames.
void fit_alpha_into(const Mask& mask, std::uint32_t width, std::uint32_t height,
                    std::vector<std::uint8_t>& alpha);

// One output coordinate's place between two cells of a coarser grid.
struct CellBlend {
  std::uint32_t cell0 = 0;
  std::uint32_t cell1 = 0;
  float weight = 0.0f;  // share of cell1
  bool operator==(const CellBlend&) const = default;
};

// For each of `count` coordinates, the two cells (of `cells` cells of `cell_size` pixels) whose
// centres bracket it and the share of the second. Empty when count, cell_size or cells is 0.
std::vector<CellBlend> cell_blend_map(std::uint32_t count, std::uint32_t cell_size,
                                      std::uint32_t cells);
void cell_blend_map_into(std::uint32_t count, std::uint32_t cell_size, std::uint32_t cells,
                         std::vector<CellBlend>& map);

// B, G, R as 32-bit floats.
using Colour = std::array<float, 3>;
// B, G, R and weight sums of a box of cells (modulo 2^32).
using BoxSums = std::array<std::uint32_t, 4>;

// A summed-area table over cells of 1 x 1 or 2 x 2 pixels: any box's colour and weight sums from
// four corners. The storage is kept from frame to frame while the grid keeps its size.
class SummedAreas {
 public:
  enum class Kind {
    Weighted,  // each pixel adds (B, G, R, 1) x its background weight
    Plain,     // each pixel adds (B, G, R, 1)
  };

  explicit SummedAreas(Kind kind) : kind_(kind) {}

  // Sums the frame into the table; `half` chooses 2 x 2-pixel cells. An unreadable frame gives an
  // empty grid; alpha bytes missing from a short plane count as person (weight 0). Plain tables
  // ignore the alpha plane.
  void build(const VideoFrame& frame, std::span<const std::uint8_t> alpha, bool half);
  // Both tables of the blur in one pass over the frame; the same as building each.
  static void build_pair(SummedAreas& weighted, SummedAreas& plain, const VideoFrame& frame,
                         std::span<const std::uint8_t> alpha, bool half);

  // The mean colour of the sure background within about 8 pixels of pixel (x, y); none when that
  // neighbourhood holds no background weight (or the pixel lies outside the grid).
  std::optional<Colour> background_colour(std::uint32_t x, std::uint32_t y) const;

  // Sums over cell columns [x0, x1) and rows [y0, y1); callers keep x0 <= x1 <= grid_width and
  // y0 <= y1 <= grid_height.
  BoxSums box(std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1) const {
    const BoxSums a = corner(y1, x1), b = corner(y0, x0), c = corner(y1, x0), d = corner(y0, x1);
    return {a[0] + b[0] - c[0] - d[0], a[1] + b[1] - c[1] - d[1], a[2] + b[2] - c[2] - d[2],
            a[3] + b[3] - c[3] - d[3]};
  }

  // Corner (y, x): the sums over all cells of rows below y and columns below x. A table the
  // compositor left open adds the stored row's missing carry here (row 0 when it has none).
  BoxSums corner(std::uint32_t y, std::uint32_t x) const {
    const std::uint32_t* p = corner_row(y) + std::size_t{x} * 4;
    const std::uint32_t* c = corner_row(carry_[y]) + std::size_t{x} * 4;
    return {p[0] + c[0], p[1] + c[1], p[2] + c[2], p[3] + c[3]};
  }

  // Stored table row y: grid_width + 1 corners of four sums each. Row y's true sums are this row
  // plus stored row carry_row(y) (the zero row 0 once the table is finished).
  const std::uint32_t* corner_row(std::uint32_t y) const {
    return &sums_[static_cast<std::size_t>(y) * (grid_width_ + 1) * 4];
  }
  std::uint32_t carry_row(std::uint32_t y) const { return carry_[y]; }

  std::uint32_t grid_width() const { return grid_width_; }
  std::uint32_t grid_height() const { return grid_height_; }
  std::uint32_t shift() const { return shift_; }
  std::uint32_t cell_size() const { return 1u << shift_; }
  Kind kind() const { return kind_; }

 private:
  void resize(std::uint32_t grid_width, std::uint32_t grid_height);
  friend class Compositor;
  // `finish` false leaves out the pass that adds each block's carry to its rows: only the block
  // ends are finished and carry_ names, per row, the finished row still to be added. The
  // compositor's fused pass adds it as it reads, which saves a pass over both tables.
  static void build_all(std::span<SummedAreas* const> tables, const VideoFrame& frame,
                        std::span<const std::uint8_t> alpha, bool half, bool finish);
  static void sum_rows(std::span<SummedAreas* const> tables, const VideoFrame& frame,
                       std::span<const std::uint8_t> alpha, bool finish);

  Kind kind_;
  std::uint32_t grid_width_ = 0;
  std::uint32_t grid_height_ = 0;
  std::uint32_t shift_ = 0;
  // (grid_height + 1) x (grid_width + 1) corners of four sums each; row 0 and column 0 stay zero.
  std::vector<std::uint32_t> sums_ = std::vector<std::uint32_t>(4, 0);
  // Per table row, the stored row whose sums it still lacks; 0 (the zero row) for none.
  std::vector<std::uint32_t> carry_ = std::vector<std::uint32_t>(1, 0);
};

// Background blur and replacement over the refined person mask (255 = person). The tables and
// buffers live here and are reused while the frame's cell grid keeps its size.
class Compositor {
 public:
  // Blurs the background with `radius` (bounded to 1..64) and answers the frame, changed in
  // place. A frame that does not hold what its size and stride promise comes back unchanged.
  VideoFrame blur_background(VideoFrame frame, const Mask& mask, std::uint32_t radius);
  // The same from a frame that stays as it is: a new packed frame with the source's size and
  // timestamp, each row copied from the source as the blend reaches it, which spares a copy of
  // the whole frame before the blur. The bytes are those of blurring a packed copy. None where
  // that blur would change nothing (an unreadable source, or all person).
  std::optional<VideoFrame> blur_background_from(const VideoFrame& source, const Mask& mask,
                                                 std::uint32_t radius);
  // The same pass by pass (finished tables, every blurred cell, then the blend): the plain form
  // the fused one above must match byte for byte.
  VideoFrame blur_background_staged(VideoFrame frame, const Mask& mask, std::uint32_t radius);

  // Puts `picture` (of the frame's size) behind the person. A picture of another size, or either
  // frame unreadable, leaves the frame unchanged.
  VideoFrame replace_background(VideoFrame frame, const VideoFrame& picture, const Mask& mask);
  // The same from a frame that stays as it is, as blur_background_from is; none where the
  // replace would leave the frame unchanged.
  std::optional<VideoFrame> replace_background_from(const VideoFrame& source,
                                                    const VideoFrame& picture, const Mask& mask);
  // The same from a finished table of the weighted sums, then the blend: the plain form the
  // windowed one above must match byte for byte.
  VideoFrame replace_background_staged(VideoFrame frame, const VideoFrame& picture,
                                       const Mask& mask);

 private:
  // The alpha plane a replace works from; empty where the frame is left as it is (a picture
  // or frame it cannot read, sizes that differ, or all person).
  std::span<const std::uint8_t> replace_alpha(const VideoFrame& frame, const VideoFrame& picture,
                                              const Mask& mask);
  std::span<const std::uint8_t> frame_alpha(const Mask& mask, std::uint32_t width,
                                            std::uint32_t height);
  void blur_cells(std::uint32_t cell_radius);
  // `wide`: cells inside the row go two to a 256-bit vector (AVX2).
  void blur_cell_row(std::uint32_t y, std::uint32_t cell_radius, float* out, bool wide);
  // The cleaning colour of one cell of the weighted table, kept while a worker's pixels of the
  // same cell row read it (`row` is that cell row; ~0 for none yet).
  struct CleanColour {
    std::uint32_t row = ~0u;
    bool found = false;
    Colour colour{};
  };
  // Per worker of the blur: the cell rows it summed last, each table's sums along the row, in a
  // ring, and the column sums of two windows of those rows moving down the grid: the box rows
  // of the blurred cell row it makes, and the rows around it that give its edge cells' cleaning
  // colours. Modular sums of a window's rows are the table's box sums exactly, so the blur
  // builds no table.
  struct WindowRows {
    const VideoFrame* source = nullptr;
    std::span<const std::uint8_t> alpha;
    std::size_t row_len = 0;  // (grid_width + 1) x 4 sums
    // 2: both tables' rows are summed (the blur); 1: the weighted table's alone (replace).
    std::size_t tables = 2;
    std::uint32_t slots = 0;
    // slots x (weighted row, plain row); held[slot] is its cell row (~0 for none).
    std::vector<std::uint32_t> ring;
    std::vector<std::uint32_t> held;
    // In place, the rows within a margin of any band's ends (those beyond a band that its
    // windows read, and its own that a neighbour's read) come from `stash`: row cy is stashed
    // row stash_slots[cy] (~0 for a row of the ring), each a weighted and a plain row, summed by
    // whichever band asks for it first (stash_marks says which are taken and which are done on
    // this frame).
    std::uint32_t* stash = nullptr;
    const std::uint32_t* stash_slots = nullptr;
    parallel::OnceMarks* stash_marks = nullptr;
    // Cell rows [begin, end) of each window; blur: weighted then plain column sums.
    std::uint32_t blur_begin = 0, blur_end = 0, clean_begin = 0, clean_end = 0;
    std::vector<std::uint32_t> blur_columns;
    std::vector<std::uint32_t> clean_columns;
  };
  struct CleanColours {
    std::vector<CleanColour> cells;
    // Where the colours come from: the window rows of the worker's blur, else `weighted_`.
    WindowRows* window = nullptr;
  };
  // background_colour(x, y) of `weighted_`, asked once per cell and cell row into `kept`
  // (grid_width entries: every pixel of the frame has its cell there), and read where it is
  // kept; null where the neighbourhood holds no background. The kept colour is read here, where
  // the edge pixels' loops inline it (a pointer, not a copy in an optional, which the loops
  // stored in parts and read back whole, a stall on every edge pixel); a cell not yet asked on
  // this cell row goes to ask_background, which works its colour out and keeps it.
  const Colour* kept_colour(CleanColours& kept, std::uint32_t x, std::uint32_t y) const {
    const CleanColour& c = kept.cells[x >> weighted_.shift()];
    if (c.row != y >> weighted_.shift()) ask_background(kept, x, y);
    return c.found ? &c.colour : nullptr;
  }
  void ask_background(CleanColours& kept, std::uint32_t x, std::uint32_t y) const;
  // Gives, for bands of `band` cell rows, every cell row within `margin` of a band's end that
  // another band's windows read a place in the stash, where the first band to read it sums it
  // (once, and before its own band changes any of its pixels), and marks all of them unsummed.
  void plan_margins(std::size_t band, std::uint32_t margin);
  // Stashed row `slot` (cell row cy), summed here unless another worker has done or is doing it.
  const std::uint32_t* stashed_row(WindowRows& rows, std::uint32_t cy, std::uint32_t slot) const;
  // Readies `rows` for a band's sweep of this frame's grid with this cell radius and `tables`
  // tables (1: weighted only).
  void start_window(WindowRows& rows, const VideoFrame& frame, std::span<const std::uint8_t> alpha,
                    std::uint32_t cell_radius, std::size_t tables);
  // Sweeps the grid's cell rows in bands whose windows read up to `margin` cell rows beyond
  // their ends: sweep(first, end, more) makes cell rows [first, end) and then, where `more` is
  // given (the bands are `shared`), the rows it hands out next. Not shared, the bands are fixed
  // and their rows near the ends stashed.
  template <typename Sweep>
  void sweep_bands(bool shared, std::uint32_t margin, Sweep&& sweep);
  // Moves the cleaning colours' window to the neighbourhood of cell row `cy`.
  void move_clean_window(WindowRows& rows, std::uint32_t cy) const;
  // Both tables' sums along cell row `cy`, from the ring or summed into it.
  const std::uint32_t* window_row(WindowRows& rows, std::uint32_t cy) const;
  // Moves a window of `tables` tables (1: weighted only) to cell rows [to_begin, to_end), down
  // the grid by adding and taking rows, or afresh.
  void move_window(WindowRows& rows, std::uint32_t& begin, std::uint32_t& end,
                   std::uint32_t to_begin, std::uint32_t to_end, std::uint32_t* columns,
                   std::size_t tables) const;
  // Blurred cell row y from the worker's window rows.
  void window_cell_row(WindowRows& rows, std::uint32_t y, std::uint32_t cell_radius, float* out,
                       bool wide) const;
  // background_colour(x, y) of the weighted table from the worker's window rows.
  std::optional<Colour> window_background(WindowRows& rows, std::uint32_t x, std::uint32_t y) const;
  // Eight neighbouring pixels' place in the column map as lanes read it: the cells of each
  // pixel's first and second column as offsets from two bases, all within eight cells.
  struct ColumnBlock {
    std::int32_t base0 = 0;
    std::int32_t base1 = 0;
    std::int32_t first[8] = {};
    std::int32_t second[8] = {};
    bool fits = false;
  };

  void blend_blurred_rows(VideoFrame& frame, std::span<const std::uint8_t> alpha);
  // `kept`: where edge pixels keep their cells' cleaning colours (none: asked per pixel).
  void blend_row(VideoFrame& frame, std::span<const std::uint8_t> alpha, std::size_t y,
                 const float* c0, const float* c1, float* scratch, CleanColours* kept) const;
  // The same with AVX2 over blocks of eight pixels, from the row's interpolated cells laid out
  // as four planes (B, G, R and weight sums) of `plane_len` floats each; `edge_blocks` holds a
  // place for every block.
  void blend_row_planes(VideoFrame& frame, std::span<const std::uint8_t> alpha, std::size_t y,
                        const float* c0, const float* c1, float* planes, std::size_t plane_len,
                        CleanColours& kept, std::uint32_t* edge_blocks) const;
  // Replace's frame row y (`wide`: blocks of eight with AVX2), edge pixels cleaned with the
  // colours `kept` gives.
  void replace_row(VideoFrame& frame, const VideoFrame& picture,
                   std::span<const std::uint8_t> alpha, std::size_t y, CleanColours& kept,
                   bool wide) const;
  // The column and row maps of a width x height frame in cells of `cell` pixels, made again
  // only when one of those changed since either blur last made them.
  void map_cells(std::uint32_t width, std::uint32_t height, std::uint32_t cell);
  void split_column_map();
  // The blur of `source` into `frame` (the same frame, or one of its size whose rows are made
  // here): the blur's cells from each worker's window rows (no table is built), then the
  // blend. False where the blur changes nothing, and `frame` is left as it was.
  bool blur_into(const VideoFrame& source, VideoFrame& frame, const Mask& mask,
                 std::uint32_t radius);
  void blend_windowed(const VideoFrame& source, VideoFrame& frame,
                      std::span<const std::uint8_t> alpha, std::uint32_t cell_radius);
  // The replace of `source` into `frame`, as blur_into.
  bool replace_into(const VideoFrame& source, VideoFrame& frame, const VideoFrame& picture,
                    const Mask& mask);

  SummedAreas weighted_{SummedAreas::Kind::Weighted};
  SummedAreas plain_{SummedAreas::Kind::Plain};
  // grid_width x grid_height blurred cells of four floats (B, G, R sums and weight).
  std::vector<float> cells_;
  // The fitted alpha plane of a mask whose size differs from the frame's.
  std::vector<std::uint8_t> alpha_;
  std::vector<CellBlend> column_map_;
  std::vector<CellBlend> row_map_;
  // The column map as lanes read it: the share of each second cell, and one block per whole
  // eight pixels of a row.
  std::vector<float> column_share_;
  std::vector<ColumnBlock> column_blocks_;
  // What the maps above were made for (cell 0: nothing kept), and whether the lanes' form of the
  // column map is made from them.
  struct Mapped {
    std::uint32_t width = 0, height = 0, cell = 0;
    bool split = false;
  };
  Mapped mapped_;
  // Per worker thread: one interpolated cell row (with AVX2 as four planes, then the blurred
  // colours of a row's blocks), and one row of column sums of each table.
  tbb::enumerable_thread_specific<std::vector<float>> scratch_;
  tbb::enumerable_thread_specific<std::vector<std::uint32_t>> column_sums_;
  // Per worker thread: the cleaning colours of the cells its edge pixels read.
  tbb::enumerable_thread_specific<CleanColours> clean_colours_;
  // Per worker thread of the windowed blur: the two blurred cell rows its frame rows read, and
  // its ring of cell rows and its windows.
  tbb::enumerable_thread_specific<detail::HeldRows<float>> cell_rows_;
  tbb::enumerable_thread_specific<WindowRows> window_rows_;
  // Per worker thread of the windowed blur with AVX2: the blocks of the row being blended that
  // go on pixel by pixel after the eight-lane pass, as that pass lists them.
  tbb::enumerable_thread_specific<std::vector<std::uint32_t>> edge_blocks_;
  // The windowed passes' cell rows near the bands' ends, each summed once before the band it
  // lies in changes any of its pixels, and each cell row's place among them (~0 for none); per
  // place, whether it is taken or done on this frame; and the zero row every cell row's sums
  // start from.
  std::vector<std::uint32_t> stash_;
  std::vector<std::uint32_t> stash_slots_;
  parallel::OnceMarks stash_marks_;
  std::vector<std::uint32_t> zero_row_;
  // What each cell row cost the shared bands of the frames before.
  parallel::RowCosts band_costs_;
};

// Whether the blend may take eight pixels at once on a processor that has AVX2 (the default).
// Tests turn it off to run the one-pixel path; both give the same bytes.
void allow_wide_vectors(bool allowed);

// A plain box blur of all four channels with radius bounded to 1..64, rows then columns with the
// edges repeated; a new packed frame with the source's timestamp. An unreadable source gives an
// all-zero frame.
VideoFrame box_blur(const VideoFrame& frame, std::uint32_t radius);

}  // namespace orvanta::engine::composite
