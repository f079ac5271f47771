// JPEG decoding through libjpeg-turbo: every warning about corrupt or missing data is damage,
// libjpeg's own memory is capped, and a picture that is shrunk anyway is decoded at a reduced
// DCT scale.
#include <csetjmp>
#include <cstdio>
#include <new>

// jpeglib.h needs FILE and size_t declared first.
#include <jerror.h>
#include <jpeglib.h>

#include "codecs.h"

namespace orvanta::picture::detail {
namespace {

// libjpeg reports fatal errors through error_exit, which must not return: it jumps back to the
// decoding function, whose frame holds no object with a destructor.
struct JpegErrors {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
};

[[noreturn]] void jpeg_fail(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, errors->text);
  std::longjmp(errors->jump, 1);
}

// Warnings that say nothing about the data being incomplete or corrupt: an unknown Adobe colour
// transform code or JFIF revision (the picture decodes as the header describes it), and too
// many scanlines asked for (a caller's mistake, which this decoder never makes). Every other
// warning (a premature end of the file or of a data segment, extraneous bytes before a marker,
// a missing restart marker, bad Huffman or arithmetic codes, an inconsistent progression,
// invalid scan parameters, a bad ICC marker, and any the library adds later) means that what is
// decoded is not all the file's picture: libjpeg would fill the rest with grey.
bool harmless_warning(int code) {
  return code == JWRN_ADOBE_XFORM || code == JWRN_JFIF_MAJOR || code == JWRN_TOO_MUCH_DATA;
}

void jpeg_message(j_common_ptr cinfo, int level) {
  // Level -1 is a warning; higher levels are traces.
  if (level < 0 && !harmless_warning(cinfo->err->msg_code)) jpeg_fail(cinfo);
}

// The smallest M in 1..8 for which libjpeg's M/8 scale gives at least `least`.
unsigned smallest_scale(Size full, Size least) {
  const auto scaled = [](std::uint64_t side, unsigned m) { return (side * m + 7) / 8; };
  for (unsigned m = 1; m < 8; ++m) {
    if (scaled(full.width, m) >= least.width && scaled(full.height, m) >= least.height) return m;
  }
  return 8;
}

enum class Outcome { Decoded, Failed, TooLarge, OutOfMemory };

Outcome decode_into(std::span<const std::uint8_t> bytes, const Limits& limits,
                    const std::optional<Size>& fit, int orientation, Decoded* out,
                    JpegErrors* errors) {
  jpeg_decompress_struct cinfo;
  cinfo.err = jpeg_std_error(&errors->mgr);
  errors->mgr.error_exit = jpeg_fail;
  errors->mgr.emit_message = jpeg_message;
  errors->text[0] = '\0';
  jpeg_create_decompress(&cinfo);
  if (setjmp(errors->jump)) {
    jpeg_destroy_decompress(&cinfo);
    return Outcome::Failed;
  }
  // Over this the memory manager would need a backing store, which this build has not: the
  // whole-image buffers of a huge progressive picture fail before they are taken.
  cinfo.mem->max_memory_to_use = static_cast<long>(limits.max_decoder_memory);
  jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  out->full = {cinfo.image_width, cinfo.image_height};
  if (fit) {
    const Size target = fit_within(oriented_size(out->full, orientation), *fit);
    cinfo.scale_num = smallest_scale(out->full, oriented_size(target, orientation));
    cinfo.scale_denom = 8;
  }
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_calc_output_dimensions(&cinfo);
  const Size decoded{cinfo.output_width, cinfo.output_height};
  if (!within(decoded, limits)) {
    out->picture.width = decoded.width;  // for the refusal's words; nothing is allocated
    out->picture.height = decoded.height;
    jpeg_destroy_decompress(&cinfo);
    return Outcome::TooLarge;
  }
  jpeg_start_decompress(&cinfo);
  const std::size_t row = static_cast<std::size_t>(cinfo.output_width) * 4;
  Picture& picture = out->picture;
  try {
    picture.rgba.assign(row * cinfo.output_height, 0);
  } catch (const std::bad_alloc&) {
    jpeg_destroy_decompress(&cinfo);
    return Outcome::OutOfMemory;
  }
  picture.width = cinfo.output_width;
  picture.height = cinfo.output_height;
  // The arithmetic decoder takes a marker met inside a scan's data for the end of the data and
  // fills in the rest without a warning: a marker other than a restart while more than the last
  // row of blocks is still to come is data that ended early. (Else a few bytes that claim a huge
  // picture decode, as grey, for many seconds.)
  const JDIMENSION block_rows =
      static_cast<JDIMENSION>(cinfo.max_v_samp_factor * cinfo.min_DCT_scaled_size);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW line = picture.rgba.data() + row * cinfo.output_scanline;
    jpeg_read_scanlines(&cinfo, &line, 1);
    const int marker = cinfo.unread_marker;
    if (cinfo.arith_code && marker != 0 && (marker < JPEG_RST0 || marker > JPEG_RST0 + 7) &&
        cinfo.output_height - cinfo.output_scanline > 2 * block_rows) {
      std::snprintf(errors->text, sizeof errors->text, "Premature end of JPEG data");
      std::longjmp(errors->jump, 1);
    }
  }
  if (cmyk) {
    // Adobe writes CMYK inverted (0 = full ink), the common case; plain CMYK is not.
    const bool inverted = cinfo.saw_Adobe_marker;
    for (std::size_t i = 0; i < picture.rgba.size(); i += 4) {
      auto* p = picture.rgba.data() + i;
      const unsigned k = inverted ? p[3] : 255u - p[3];
      for (int c = 0; c < 3; ++c) {
        const unsigned v = inverted ? p[c] : 255u - p[c];
        p[c] = static_cast<std::uint8_t>(v * k / 255);
      }
      p[3] = 255;
    }
  }
  // The end of the file is read too: damage after the last scanline still counts.
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return Outcome::Decoded;
}

}  // namespace

std::expected<Decoded, DecodeError> decode_jpeg(std::span<const std::uint8_t> bytes,
                                                const Limits& limits,
                                                const std::optional<Size>& fit, int orientation) {
  Decoded decoded;
  JpegErrors errors;
  switch (decode_into(bytes, limits, fit, orientation, &decoded, &errors)) {
    case Outcome::Decoded:
      return decoded;
    case Outcome::TooLarge:
      return std::unexpected(
          too_large(decoded.full, {decoded.picture.width, decoded.picture.height}, limits));
    case Outcome::OutOfMemory:
      return std::unexpected(DecodeError{DecodeError::Kind::TooLarge, "out of memory"});
    case Outcome::Failed:
      break;
  }
  if (errors.mgr.msg_code == JERR_NO_BACKING_STORE || errors.mgr.msg_code == JERR_OUT_OF_MEMORY) {
    return std::unexpected(DecodeError{DecodeError::Kind::TooLarge,
                                       "the picture needs more than " +
                                           std::to_string(limits.max_decoder_memory >> 20) +
                                           " MiB of decoder memory"});
  }
  return std::unexpected(DecodeError{DecodeError::Kind::Damaged, errors.text});
}

}  // namespace orvanta::picture::detail
