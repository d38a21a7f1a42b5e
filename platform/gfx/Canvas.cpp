// The raw canvas. Cairo draws curves, wide lines and text; the pixel loops
// here do everything that must be exact to the pixel or that Cairo cannot do
// (bitwise xor, 8x8 patterns, block copies, the desktop's one-pixel lines and
// rectangle edges). All geometry is turned into device coordinates in 64 bits
// before it reaches either, and cut to the image and the clip.
#include "platform/gfx/Canvas.h"

#include <pixman.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <utility>
#include <vector>

#include "platform/core/Files.h"
#include "platform/gfx/CanvasEngine.h"

namespace tarvo::platform {

// --- engine helpers shared with the vector context ------------------------------

cairo_t* RecoverContext(cairo_t* cr) {
  // A context in an error state stays in that state and ignores all later drawing, so it is
  // swapped for a fresh one on the same target. The extra reference keeps the target surface alive
  // while the old context is destroyed, and it is released once the new context holds its own
  // reference.
  if (cairo_status(cr) == CAIRO_STATUS_SUCCESS) return cr;
  cairo_surface_t* target = cairo_surface_reference(cairo_get_target(cr));
  cairo_destroy(cr);
  cairo_t* fresh = cairo_create(target);
  cairo_surface_destroy(target);
  return fresh;
}

// Builds the ellipse as four cubic Beziers, one per quadrant, starting at the rightmost point.
// Negative radii are clamped to zero, so a degenerate box gives a collapsed path rather than a
// mirrored one.
void AppendEllipse(cairo_t* cr, double cx, double cy, double rx, double ry) {
  constexpr double k = 0.5522847498307936;  // 4/3 (sqrt(2) - 1): a quarter circle as one Bezier
  rx = std::max(rx, 0.0);
  ry = std::max(ry, 0.0);
  cairo_move_to(cr, cx + rx, cy);
  cairo_curve_to(cr, cx + rx, cy + k * ry, cx + k * rx, cy + ry, cx, cy + ry);
  cairo_curve_to(cr, cx - k * rx, cy + ry, cx - rx, cy + k * ry, cx - rx, cy);
  cairo_curve_to(cr, cx - rx, cy - k * ry, cx - k * rx, cy - ry, cx, cy - ry);
  cairo_curve_to(cr, cx + k * rx, cy - ry, cx + rx, cy - k * ry, cx + rx, cy);
  cairo_close_path(cr);
}

void AppendEllipticArc(cairo_t* cr, double cx, double cy, double rx, double ry, double a0,
                       double a1) {
  rx = std::max(rx, 0.0);
  ry = std::max(ry, 0.0);
  // The arc's first point joins any open path with a line. This is how RoundRect chains its four
  // corners and Pie links the centre to the rim.
  const double x0 = cx + rx * std::cos(a0), y0 = cy + ry * std::sin(a0);
  if (cairo_has_current_point(cr))
    cairo_line_to(cr, x0, y0);
  else
    cairo_move_to(cr, x0, y0);
  const double sweep = a1 - a0;
  // A zero or non-finite sweep leaves only that first point, so the caller still gets a closed but
  // empty segment.
  if (!std::isfinite(sweep) || sweep == 0) return;
  // Each piece covers at most a quarter turn. The 1e-9 keeps an exact quarter turn from becoming
  // two pieces: a sweep of pi/2 gives n = 1 and a full turn gives n = 4. The upper bound of 8 caps
  // sweeps of up to two full turns.
  const int n = std::clamp(
      static_cast<int>(std::ceil(std::abs(sweep) / (std::numbers::pi / 2) - 1e-9)), 1, 8);
  const double step = sweep / n;
  // This is the standard control-point distance for a circular arc of angle step, 4/3 tan(step/4),
  // scaled per axis below to make it elliptic.
  const double alpha = 4.0 / 3.0 * std::tan(step / 4);
  double t = a0;
  for (int i = 0; i < n; ++i) {
    const double t1 = t + step;
    const double c0 = std::cos(t), s0 = std::sin(t), c1 = std::cos(t1), s1 = std::sin(t1);
    cairo_curve_to(cr, cx + rx * (c0 - alpha * s0), cy + ry * (s0 + alpha * c0),
                   cx + rx * (c1 + alpha * s1), cy + ry * (s1 - alpha * c1), cx + rx * c1,
                   cy + ry * s1);
    t = t1;
  }
}

// --- pixel image -----------------------------------------------------------------

TPixelImage::TPixelImage(int width, int height) {
  // Sizes are checked before any allocation. A zero width or height is allowed and yields an image
  // with no surface, which Fill, Clone, Stride and Changed check for.
  if (width < 0 || height < 0 || width > MaxImageSide || height > MaxImageSide)
    throw std::invalid_argument("pixel image size out of range: " + std::to_string(width) + " x " +
                                std::to_string(height));
  fWidth = width;
  fHeight = height;
  if (width == 0 || height == 0) return;
  // RGB24 leaves the top byte of each 32-bit pixel unused. The pixel loops in this file therefore
  // mask with 0xFFFFFF wherever they compare or combine colours.
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    throw ECanvasError("cannot allocate a pixel image of " + std::to_string(width) + " x " +
                       std::to_string(height));
  }
  fSurface = s;
}

TPixelImage::~TPixelImage() {
  if (fSurface) cairo_surface_destroy(static_cast<cairo_surface_t*>(fSurface));
}

// Rows are addressed by the surface's stride, which may be wider than width * 4. Callers must pass
// 0 <= y < Height() on an image that has a surface.
std::uint32_t* TPixelImage::Row(int y) noexcept {
  auto* s = static_cast<cairo_surface_t*>(fSurface);
  return reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(s) +
                                          static_cast<ptrdiff_t>(y) *
                                              cairo_image_surface_get_stride(s));
}

const std::uint32_t* TPixelImage::Row(int y) const noexcept {
  return const_cast<TPixelImage*>(this)->Row(y);
}

int TPixelImage::Stride() const noexcept {
  return fSurface ? cairo_image_surface_get_stride(static_cast<cairo_surface_t*>(fSurface)) : 0;
}

void TPixelImage::Changed() noexcept {
  if (fSurface) cairo_surface_mark_dirty(static_cast<cairo_surface_t*>(fSurface));
}

TColor TPixelImage::Pixel(int x, int y) const noexcept {
  // Out-of-image reads return CLR_INVALID rather than touching memory.
  if (x < 0 || y < 0 || x >= fWidth || y >= fHeight) return CLR_INVALID;
  // The flush makes drawing the engine still has pending land in memory before the direct read.
  cairo_surface_flush(static_cast<cairo_surface_t*>(fSurface));
  return FromPixel(Row(y)[x]);
}

void TPixelImage::SetPixel(int x, int y, TColor color) noexcept {
  if (x < 0 || y < 0 || x >= fWidth || y >= fHeight) return;
  // The flush comes before the write and Changed after it, so the engine neither overwrites the
  // new pixel with pending work nor keeps a stale cached copy.
  cairo_surface_flush(static_cast<cairo_surface_t*>(fSurface));
  Row(y)[x] = ToPixel(color);
  Changed();
}

void TPixelImage::Fill(TColor color) noexcept {
  if (!fSurface) return;
  cairo_surface_flush(static_cast<cairo_surface_t*>(fSurface));
  const std::uint32_t p = ToPixel(color);
  // Rows are filled one at a time because the stride can exceed the visible width.
  for (int y = 0; y < fHeight; ++y) std::fill_n(Row(y), fWidth, p);
  Changed();
}

std::unique_ptr<TPixelImage> TPixelImage::Clone() const {
  auto copy = std::make_unique<TPixelImage>(fWidth, fHeight);
  if (fSurface) {
    cairo_surface_flush(static_cast<cairo_surface_t*>(fSurface));
    // Only Width() pixels per row are copied. Any stride padding in the copy is left as the new
    // surface made it.
    for (int y = 0; y < fHeight; ++y)
      std::memcpy(copy->Row(y), Row(y), sizeof(std::uint32_t) * fWidth);
    copy->Changed();
  }
  return copy;
}

namespace {

cairo_status_t AppendBytes(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

struct ReadCursor {
  std::string_view bytes;
  size_t at = 0;
};

// The check cannot underflow because at never passes the size. A short read makes the decoder fail
// with a read error instead of reading past the buffer.
cairo_status_t ReadBytes(void* closure, unsigned char* data, unsigned int length) {
  auto* c = static_cast<ReadCursor*>(closure);
  if (c->bytes.size() - c->at < length) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(data, c->bytes.data() + c->at, length);
  c->at += length;
  return CAIRO_STATUS_SUCCESS;
}

// Reads a 32-bit big-endian value, the byte order PNG uses for its chunk fields.
std::uint32_t BigEndian32(std::string_view b, size_t at) {
  return (std::uint32_t{static_cast<unsigned char>(b[at])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(b[at + 1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(b[at + 2])} << 8) |
         std::uint32_t{static_cast<unsigned char>(b[at + 3])};
}

}  // namespace

std::string TPixelImage::EncodePNG(std::optional<TColor> transparentColor) const {
  std::string out;
  // PNG has no form for an image without pixels.
  if (fWidth == 0 || fHeight == 0) throw ECanvasError("an empty image cannot be encoded as PNG");
  const int w = fWidth, h = fHeight;
  // An alpha channel is only needed when a transparent colour is asked for; otherwise the PNG is
  // written without one.
  cairo_surface_t* s =
      cairo_image_surface_create(transparentColor ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24, w, h);
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    throw ECanvasError("cannot encode the image");
  }
  cairo_surface_flush(s);
  unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  // When no transparent colour is given, key is never compared, because the test below checks
  // transparentColor first.
  const std::uint32_t key = transparentColor ? ToPixel(*transparentColor) : 0;
  {
    cairo_surface_flush(static_cast<cairo_surface_t*>(fSurface));
    for (int y = 0; y < fHeight; ++y) {
      auto* dst = reinterpret_cast<std::uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride);
      const std::uint32_t* src = Row(y);
      for (int x = 0; x < fWidth; ++x) {
        const std::uint32_t p = src[x] & 0xFFFFFF;
        // Key pixels become all-zero, which is fully transparent in the engine's premultiplied
        // ARGB32. Every other pixel gets alpha 0xFF.
        dst[x] = transparentColor && p == key ? 0 : (p | 0xFF000000u);
      }
    }
  }
  // Marks the direct writes, so the encoder reads the new pixels and not any cached ones.
  cairo_surface_mark_dirty(s);
  const cairo_status_t st = cairo_surface_write_to_png_stream(s, AppendBytes, &out);
  cairo_surface_destroy(s);
  if (st != CAIRO_STATUS_SUCCESS) throw ECanvasError("cannot encode the image as PNG");
  return out;
}

namespace {

// A colour (0x00RRGGBB pixel) that no pixel of image outside clear has, for
// the pixels in clear. Tries a few colours nobody paints with first; counts
// every colour only when all of those are taken.
std::uint32_t UnusedPixel(TPixelImage& image, const std::vector<bool>& clear) {
  // The clear mask is indexed y * w + x, so it must hold Width() * Height() entries.
  const int w = image.Width(), h = image.Height();
  auto used = [&](std::uint32_t key) {
    for (int y = 0; y < h; ++y) {
      const std::uint32_t* row = image.Row(y);
      for (int x = 0; x < w; ++x)
        if (!clear[static_cast<std::size_t>(y) * w + x] && (row[x] & 0xFFFFFF) == key) return true;
    }
    return false;
  };
  // The quick candidates cost one scan each. The first one not found among the non-clear pixels is
  // returned without building the full table.
  for (std::uint32_t key : {0xFF00FFu, 0x00FF01u, 0x010203u})
    if (!used(key)) return key;
  // One bit per 24-bit colour: 16,777,216 flags, filled from every non-clear pixel.
  std::vector<bool> seen(std::size_t{1} << 24);
  for (int y = 0; y < h; ++y) {
    const std::uint32_t* row = image.Row(y);
    for (int x = 0; x < w; ++x)
      if (!clear[static_cast<std::size_t>(y) * w + x]) seen[row[x] & 0xFFFFFF] = true;
  }
  // The lowest colour never seen is used. Only an image with at least 2^24 non-clear pixels can
  // leave none.
  for (std::uint32_t key = 0; key < seen.size(); ++key)
    if (!seen[key]) return key;
  // Every colour is taken: move the opaque pixels of the first candidate one
  // step of blue away.
  const std::uint32_t key = 0xFF00FFu;
  // Opaque pixels that hold the first candidate are recoloured so that colour becomes free for the
  // clear pixels. This changes the image passed in.
  for (int y = 0; y < h; ++y) {
    std::uint32_t* row = image.Row(y);
    for (int x = 0; x < w; ++x)
      if (!clear[static_cast<std::size_t>(y) * w + x] && (row[x] & 0xFFFFFF) == key)
        row[x] = 0xFF00FEu;
  }
  return key;
}

}  // namespace

std::unique_ptr<TPixelImage> TPixelImage::DecodePNG(std::string_view bytes,
                                                    std::optional<TColor>* clearKey) {
  // Check the header ourselves first: the size decides how much memory the
  // decoder asks for, and it comes from the file.
  static constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // 33 bytes is the 8-byte signature plus a complete IHDR chunk (length, type, 13 data bytes,
  // CRC). IHDR must come first, so width and height sit at offsets 16 and 20.
  if (bytes.size() < 33 || std::memcmp(bytes.data(), kSignature, 8) != 0 ||
      bytes.substr(12, 4) != "IHDR")
    throw ECanvasError("not a PNG image");
  const std::uint32_t w = BigEndian32(bytes, 16), h = BigEndian32(bytes, 20);
  // The limits are enforced here, before the decoder allocates; the TPixelImage constructor checks
  // the same limit again with the decoded size.
  if (w == 0 || h == 0 || w > static_cast<std::uint32_t>(MaxImageSide) ||
      h > static_cast<std::uint32_t>(MaxImageSide))
    throw ECanvasError("PNG image size out of range: " + std::to_string(w) + " x " +
                       std::to_string(h));
  ReadCursor cursor{bytes};
  cairo_surface_t* png = cairo_image_surface_create_from_png_stream(ReadBytes, &cursor);
  if (cairo_surface_status(png) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(png);
    throw ECanvasError("damaged PNG image");
  }
  const int iw = cairo_image_surface_get_width(png), ih = cairo_image_surface_get_height(png);
  std::unique_ptr<TPixelImage> image;
  try {
    // If allocation throws, the decoded surface is released before the exception moves on, so
    // nothing leaks.
    image = std::make_unique<TPixelImage>(iw, ih);
  } catch (...) {
    cairo_surface_destroy(png);
    throw;
  }
  // The pixels with alpha 0, before they are flattened to black.
  std::vector<bool> clear;
  bool anyClear = false;
  // The decoder reports an image with any transparency as ARGB32. Any other format has no alpha,
  // so the clear mask stays empty.
  if (clearKey && cairo_image_surface_get_format(png) == CAIRO_FORMAT_ARGB32) {
    cairo_surface_flush(png);
    const unsigned char* data = cairo_image_surface_get_data(png);
    const int stride = cairo_image_surface_get_stride(png);
    clear.assign(static_cast<std::size_t>(iw) * ih, false);
    for (int y = 0; y < ih; ++y) {
      const auto* row =
          reinterpret_cast<const std::uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride);
      for (int x = 0; x < iw; ++x)
        if ((row[x] >> 24) == 0) clear[static_cast<std::size_t>(y) * iw + x] = anyClear = true;
    }
  }
  cairo_t* cr = cairo_create(CanvasAccess::Surface(*image));
  // The SOURCE operator copies the decoded pixels over the new image instead of blending them with
  // its contents. Dropping into RGB24 discards alpha, so the pixels marked clear come out black.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr, png, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_destroy(png);
  if (clearKey) {
    *clearKey = std::nullopt;
    if (anyClear) {
      // The paint above went through the engine, so the flush comes before the direct reads that
      // UnusedPixel and the loop below make.
      cairo_surface_flush(static_cast<cairo_surface_t*>(image->fSurface));
      // The key is a colour no kept pixel has, so an image that turns the key transparent again
      // hides exactly the pixels that were clear in the file.
      const std::uint32_t key = UnusedPixel(*image, clear);
      for (int y = 0; y < ih; ++y) {
        std::uint32_t* row = image->Row(y);
        for (int x = 0; x < iw; ++x)
          if (clear[static_cast<std::size_t>(y) * iw + x]) row[x] = key;
      }
      image->Changed();
      *clearKey = FromPixel(key);
    }
  }
  return image;
}

bool TPixelImage::SavePNG(const std::string& path) const {
  // Writes PNG without a transparent colour. An encoding failure throws rather than returning
  // false.
  return WriteFileAtomic(path, EncodePNG());
}

std::unique_ptr<TPixelImage> TPixelImage::LoadPNG(const std::string& path) {
  const std::optional<std::string> bytes = ReadFileBytes(path);
  // A read failure throws ECanvasError, the same as a damaged file does.
  if (!bytes) throw ECanvasError("cannot read " + path);
  return DecodePNG(*bytes);
}

// --- font --------------------------------------------------------------------------

namespace {
// a * b / c rounded half away from zero, as the desktop's MulDiv.
int MulDiv(std::int64_t a, std::int64_t b, std::int64_t c) {
  // Example with a = 7, b = 1, c = 2: n = 7, q = (14 + 2) / 4 = 4, so 3.5 rounds to 4. The 64-bit
  // product cannot overflow for int inputs.
  const std::int64_t n = a * b;
  const std::int64_t q = (std::abs(n) * 2 + std::abs(c)) / (2 * std::abs(c));
  // The sign is applied after rounding the magnitude, so -3.5 becomes -4 and the rounding stays
  // symmetric around zero.
  return SaturateInt(((n < 0) != (c < 0)) ? -q : q);
}
}  // namespace

int TFont::Size() const noexcept {
  // A negative Height is a pixel size. Example: Height = -16 at 96 pixels per inch gives
  // -MulDiv(-16, 72, 96) = 12 points.
  return -MulDiv(Height, 72, PixelsPerInch);
}
void TFont::SetSize(int points) noexcept {
  // The inverse of Size. Example: 12 points at 96 pixels per inch gives Height = -16, which
  // FontSpec reads as a 16-pixel em.
  Height = -MulDiv(points, PixelsPerInch, 72);
}

// --- canvas ------------------------------------------------------------------------

namespace {

struct I64Point {
  std::int64_t X, Y;
};

struct I64Rect {
  std::int64_t Left, Top, Right, Bottom;
  // Half-open on both axes: a rectangle whose right equals its left covers no pixel.
  bool Empty() const { return Right <= Left || Bottom <= Top; }
};

I64Rect Meet(const I64Rect& a, const TRect& b) {
  // The intersection may come out inverted, with Right below Left. Callers test Empty() before
  // using it.
  return {std::max<std::int64_t>(a.Left, b.Left), std::max<std::int64_t>(a.Top, b.Top),
          std::min<std::int64_t>(a.Right, b.Right), std::min<std::int64_t>(a.Bottom, b.Bottom)};
}

// How covered pixels are painted: the source is a colour or an 8x8 pattern
// (whose clear bits are a colour or untouched), combined by the pen mode.
struct PaintSpec {
  // The pen mode used to combine the source with the destination pixel.
  TPenMode Mode = pmCopy;
  // A 0x00RRGGBB pixel value, as made by ToPixel.
  std::uint32_t Color = 0;
  bool Patterned = false;
  // Eight pattern rows with the most significant bit as the leftmost pixel.
  std::array<std::uint8_t, 8> Rows{};
  // When false, pixels on clear pattern bits are left as they are, as with a pattern brush whose
  // back colour is clNone.
  bool BackOpaque = false;
  std::uint32_t Back = 0;

  // Only this case may go through the engine's own fill or stroke; every other mode needs the
  // per-pixel loops.
  bool IsPlainCopy() const { return Mode == pmCopy && !Patterned; }

  // The source pixel at device (x, y); false when the pattern leaves it untouched.
  bool Source(std::int64_t x, std::int64_t y, std::uint32_t& s) const {
    // The pattern is anchored at device (0, 0), not at the shape, so neighbouring fills tile
    // without seams. Example: x = 9, y = 2 tests bit 6 of Rows[2].
    if (!Patterned) {
      s = Color;
      return true;
    }
    if ((Rows[static_cast<size_t>(y & 7)] >> (7 - (x & 7))) & 1) {
      s = Color;
      return true;
    }
    s = Back;
    return BackOpaque;
  }

  void Apply(std::uint32_t& d, std::uint32_t s) const {
    switch (Mode) {
      case pmCopy:
        d = s;
        break;
      // The masks keep the unused top byte unchanged, so images compared by full 32-bit values
      // stay consistent.
      case pmXor:
        d ^= (s & 0xFFFFFF);
        break;
      // pmNot ignores the source entirely and only inverts the destination. InvertRect relies on
      // this with a default Color.
      case pmNot:
        d ^= 0xFFFFFF;
        break;
      case pmNotXor:
        d ^= (~s & 0xFFFFFF);
        break;
    }
  }

  void At(std::uint32_t* row, std::int64_t x, std::int64_t y) const {
    std::uint32_t s;
    // A false Source means the pattern leaves this pixel untouched.
    if (Source(x, y, s)) Apply(row[x], s);
  }
};

constexpr std::array<std::array<std::uint8_t, 8>, 6> kHatches = {{
    {0xFF, 0, 0, 0, 0, 0, 0, 0},                       // horizontal
    {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80},  // vertical
    {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01},  // forward diagonal
    {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80},  // backward diagonal
    {0xFF, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80},  // cross
    {0x81, 0x42, 0x24, 0x18, 0x18, 0x24, 0x42, 0x81},  // diagonal cross
}};

// Style runs of one-pixel lines: on, off, on, off, ...
std::span<const int> StyleRuns(TPenStyle style) {
  // Runs are in pixels and alternate on and off, starting with on. Styles with no table return an
  // empty span, which StyleOn and StyleWalk treat as always on.
  static constexpr int dash[] = {18, 6}, dot[] = {3, 3}, dashDot[] = {9, 6, 3, 6},
                       dashDotDot[] = {9, 3, 3, 3, 3, 3}, alternate[] = {1, 1};
  switch (style) {
    case psDash:
      return dash;
    case psDot:
      return dot;
    case psDashDot:
      return dashDot;
    case psDashDotDot:
      return dashDotDot;
    case psAlternate:
      return alternate;
    default:
      return {};
  }
}

// Whether style position p (counted from the line's start) is "on".
bool StyleOn(std::span<const int> runs, std::int64_t p) {
  // Example with the dash table {18, 6}, total 24: p = 30 gives m = 6, inside the first run, so
  // on. p = 20 gives m = 20, which is 2 into the second run, so off.
  if (runs.empty()) return true;
  int total = 0;
  for (int r : runs) total += r;
  std::int64_t m = p % total;
  for (size_t i = 0; i < runs.size(); ++i) {
    if (m < runs[i]) return i % 2 == 0;
    m -= runs[i];
  }
  return true;
}

// StyleOn for consecutive positions from p >= 0 on, without a division per
// pixel. The runs are StyleRuns' tables: every run at least one pixel long.
class StyleWalk {
 public:
  // Puts the walker at p modulo the cycle length. Example: dash with p = 20 leaves fRun = 1 and
  // fOffset = 2.
  StyleWalk(std::span<const int> runs, std::int64_t p) : fRuns(runs) {
    if (fRuns.empty()) return;
    int total = 0;
    for (int r : fRuns) total += r;
    std::int64_t m = p % total;
    while (m >= fRuns[fRun]) m -= fRuns[fRun++];
    fOffset = static_cast<int>(m);
  }
  // Even run indices are the "on" runs. An empty table stays on for every pixel.
  bool On() const noexcept { return fRuns.empty() || fRun % 2 == 0; }
  void Next() noexcept {
    // Moves within the current run and steps to the next run, wrapping to the first, when this run
    // is used up.
    if (fRuns.empty() || ++fOffset < fRuns[fRun]) return;
    fOffset = 0;
    if (++fRun == fRuns.size()) fRun = 0;
  }
  // Positions left in the current run, the current one included.
  std::int64_t Left() const noexcept { return fRuns.empty() ? INT64_MAX : fRuns[fRun] - fOffset; }
  // Next() k times, k at most Left().
  void Skip(std::int64_t k) noexcept {
    if (fRuns.empty() || k <= 0) return;
    // Skipping exactly Left() positions lands on the start of the next run; the axis-aligned loop
    // in Segment always skips by at most that much.
    if (k < Left()) {
      fOffset += static_cast<int>(k);
      return;
    }
    fOffset = 0;
    if (++fRun == fRuns.size()) fRun = 0;
  }

 private:
  std::span<const int> fRuns;
  size_t fRun = 0;
  int fOffset = 0;
};

// round((2 * i * num + den) / (2 * den)) without overflow: the minor-axis
// step of a line at major step i.
std::int64_t MinorStep(std::int64_t i, std::int64_t num, std::int64_t den) {
  // The 128-bit arithmetic keeps 2 * i * num from overflowing for 64-bit device spans. Halves
  // round up: i = 1, num = 1, den = 2 gives (2 + 2) / 4 = 1.
  const __int128 v = (static_cast<__int128>(2) * i * num + den) / (static_cast<__int128>(2) * den);
  return static_cast<std::int64_t>(v);
}

}  // namespace

struct TCanvas::Impl {
  // Cached engine context. It is kept across calls so the clip and settings are not rebuilt every
  // time; Forget drops it when the target changes.
  cairo_t* Cr = nullptr;
  // The surface Cr was made for, compared in Context to notice that the canvas now draws on
  // another image.
  cairo_surface_t* Target = nullptr;
  // Whether Cr carries the current clip and settings. Any clip change clears it, and so does
  // replacing the context.
  bool ClipApplied = false;
  std::vector<TRect> ClipRects;  // device, within the image
  // Whether ClipRects matches the canvas's clip and image. It is cleared by SelectClipRgn and
  // Forget.
  bool ClipRectsValid = false;
  // Position in the dash pattern, carried from one segment to the next so a dashed polyline flows
  // around its corners.
  std::int64_t StylePhase = 0;

  ~Impl() {
    if (Cr) cairo_destroy(Cr);
  }

  template <typename Build>
  void PaintShape(const TCanvas& c, const I64Rect& box, Build build);

  void Forget() {
    // Every cached item refers to the old target, so all of it is dropped together.
    if (Cr) cairo_destroy(Cr);
    Cr = nullptr;
    Target = nullptr;
    ClipApplied = false;
    ClipRectsValid = false;
  }

  static cairo_surface_t* Surface(const TCanvas& c) {
    return c.fImage ? CanvasAccess::Surface(*c.fImage) : nullptr;
  }

  // The rectangles lie in device coordinates and are cut to the image. No image or no surface
  // gives an empty list, which makes every pixel loop a no-op.
  const std::vector<TRect>& Clip(const TCanvas& c) {
    if (!ClipRectsValid) {
      ClipRects.clear();
      if (c.fImage && Surface(c)) {
        const TRect bounds = c.fImage->Bounds();
        // With no clip region, the whole image is the clip.
        if (!c.fClip) {
          ClipRects.push_back(bounds);
        } else {
          for (const TRect& r : c.fClip->Rects()) {
            const TRect x = Intersection(r, bounds);
            if (!x.IsEmpty()) ClipRects.push_back(x);
          }
        }
      }
      ClipRectsValid = true;
    }
    return ClipRects;
  }

  TRect ClipBounds(const TCanvas& c) {
    const auto& rects = Clip(c);
    // An empty clip returns an empty rectangle, which callers use to skip drawing altogether.
    if (rects.empty()) return {};
    TRect b = rects.front();
    for (const TRect& x : rects) {
      b.Left = std::min(b.Left, x.Left);
      b.Top = std::min(b.Top, x.Top);
      b.Right = std::max(b.Right, x.Right);
      b.Bottom = std::max(b.Bottom, x.Bottom);
    }
    return b;
  }

  // The engine's context on the image, clipped, with device coordinates.
  cairo_t* Context(const TCanvas& c) {
    // Returns null when the canvas has no image with a surface. The callers in this file reach it
    // only after checking ClipBounds or Surface, which rules that case out.
    cairo_surface_t* s = Surface(c);
    if (!s) return nullptr;
    // The canvas now points at another image, so the old context and its clip no longer apply.
    if (Cr && Target != s) Forget();
    if (Cr && cairo_status(Cr) != CAIRO_STATUS_SUCCESS) {
      Cr = RecoverContext(Cr);
      ClipApplied = false;
    }
    if (!Cr) {
      Cr = cairo_create(s);
      Target = s;
      ClipApplied = false;
    }
    if (!ClipApplied) {
      cairo_reset_clip(Cr);
      if (c.fClip) {
        for (const TRect& r : Clip(c)) cairo_rectangle(Cr, r.Left, r.Top, r.Width(), r.Height());
        // When every clip rectangle lies outside the image, a zero-size rectangle still gives the
        // engine a path to clip to, and that clip lets no pixel through.
        if (Clip(c).empty()) cairo_rectangle(Cr, 0, 0, 0, 0);
        cairo_clip(Cr);
      }
      // Antialiasing is off so engine strokes and fills set whole pixels, like the pixel loops do.
      cairo_set_antialias(Cr, CAIRO_ANTIALIAS_NONE);
      ClipApplied = true;
    }
    return Cr;
  }

  // After a call that drew through the engine: a context in an error state
  // is replaced, so that the next call draws.
  void Check() {
    if (Cr && cairo_status(Cr) != CAIRO_STATUS_SUCCESS) {
      Cr = RecoverContext(Cr);
      ClipApplied = false;
    }
  }

  // Must wrap any direct pixel access: flush before reading or writing, then mark dirty afterwards
  // so the engine drops its cached copy.
  static void BeginPixels(const TCanvas& c) { cairo_surface_flush(Surface(c)); }
  static void EndPixels(const TCanvas& c) { cairo_surface_mark_dirty(Surface(c)); }

  // Paints every pixel of the device rectangle r within the clip.
  void PaintRect(const TCanvas& c, const I64Rect& r, const PaintSpec& p) {
    // r may reach outside the image or be inverted; the clip rectangles, already cut to the image,
    // bound every write.
    if (r.Empty() || !Surface(c)) return;
    BeginPixels(c);
    cairo_surface_t* s = Surface(c);
    for (const TRect& clip : Clip(c)) {
      const I64Rect x = Meet(r, clip);
      if (x.Empty()) continue;
      // Example: a 3-pixel-wide bar, 200 rows high, is written as 600 direct stores.
      if (p.IsPlainCopy() && x.Right - x.Left <= 4) {
        // A narrow column (a bar of a chart with many items): plain stores
        // row by row cost less than the engine's fill sets up per row.
        std::uint32_t* d = c.fImage->Row(static_cast<int>(x.Top)) + x.Left;
        // The pitch is in pixels, so stepping d by it moves down exactly one row.
        const std::ptrdiff_t pitch = c.fImage->Stride() / static_cast<int>(sizeof(std::uint32_t));
        const std::int64_t w = x.Right - x.Left;
        for (std::int64_t y = x.Top; y < x.Bottom; ++y, d += pitch)
          for (std::int64_t i = 0; i < w; ++i) d[i] = p.Color;
        continue;
      }
      if (p.IsPlainCopy()) {
        // The engine's own fill uses the widest stores the processor has.
        pixman_fill(reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(s)),
                    cairo_image_surface_get_stride(s) / 4, 32, static_cast<int>(x.Left),
                    static_cast<int>(x.Top), static_cast<int>(x.Right - x.Left),
                    static_cast<int>(x.Bottom - x.Top), p.Color);
        continue;
      }
      // Patterns and xor or not modes go pixel by pixel, because each pixel depends on its device
      // position or on what is already there.
      for (std::int64_t y = x.Top; y < x.Bottom; ++y) {
        std::uint32_t* row = c.fImage->Row(static_cast<int>(y));
        for (std::int64_t px = x.Left; px < x.Right; ++px) p.At(row, px, y);
      }
    }
    EndPixels(c);
  }

  // Paints one device pixel if it is inside the clip.
  void PaintPixel(const TCanvas& c, std::int64_t x, std::int64_t y, const PaintSpec& p) {
    // The caller must have called BeginPixels. A pixel outside every clip rectangle, including one
    // outside the image, is ignored.
    for (const TRect& clip : Clip(c)) {
      if (x >= clip.Left && x < clip.Right && y >= clip.Top && y < clip.Bottom) {
        p.At(c.fImage->Row(static_cast<int>(y)), x, y);
        return;
      }
    }
  }

  // A one-pixel line from a to b (b excluded unless includeLast), styled and
  // continuing the style phase; gaps painted with gap when given.
  void Segment(const TCanvas& c, I64Point a, I64Point b, bool includeLast,
               std::span<const int> runs, const PaintSpec& pen, const PaintSpec* gap) {
    const std::int64_t dx = b.X - a.X, dy = b.Y - a.Y;
    const std::int64_t adx = dx < 0 ? -dx : dx, ady = dy < 0 ? -dy : dy;
    // The number of steps along the major axis. With includeLast false, a segment from (0, 0) to
    // (5, 2) paints 5 pixels and leaves (5, 2) to the next segment, so shared vertices are painted
    // once even in xor mode.
    const std::int64_t n = std::max(adx, ady);
    const std::int64_t steps = includeLast ? n + 1 : n;
    const std::int64_t phase = StylePhase;
    // The phase advances by the full length even when clipping paints nothing, so dashes keep
    // their place across segments that leave the visible area.
    StylePhase += n;
    if (steps <= 0) return;
    const TRect bounds = ClipBounds(c);
    if (bounds.IsEmpty()) return;
    const bool xMajor = adx >= ady;
    const std::int64_t sx = dx < 0 ? -1 : 1, sy = dy < 0 ? -1 : 1;
    auto pixel = [&](std::int64_t i) -> I64Point {
      if (n == 0) return a;
      // Axis-aligned lines (grids, frames) need no minor-axis division.
      if (xMajor) return {a.X + sx * i, ady == 0 ? a.Y : a.Y + sy * MinorStep(i, ady, adx)};
      return {adx == 0 ? a.X : a.X + sx * MinorStep(i, adx, ady), a.Y + sy * i};
    };
    // The steps whose pixel can be inside the clip's bounds: the major axis
    // gives a range directly, the minor one is monotonic in i.
    std::int64_t lo = 0, hi = steps - 1;
    // Solves from <= start + s * i < to for i. Example: start = 10, s = -1, from = 0, to = 5 gives
    // i in [6, 10], which is x from 4 down to 0.
    auto major = [&](std::int64_t start, std::int64_t s, std::int64_t from, std::int64_t to) {
      // from <= start + s * i < to
      if (s > 0) {
        lo = std::max(lo, from - start);
        hi = std::min(hi, to - 1 - start);
      } else {
        lo = std::max(lo, start - (to - 1));
        hi = std::min(hi, start - from);
      }
    };
    // A zero-length segment paints a single pixel, and only when includeLast asked for it.
    if (n == 0) {
      if (!(a.X >= bounds.Left && a.X < bounds.Right && a.Y >= bounds.Top && a.Y < bounds.Bottom))
        return;
    } else if (xMajor) {
      major(a.X, sx, bounds.Left, bounds.Right);
    } else {
      major(a.Y, sy, bounds.Top, bounds.Bottom);
    }
    if (lo > hi) return;
    auto minorOf = [&](std::int64_t i) { return xMajor ? pixel(i).Y : pixel(i).X; };
    const std::int64_t minorFrom = xMajor ? bounds.Top : bounds.Left;
    const std::int64_t minorTo = xMajor ? bounds.Bottom : bounds.Right;
    const std::int64_t ms = xMajor ? sy : sx;
    if (n != 0) {
      // First i in [lo, hi] with the minor coordinate inside, then the last.
      auto inside = [&](std::int64_t i) {
        const std::int64_t m = minorOf(i);
        return m >= minorFrom && m < minorTo;
      };
      auto before = [&](std::int64_t i) {  // the minor coordinate has not reached the bounds yet
        const std::int64_t m = minorOf(i);
        return ms > 0 ? m < minorFrom : m >= minorTo;
      };
      // Binary search for the first step whose minor coordinate has reached the bounds. This works
      // because the minor coordinate only moves in one direction along the line.
      std::int64_t l = lo, h = hi + 1;
      while (l < h) {
        const std::int64_t mid = l + (h - l) / 2;
        if (before(mid))
          l = mid + 1;
        else
          h = mid;
      }
      lo = l;
      // The line passes the bounds on the minor axis without entering them.
      if (lo > hi || !inside(lo)) return;
      l = lo;
      h = hi + 1;
      // Second search: the last step still inside on the minor axis. Once past the bounds, the
      // line does not come back.
      while (l < h) {
        const std::int64_t mid = l + (h - l) / 2;
        if (inside(mid))
          l = mid + 1;
        else
          h = mid;
      }
      hi = l - 1;
    }
    BeginPixels(c);
    // PaintPixel without its per-pixel look-ups: the clip list and the rows
    // stay put while the line is drawn.
    const std::vector<TRect>& clips = Clip(c);
    // Pixels are addressed from row 0 with a pitch of Stride()/4 pixels, which needs an image with
    // a surface; a non-empty ClipBounds has already guaranteed one.
    std::uint32_t* const origin = c.fImage->Row(0);
    const std::int64_t pitch = c.fImage->Stride() / static_cast<int>(sizeof(std::uint32_t));
    auto paint = [&](const I64Point& p, const PaintSpec& spec) {
      for (const TRect& clip : clips) {
        if (p.X >= clip.Left && p.X < clip.Right && p.Y >= clip.Top && p.Y < clip.Bottom) {
          spec.At(origin + p.Y * pitch, p.X, p.Y);
          return;
        }
      }
    };
    // The walker starts at the first visible step, so cutting off the start of a line does not
    // shift its dashes.
    StyleWalk style(runs, phase + lo);
    // Vertical and horizontal segments go span by span. A whole dash, or a whole solid line, costs
    // one fill per clip rectangle instead of one clip search per pixel.
    if (n != 0 && (adx == 0 || ady == 0)) {
      // Axis-aligned (grids, frames, dashed time lines): each style run is a
      // span of one row or column, cut by the clip rectangles, which are
      // disjoint, so every pixel is still painted once.
      const bool across = ady == 0;
      const std::int64_t start = across ? a.X : a.Y, s = across ? sx : sy;
      const std::int64_t fixed = across ? a.Y : a.X;
      auto span = [&](std::int64_t from, std::int64_t to, const PaintSpec& spec) {
        for (const TRect& clip : clips) {
          if (across) {
            if (fixed < clip.Top || fixed >= clip.Bottom) continue;
            // Dash ends are inclusive; clip.Right - 1 is the last pixel column inside the clip.
            const std::int64_t l = std::max<std::int64_t>(from, clip.Left);
            const std::int64_t r = std::min<std::int64_t>(to, clip.Right - 1);
            if (l > r) continue;
            std::uint32_t* row = origin + fixed * pitch;
            if (spec.IsPlainCopy())
              std::fill(row + l, row + r + 1, spec.Color);
            else
              for (std::int64_t x = l; x <= r; ++x) spec.At(row, x, fixed);
          } else {
            if (fixed < clip.Left || fixed >= clip.Right) continue;
            const std::int64_t t = std::max<std::int64_t>(from, clip.Top);
            const std::int64_t b = std::min<std::int64_t>(to, clip.Bottom - 1);
            if (spec.IsPlainCopy()) {
              std::uint32_t* d = origin + t * pitch + fixed;
              for (std::int64_t y = t; y <= b; ++y, d += pitch) *d = spec.Color;
            } else {
              for (std::int64_t y = t; y <= b; ++y) spec.At(origin + y * pitch, fixed, y);
            }
          }
        }
      };
      for (std::int64_t i = lo; i <= hi;) {
        // One run at a time: the rest of the current dash or gap, capped at the last visible step.
        const std::int64_t len = std::min(style.Left(), hi - i + 1);
        // A gap with no gap paint leaves the pixels untouched; only the walker moves on.
        const PaintSpec* spec = style.On() ? &pen : gap;
        if (spec) {
          // Negative steps give p1 below p0, so the span is ordered before filling.
          const std::int64_t p0 = start + s * i, p1 = start + s * (i + len - 1);
          span(std::min(p0, p1), std::max(p0, p1), *spec);
        }
        style.Skip(len);
        i += len;
      }
      EndPixels(c);
      return;
    }
    // Sloped lines step pixel by pixel, each looked up in the clip list.
    for (std::int64_t i = lo; i <= hi; ++i, style.Next()) {
      const I64Point p = pixel(i);
      if (style.On())
        paint(p, pen);
      else if (gap)
        paint(p, *gap);
    }
    EndPixels(c);
  }

  // The border pixels of the device box [l, r) x [t, b), each once,
  // clockwise from the top-left corner.
  template <typename Fn>
  static void WalkBorder(const I64Rect& box, Fn fn) {
    // r and b are inclusive here. A box with no pixels returns at once, and one a single pixel
    // high or wide does not walk its bottom row or left column a second time.
    const std::int64_t l = box.Left, t = box.Top, r = box.Right - 1, b = box.Bottom - 1;
    if (r < l || b < t) return;
    // i counts border pixels clockwise and serves as the style position for dashed rectangles.
    // Example: box [0, 3) x [0, 2) visits 3 + 1 + 2 = 6 pixels, each once.
    std::int64_t i = 0;
    for (std::int64_t x = l; x <= r; ++x) fn(x, t, i++);
    for (std::int64_t y = t + 1; y <= b; ++y) fn(r, y, i++);
    if (b > t)
      for (std::int64_t x = r - 1; x >= l; --x) fn(x, b, i++);
    if (r > l)
      for (std::int64_t y = b - 1; y > t; --y) fn(l, y, i++);
  }

  // Fills or strokes a path built in device coordinates, either straight
  // through the engine (plain copy) or through a coverage mask that our pixel
  // loop paints (xor, not, patterns).
  template <typename Build>
  void PaintPath(const TCanvas& c, const I64Rect& extent, Build build, bool stroke, double width,
                 std::span<const double> dashes, bool round, const PaintSpec& p,
                 TFillRule rule = frAlternate) {
    // extent is the device box the path can touch, including the stroke width. It sets the size of
    // the coverage mask and limits the loop over it.
    cairo_surface_t* s = Surface(c);
    if (!s) return;
    const TRect bounds = ClipBounds(c);
    const I64Rect area = Meet(extent, bounds);
    if (area.Empty()) return;
    auto setup = [&](cairo_t* cr) {
      cairo_new_path(cr);
      build(cr);
      cairo_set_fill_rule(cr,
                          rule == frAlternate ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
      // A width below 1 becomes 1, and an overly large one is capped at the coordinate limit.
      cairo_set_line_width(cr, std::clamp(width, 1.0, kCoordLimit));
      cairo_set_line_cap(cr, round ? CAIRO_LINE_CAP_ROUND : CAIRO_LINE_CAP_BUTT);
      cairo_set_line_join(cr, round ? CAIRO_LINE_JOIN_ROUND : CAIRO_LINE_JOIN_MITER);
      cairo_set_dash(cr, dashes.data(), static_cast<int>(dashes.size()), 0);
    };
    // The context's clip already holds the canvas clip, so the engine can draw straight onto the
    // image.
    if (p.IsPlainCopy()) {
      cairo_t* cr = Context(c);
      setup(cr);
      cairo_set_source_rgb(cr, ((p.Color >> 16) & 0xFF) / 255.0, ((p.Color >> 8) & 0xFF) / 255.0,
                           (p.Color & 0xFF) / 255.0);
      if (stroke)
        cairo_stroke(cr);
      else
        cairo_fill(cr);
      // The cached context is reused by later calls, so the dash set here must not leak into their
      // strokes.
      cairo_set_dash(cr, nullptr, 0, 0);
      Check();
      return;
    }
    const int w = static_cast<int>(area.Right - area.Left),
              h = static_cast<int>(area.Bottom - area.Top);
    // An A8 mask only the size of the visible area. If it cannot be made, the shape is quietly not
    // drawn.
    cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A8, w, h);
    if (cairo_surface_status(mask) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(mask);
      return;
    }
    cairo_t* mcr = cairo_create(mask);
    cairo_set_antialias(mcr, CAIRO_ANTIALIAS_NONE);
    // The path is built in device coordinates, so shifting the mask's origin lines its pixel (0,
    // 0) up with device (area.Left, area.Top).
    cairo_translate(mcr, static_cast<double>(-area.Left), static_cast<double>(-area.Top));
    setup(mcr);
    cairo_set_source_rgba(mcr, 0, 0, 0, 1);
    if (stroke)
      cairo_stroke(mcr);
    else
      cairo_fill(mcr);
    cairo_destroy(mcr);
    cairo_surface_flush(mask);
    const unsigned char* data = cairo_image_surface_get_data(mask);
    const int stride = cairo_image_surface_get_stride(mask);
    BeginPixels(c);
    for (const TRect& clip : Clip(c)) {
      const I64Rect x = Meet(area, clip);
      if (x.Empty()) continue;
      for (std::int64_t y = x.Top; y < x.Bottom; ++y) {
        std::uint32_t* row = c.fImage->Row(static_cast<int>(y));
        const unsigned char* m = data + (y - area.Top) * stride;
        for (std::int64_t px = x.Left; px < x.Right; ++px)
          if (m[px - area.Left] >= 128) p.At(row, px, y);
      }
    }
    EndPixels(c);
    cairo_surface_destroy(mask);
  }
};

TCanvas::TCanvas() : fImpl(std::make_unique<Impl>()) {}

TCanvas::TCanvas(TPixelImage& image) : fImage(&image), fImpl(std::make_unique<Impl>()) {}

TCanvas::~TCanvas() = default;

TPixelImage* TCanvas::SelectImage(TPixelImage* image) {
  // The old image is returned, and all cached engine state is dropped because it belonged to that
  // image.
  TPixelImage* old = fImage;
  fImage = image;
  fImpl->Forget();
  return old;
}

TPoint TCanvas::SetViewportOrg(TPoint org) noexcept {
  const TPoint old = fOrigin;
  fOrigin = org;
  return old;
}

namespace {
TRect ToDevice(const TRect& r, TPoint origin) {
  return r.Offset(origin.X, origin.Y);
}
}  // namespace

void TCanvas::SelectClipRgn(const TRegion* region) {
  // The region is taken as being in device coordinates. SetClipRect and the other helpers below
  // convert from logical coordinates first.
  if (region)
    fClip = *region;
  else
    fClip.reset();
  // Both caches depend on the clip, so both are rebuilt on next use.
  fImpl->ClipApplied = false;
  fImpl->ClipRectsValid = false;
}

void TCanvas::SetClipRect(const TRect& rect) {
  const TRegion r(ToDevice(rect, fOrigin));
  SelectClipRgn(&r);
}

void TCanvas::IntersectClipRect(const TRect& rect) {
  TRegion r(ToDevice(rect, fOrigin));
  // Intersecting with the current clip: with no clip yet, the new rectangle becomes the clip on
  // its own.
  if (fClip) r.Intersect(*fClip);
  SelectClipRgn(&r);
}

void TCanvas::ExcludeClipRect(const TRect& rect) {
  // With no clip, the starting region is the whole image, so the excluded rectangle is cut from
  // everything visible.
  TRegion r = fClip ? *fClip : TRegion(fImage ? fImage->Bounds() : TRect{});
  r.Subtract(ToDevice(rect, fOrigin));
  SelectClipRgn(&r);
}

TRect TCanvas::ClipBox() const noexcept {
  const TRect b = fImpl->ClipBounds(*this);
  // Converted back to logical coordinates by removing the viewport origin, in 64 bits so large
  // origins do not wrap.
  return b.IsEmpty() ? TRect{} : b.Offset(-std::int64_t{fOrigin.X}, -std::int64_t{fOrigin.Y});
}

// --- shapes -------------------------------------------------------------------------

namespace {

PaintSpec PenPaint(const TPen& pen) {
  PaintSpec p;
  p.Mode = pen.Mode;
  p.Color = ToPixel(pen.Color);
  return p;
}

// Returns no paint for a clear brush, so callers skip the fill. mode comes from the pen for shapes
// and is pmCopy for FillRect and FrameRect.
std::optional<PaintSpec> BrushPaint(const TBrush& brush, TPenMode mode) {
  PaintSpec p;
  p.Mode = mode;
  p.Color = ToPixel(brush.Color);
  switch (brush.Style) {
    case bsClear:
      return std::nullopt;
    case bsSolid:
      break;
    case bsPattern:
      p.Patterned = true;
      p.Rows = brush.Pattern;
      p.BackOpaque = brush.PatternBackColor != clNone;
      p.Back = p.BackOpaque ? ToPixel(brush.PatternBackColor) : 0;
      break;
    default:
      p.Patterned = true;
      // The hatch styles are expected to follow bsHorizontal in the order of kHatches.
      p.Rows = kHatches[static_cast<size_t>(brush.Style - bsHorizontal)];
      break;
  }
  return p;
}

// Gaps of styled lines take the brush colour while the brush is solid.
std::optional<PaintSpec> GapPaint(const TBrush& brush, TPenMode mode) {
  // Gaps are painted only under a solid brush. With any other brush they are left untouched.
  if (brush.Style != bsSolid) return std::nullopt;
  PaintSpec p;
  p.Mode = mode;
  p.Color = ToPixel(brush.Color);
  return p;
}

int PenWidth(const TPen& pen) {
  // Widths below 1 count as 1, so zero and negative pen widths draw one-pixel lines.
  return std::clamp(pen.Width, 1, 1 << 20);
}

I64Point Device(const TCanvas& c, std::int64_t x, std::int64_t y) {
  // Logical to device coordinates in 64 bits, so origin plus int coordinates cannot overflow.
  return {x + c.ViewportOrg().X, y + c.ViewportOrg().Y};
}

// The corners may come in any order. The result spans the two device points, with the second
// corner excluded.
I64Rect NormalBox(const TCanvas& c, int x1, int y1, int x2, int y2) {
  const I64Point a = Device(c, x1, y1), b = Device(c, x2, y2);
  return {std::min(a.X, b.X), std::min(a.Y, b.Y), std::max(a.X, b.X), std::max(a.Y, b.Y)};
}

I64Rect Grow(const I64Rect& r, std::int64_t d) {
  return {r.Left - d, r.Top - d, r.Right + d, r.Bottom + d};
}

// Device coordinates are clamped before they reach the engine, so values far outside the image
// stay within its limits.
double C(std::int64_t v) {
  return ClampCoord(static_cast<double>(v));
}

}  // namespace

void TCanvas::LineTo(int x, int y) {
  // The pen moves to (x, y) even when nothing gets drawn.
  const TPoint from = fPenPos;
  fPenPos = {x, y};
  const TPoint pts[2] = {from, {x, y}};
  Polyline(pts);
}

void TCanvas::Polyline(std::span<const TPoint> points) {
  // A clear pen, no image or fewer than two points draws nothing.
  if (points.size() < 2 || !fImage || fPen.Style == psClear) return;
  const PaintSpec pen = PenPaint(fPen);
  if (PenWidth(fPen) == 1) {
    const std::optional<PaintSpec> gap = GapPaint(fBrush, fPen.Mode);
    const auto runs = StyleRuns(fPen.Style);
    // Each call starts its dash pattern afresh, which then continues across the polyline's
    // vertices. The last point is never painted, because every segment excludes its end.
    fImpl->StylePhase = 0;
    for (size_t i = 0; i + 1 < points.size(); ++i)
      fImpl->Segment(*this, Device(*this, points[i].X, points[i].Y),
                     Device(*this, points[i + 1].X, points[i + 1].Y), false, runs, pen,
                     gap ? &*gap : nullptr);
    return;
  }
  // Wide pens: solid, round caps and joins, centred on the pixel centres.
  I64Rect extent{INT64_MAX, INT64_MAX, INT64_MIN, INT64_MIN};
  for (const TPoint& p : points) {
    const I64Point d = Device(*this, p.X, p.Y);
    extent = {std::min(extent.Left, d.X), std::min(extent.Top, d.Y),
              std::max(extent.Right, d.X + 1), std::max(extent.Bottom, d.Y + 1)};
  }
  const int w = PenWidth(fPen);
  fImpl->PaintPath(
      *this, Grow(extent, w),
      [&](cairo_t* cr) {
        for (size_t i = 0; i < points.size(); ++i) {
          const I64Point d = Device(*this, points[i].X, points[i].Y);
          if (i == 0)
            cairo_move_to(cr, C(d.X) + 0.5, C(d.Y) + 0.5);
          else
            cairo_line_to(cr, C(d.X) + 0.5, C(d.Y) + 0.5);
        }
      },
      true, w, {}, true, pen);
}

void TCanvas::Polygon(std::span<const TPoint> points) {
  // Unlike Polyline, a clear pen still lets the brush fill.
  if (points.size() < 2 || !fImage) return;
  I64Rect extent{INT64_MAX, INT64_MAX, INT64_MIN, INT64_MIN};
  for (const TPoint& p : points) {
    const I64Point d = Device(*this, p.X, p.Y);
    extent = {std::min(extent.Left, d.X), std::min(extent.Top, d.Y),
              std::max(extent.Right, d.X + 1), std::max(extent.Bottom, d.Y + 1)};
  }
  auto build = [&](cairo_t* cr) {
    for (size_t i = 0; i < points.size(); ++i) {
      const I64Point d = Device(*this, points[i].X, points[i].Y);
      if (i == 0)
        cairo_move_to(cr, C(d.X) + 0.5, C(d.Y) + 0.5);
      else
        cairo_line_to(cr, C(d.X) + 0.5, C(d.Y) + 0.5);
    }
    cairo_close_path(cr);
  };
  // The fill comes first and the outline is drawn over it; both use the pen's mode.
  if (const auto brush = BrushPaint(fBrush, fPen.Mode))
    fImpl->PaintPath(*this, extent, build, false, 1, {}, false, *brush);
  if (fPen.Style == psClear) return;
  const PaintSpec pen = PenPaint(fPen);
  if (PenWidth(fPen) == 1) {
    const std::optional<PaintSpec> gap = GapPaint(fBrush, fPen.Mode);
    const auto runs = StyleRuns(fPen.Style);
    fImpl->StylePhase = 0;
    for (size_t i = 0; i < points.size(); ++i) {
      const TPoint& a = points[i];
      // The wrap-around index adds the closing edge from the last point back to the first.
      const TPoint& b = points[(i + 1) % points.size()];
      fImpl->Segment(*this, Device(*this, a.X, a.Y), Device(*this, b.X, b.Y), false, runs, pen,
                     gap ? &*gap : nullptr);
    }
    return;
  }
  const int w = PenWidth(fPen);
  fImpl->PaintPath(*this, Grow(extent, w), build, true, w, {}, true, pen);
}

void TCanvas::FillRect(const TRect& rect) {
  if (!fImage) return;
  // pmCopy regardless of the pen, and a clear brush does nothing.
  const auto brush = BrushPaint(fBrush, pmCopy);
  if (!brush) return;
  // Right and bottom are excluded and not normalised, so an inverted rectangle is empty and
  // PaintRect skips it.
  const I64Point a = Device(*this, rect.Left, rect.Top), b = Device(*this, rect.Right, rect.Bottom);
  fImpl->PaintRect(*this, {a.X, a.Y, b.X, b.Y}, *brush);
}

void TCanvas::FrameRect(const TRect& rect) {
  if (!fImage) return;
  const auto brush = BrushPaint(fBrush, pmCopy);
  if (!brush) return;
  const I64Point a = Device(*this, rect.Left, rect.Top), b = Device(*this, rect.Right, rect.Bottom);
  // Four non-overlapping strips paint each border pixel once. Example: a 1-pixel-high frame gets
  // only the top strip, because the side strips are empty.
  if (b.X <= a.X || b.Y <= a.Y) return;
  // Four strips that do not overlap.
  fImpl->PaintRect(*this, {a.X, a.Y, b.X, a.Y + 1}, *brush);
  if (b.Y - a.Y > 1) fImpl->PaintRect(*this, {a.X, b.Y - 1, b.X, b.Y}, *brush);
  fImpl->PaintRect(*this, {a.X, a.Y + 1, a.X + 1, b.Y - 1}, *brush);
  if (b.X - a.X > 1) fImpl->PaintRect(*this, {b.X - 1, a.Y + 1, b.X, b.Y - 1}, *brush);
}

void TCanvas::InvertRect(const TRect& rect) {
  if (!fImage) return;
  PaintSpec p;
  // pmNot ignores the colour, so the default PaintSpec is enough; inverting twice restores the
  // pixels.
  p.Mode = pmNot;
  const I64Point a = Device(*this, rect.Left, rect.Top), b = Device(*this, rect.Right, rect.Bottom);
  fImpl->PaintRect(*this, {a.X, a.Y, b.X, b.Y}, p);
}

void TCanvas::DrawFocusRect(const TRect& rect) {
  if (!fImage || !Impl::Surface(*this)) return;
  PaintSpec p;
  p.Mode = pmXor;
  p.Color = 0xFFFFFF;
  const I64Point a = Device(*this, rect.Left, rect.Top), b = Device(*this, rect.Right, rect.Bottom);
  Impl::BeginPixels(*this);
  Impl::WalkBorder(I64Rect{a.X, a.Y, b.X, b.Y}, [&](std::int64_t x, std::int64_t y, std::int64_t) {
    // A checkerboard on device parity, xored with white. Drawing the same rectangle again restores
    // it exactly.
    if (((x + y) & 1) == 0) fImpl->PaintPixel(*this, x, y, p);
  });
  Impl::EndPixels(*this);
}

void TCanvas::Rectangle(int x1, int y1, int x2, int y2) {
  if (!fImage) return;
  const I64Rect box = NormalBox(*this, x1, y1, x2, y2);
  if (box.Empty()) return;
  const bool pen = fPen.Style != psClear;
  const int w = PenWidth(fPen);
  // inner is the part the brush fills, picked so the fill meets the pen's inner edge without
  // overlapping it. Example: box [0, 10) with a 3-pixel pen that is not an inside frame is stroked
  // on 0.5, covering -1..2, so the fill starts at 2.
  I64Rect inner;
  if (!pen)
    inner = {box.Left, box.Top, box.Right - 1, box.Bottom - 1};
  else if (w == 1)
    inner = {box.Left + 1, box.Top + 1, box.Right - 1, box.Bottom - 1};
  else if (fPen.Style == psInsideFrame)
    inner = {box.Left + w, box.Top + w, box.Right - w, box.Bottom - w};
  else
    inner = {box.Left + w / 2 + 1, box.Top + w / 2 + 1, box.Right - 1 - w / 2,
             box.Bottom - 1 - w / 2};
  if (const auto brush = BrushPaint(fBrush, fPen.Mode)) fImpl->PaintRect(*this, inner, *brush);
  if (!pen) return;
  const PaintSpec pp = PenPaint(fPen);
  if (w == 1) {
    const auto runs = StyleRuns(fPen.Style);
    const std::optional<PaintSpec> gap = GapPaint(fBrush, fPen.Mode);
    // A solid one-pixel outline is drawn as four strips of the plain rectangle fill.
    if (runs.empty()) {
      // Solid: the four sides as spans that do not overlap.
      const std::int64_t l = box.Left, t = box.Top, r = box.Right, b = box.Bottom;
      fImpl->PaintRect(*this, {l, t, r, t + 1}, pp);
      if (b - t > 1) fImpl->PaintRect(*this, {l, b - 1, r, b}, pp);
      fImpl->PaintRect(*this, {l, t + 1, l + 1, b - 1}, pp);
      if (r - l > 1) fImpl->PaintRect(*this, {r - 1, t + 1, r, b - 1}, pp);
      return;
    }
    const TRect bounds = fImpl->ClipBounds(*this);
    if (bounds.IsEmpty()) return;
    Impl::BeginPixels(*this);
    // Dash positions count from the top-left corner clockwise, and gaps take the brush colour when
    // it is solid.
    Impl::WalkBorder(box, [&](std::int64_t x, std::int64_t y, std::int64_t i) {
      // The cheap bounds test skips the clip-list search for pixels that cannot be visible.
      if (x < bounds.Left || x >= bounds.Right || y < bounds.Top || y >= bounds.Bottom) return;
      if (StyleOn(runs, i))
        fImpl->PaintPixel(*this, x, y, pp);
      else if (gap)
        fImpl->PaintPixel(*this, x, y, *gap);
    });
    Impl::EndPixels(*this);
    return;
  }
  // An inside frame is inset by half the width so the whole stroke stays in the box. Other wide
  // pens are centred on the border pixels and spill out by w / 2.
  const double inset = fPen.Style == psInsideFrame ? w / 2.0 : 0.5;
  fImpl->PaintPath(
      *this, Grow(box, w),
      [&](cairo_t* cr) {
        const double l = C(box.Left) + inset, t = C(box.Top) + inset;
        const double r = C(box.Right) - inset, b = C(box.Bottom) - inset;
        cairo_rectangle(cr, l, t, std::max(r - l, 0.0), std::max(b - t, 0.0));
      },
      true, w, {}, fPen.Style != psInsideFrame, pp);
}

namespace {

// The path of a shape in the box: through pixel centres with a pen (the
// outline lands on the box's border pixels), on the pixel edges of a box one
// pixel smaller without one, inset by half the width for an inside-frame pen.
struct ShapeBox {
  double l, t, r, b;
};

ShapeBox PathBox(const I64Rect& box, const TPen& pen) {
  // Three cases: a clear pen gives the box's pixel edges less its last row and column, an inside
  // frame wider than one pixel is inset by w / 2, and any other pen runs through pixel centres.
  const int w = PenWidth(pen);
  if (pen.Style == psClear) return {C(box.Left), C(box.Top), C(box.Right - 1), C(box.Bottom - 1)};
  const double inset = pen.Style == psInsideFrame && w > 1 ? w / 2.0 : 0.5;
  return {C(box.Left) + inset, C(box.Top) + inset, C(box.Right) - inset, C(box.Bottom) - inset};
}

std::vector<double> CairoDashes(const TPen& pen) {
  // Only one-pixel pens are dashed. Wide pens always stroke solid, like the wide-line path in
  // Polyline.
  if (PenWidth(pen) != 1) return {};
  std::vector<double> d;
  for (int r : StyleRuns(pen.Style)) d.push_back(r);
  return d;
}

}  // namespace

// Fills and outlines a closed shape built by build(cr, box) in the device box.
template <typename Build>
void TCanvas::Impl::PaintShape(const TCanvas& c, const I64Rect& box, Build build) {
  // The fill uses the same path as the outline, with the box grown by a pixel as a margin for the
  // mask.
  const TPen& pen = c.fPen;
  const int w = PenWidth(pen);
  const ShapeBox sb = PathBox(box, pen);
  auto path = [&](cairo_t* cr) { build(cr, sb); };
  if (const auto brush = BrushPaint(c.fBrush, pen.Mode))
    PaintPath(c, Grow(box, 1), path, false, 1, {}, false, *brush);
  if (pen.Style == psClear) return;
  const std::vector<double> dashes = CairoDashes(pen);
  // For dashed pens, a solid stroke in the brush colour goes first, so the dashes drawn over it
  // leave gaps of that colour.
  if (!dashes.empty())
    if (const auto gap = GapPaint(c.fBrush, pen.Mode))
      PaintPath(c, Grow(box, w + 1), path, true, w, {}, false, *gap);
  // Wide pens get round caps and joins; one-pixel pens keep butt caps and miter joins.
  PaintPath(c, Grow(box, w + 1), path, true, w, dashes, w > 1, PenPaint(pen));
}

void TCanvas::Ellipse(int x1, int y1, int x2, int y2) {
  if (!fImage) return;
  const I64Rect box = NormalBox(*this, x1, y1, x2, y2);
  if (box.Empty()) return;
  fImpl->PaintShape(*this, box, [](cairo_t* cr, const ShapeBox& b) {
    AppendEllipse(cr, (b.l + b.r) / 2, (b.t + b.b) / 2, (b.r - b.l) / 2, (b.b - b.t) / 2);
  });
}

void TCanvas::RoundRect(int x1, int y1, int x2, int y2, int x3, int y3) {
  if (!fImage) return;
  const I64Rect box = NormalBox(*this, x1, y1, x2, y2);
  if (box.Empty()) return;
  fImpl->PaintShape(*this, box, [&](cairo_t* cr, const ShapeBox& b) {
    // The corner radii are half of x3 and y3, each limited to half the box so opposite corners
    // never cross.
    const double rx = std::clamp(std::abs(static_cast<double>(x3)) / 2, 0.0, (b.r - b.l) / 2);
    const double ry = std::clamp(std::abs(static_cast<double>(y3)) / 2, 0.0, (b.b - b.t) / 2);
    constexpr double pi = std::numbers::pi;
    // The new sub-path keeps the first arc from being joined to any earlier point.
    cairo_new_sub_path(cr);
    AppendEllipticArc(cr, b.r - rx, b.t + ry, rx, ry, -pi / 2, 0);
    AppendEllipticArc(cr, b.r - rx, b.b - ry, rx, ry, 0, pi / 2);
    AppendEllipticArc(cr, b.l + rx, b.b - ry, rx, ry, pi / 2, pi);
    AppendEllipticArc(cr, b.l + rx, b.t + ry, rx, ry, pi, 3 * pi / 2);
    cairo_close_path(cr);
  });
}

namespace {

// Parametric angles (engine orientation, y down) of the arc from the ray
// through (x3, y3) counter-clockwise on screen to the ray through (x4, y4).
std::pair<double, double> ArcAngles(const ShapeBox& b, const I64Point& s, const I64Point& e) {
  // The radii have a small floor so the divisions below stay finite for a box one pixel wide or
  // high.
  const double cx = (b.l + b.r) / 2, cy = (b.t + b.b) / 2;
  const double rx = std::max((b.r - b.l) / 2, 1e-9), ry = std::max((b.b - b.t) / 2, 1e-9);
  // Angles are taken on coordinates normalised by the radii, so a point's angle is its parametric
  // angle on the ellipse, not its geometric direction from the centre.
  const double a0 = std::atan2((C(s.Y) + 0.5 - cy) / ry, (C(s.X) + 0.5 - cx) / rx);
  double a1 = std::atan2((C(e.Y) + 0.5 - cy) / ry, (C(e.X) + 0.5 - cx) / rx);
  // Counter-clockwise on screen is decreasing angle with y down.
  while (a1 >= a0) a1 -= 2 * std::numbers::pi;
  return {a0, a1};
}

}  // namespace

void TCanvas::Arc(int x1, int y1, int x2, int y2, int x3, int y3, int x4, int y4) {
  // Arc is only an outline, so a clear pen leaves nothing to draw.
  if (!fImage || fPen.Style == psClear) return;
  const I64Rect box = NormalBox(*this, x1, y1, x2, y2);
  if (box.Empty()) return;
  const ShapeBox b = PathBox(box, fPen);
  // Plain copies: clang 14 cannot capture structured bindings in a lambda.
  const auto angles = ArcAngles(b, Device(*this, x3, y3), Device(*this, x4, y4));
  const double a0 = angles.first, a1 = angles.second;
  const int w = PenWidth(fPen);
  const std::vector<double> dashes = CairoDashes(fPen);
  auto path = [&](cairo_t* cr) {
    AppendEllipticArc(cr, (b.l + b.r) / 2, (b.t + b.b) / 2, (b.r - b.l) / 2, (b.b - b.t) / 2, a0,
                      a1);
  };
  // The same gap-then-dash order as PaintShape, without a fill.
  if (!dashes.empty())
    if (const auto gap = GapPaint(fBrush, fPen.Mode))
      fImpl->PaintPath(*this, Grow(box, w + 1), path, true, w, {}, false, *gap);
  fImpl->PaintPath(*this, Grow(box, w + 1), path, true, w, dashes, w > 1, PenPaint(fPen));
}

void TCanvas::Pie(int x1, int y1, int x2, int y2, int x3, int y3, int x4, int y4) {
  if (!fImage) return;
  const I64Rect box = NormalBox(*this, x1, y1, x2, y2);
  if (box.Empty()) return;
  const I64Point s = Device(*this, x3, y3), e = Device(*this, x4, y4);
  fImpl->PaintShape(*this, box, [&](cairo_t* cr, const ShapeBox& b) {
    const auto [a0, a1] = ArcAngles(b, s, e);
    const double cx = (b.l + b.r) / 2, cy = (b.t + b.b) / 2;
    // The path runs from the centre to the start of the arc, around the arc, and closes back to
    // the centre.
    cairo_move_to(cr, cx, cy);
    AppendEllipticArc(cr, cx, cy, (b.r - b.l) / 2, (b.b - b.t) / 2, a0, a1);
    cairo_close_path(cr);
  });
}

// --- text ------------------------------------------------------------------------------

namespace {

TFontSpec FontSpec(const TFont& f) {
  TFontSpec s;
  s.Name = f.Name;
  // A negative height is the em size in pixels, zero takes 11 pixels, and a positive height is a
  // cell height converted per font by EmForCellHeight.
  if (f.Height < 0)
    s.PixelSize = -static_cast<double>(f.Height);
  else if (f.Height == 0)
    s.PixelSize = 11;
  else
    s.PixelSize = EmForCellHeight(f.Name, f.Height);
  s.Bold = f.Style[fsBold];
  s.Italic = f.Style[fsItalic];
  s.Underline = f.Style[fsUnderline];
  s.StrikeOut = f.Style[fsStrikeOut];
  return s;
}

std::int32_t Ceil(double v) {
  // The value is clamped to the coordinate limit before ceil and the cast, so huge or infinite
  // sizes saturate instead of overflowing.
  return SaturateInt(
      static_cast<std::int64_t>(std::ceil(std::clamp(v, -kCoordLimit, kCoordLimit))));
}

}  // namespace

TSize TCanvas::TextExtent(std::string_view text) const {
  const TSizeF s = MeasureLine(FontSpec(fFont), text);
  return {Ceil(s.cx), Ceil(s.cy)};
}

void TCanvas::TextOut(int x, int y, std::string_view text) {
  if (!fImage || text.empty()) return;
  const TFontSpec font = FontSpec(fFont);
  LaidLine line;
  line.Text = std::string(text);
  // Line breaks become spaces so the text always renders as a single line.
  for (char& ch : line.Text)
    if (ch == '\r' || ch == '\n') ch = ' ';
  const TSizeF size = MeasureLine(font, line.Text);
  const I64Point d = Device(*this, x, y);
  if (fBrush.Style == bsSolid) {
    PaintSpec bg;
    bg.Color = ToPixel(fBrush.Color);
    // The background is the measured line size rounded up, placed from the text origin and painted
    // before the glyphs.
    fImpl->PaintRect(*this, {d.X, d.Y, d.X + Ceil(size.cx), d.Y + Ceil(size.cy)}, bg);
  }
  // Nothing is visible, so the engine is not set up at all.
  if (fImpl->ClipBounds(*this).IsEmpty()) return;
  cairo_t* cr = fImpl->Context(*this);
  SetSourceColor(cr, fFont.Color);
  RenderLine(cr, font, line, C(d.X), C(d.Y));
  fImpl->Check();
}

void TCanvas::TextRect(const TRect& rect, int x, int y, std::string_view text) {
  if (!fImage) return;
  const I64Point a = Device(*this, rect.Left, rect.Top), b = Device(*this, rect.Right, rect.Bottom);
  if (fBrush.Style == bsSolid) {
    PaintSpec bg;
    bg.Color = ToPixel(fBrush.Color);
    // The whole rectangle is filled, not just the part the text covers.
    fImpl->PaintRect(*this, {a.X, a.Y, b.X, b.Y}, bg);
  }
  if (text.empty() || b.X <= a.X || b.Y <= a.Y || fImpl->ClipBounds(*this).IsEmpty()) return;
  const TFontSpec font = FontSpec(fFont);
  LaidLine line;
  line.Text = std::string(text);
  for (char& ch : line.Text)
    if (ch == '\r' || ch == '\n') ch = ' ';
  const I64Point d = Device(*this, x, y);
  cairo_t* cr = fImpl->Context(*this);
  // save and restore bracket the extra clip so the canvas clip on the cached context survives for
  // later calls.
  cairo_save(cr);
  cairo_rectangle(cr, C(a.X), C(a.Y), C(b.X) - C(a.X), C(b.Y) - C(a.Y));
  cairo_clip(cr);
  SetSourceColor(cr, fFont.Color);
  RenderLine(cr, font, line, C(d.X), C(d.Y));
  cairo_restore(cr);
  fImpl->Check();
}

int TCanvas::DrawText(std::string_view text, TRect& rect, std::uint32_t flags) {
  std::string copy(text);
  // DT_MODIFYSTRING is cleared because there is no caller string to write back to.
  return DrawText(copy, rect, flags & ~DT_MODIFYSTRING);
}

int TCanvas::DrawText(std::string& text, TRect& rect, std::uint32_t flags) {
  TTextOptions o;
  o.HorzAlign = (flags & DT_CENTER) ? thaCenter : (flags & DT_RIGHT) ? thaRight : thaLeft;
  o.SingleLine = (flags & DT_SINGLELINE) != 0;
  if (o.SingleLine)
    o.VertAlign = (flags & DT_VCENTER) ? tvaCenter : (flags & DT_BOTTOM) ? tvaBottom : tvaTop;
  o.WordWrap = (flags & DT_WORDBREAK) && !o.SingleLine;
  o.Trimming = (flags & DT_END_ELLIPSIS)    ? ttEllipsisEnd
               : (flags & DT_PATH_ELLIPSIS) ? ttEllipsisPath
               : (flags & DT_WORD_ELLIPSIS) ? ttEllipsisWord
                                            : ttNone;
  o.Prefix = (flags & DT_NOPREFIX) ? hkNone : (flags & DT_HIDEPREFIX) ? hkHide : hkShow;
  o.Clip = (flags & DT_NOCLIP) == 0;
  // Negative extents count as zero, and the subtraction is done in 64 bits to avoid overflow.
  const double boxW = std::max<std::int64_t>(0, std::int64_t{rect.Right} - rect.Left);
  const double boxH = std::max<std::int64_t>(0, std::int64_t{rect.Bottom} - rect.Top);
  const bool calc = (flags & DT_CALCRECT) != 0;
  const TFontSpec font = FontSpec(fFont);
  const LaidText laid =
      LayoutText(font, text, o, boxW, calc ? std::nullopt : std::optional<double>(boxH), true);
  // The string is rewritten only when an ellipsis actually shortened it, with lines joined by
  // '\n'.
  if ((flags & DT_MODIFYSTRING) && o.Trimming != ttNone && laid.Shortened) {
    std::string shown;
    for (size_t i = 0; i < laid.Lines.size(); ++i) {
      if (i) shown += '\n';
      shown += laid.Lines[i].Text;
    }
    text = std::move(shown);
  }
  const int height = Ceil(laid.Height);
  if (calc) {
    // In measuring mode, rect's right and bottom grow or shrink to the laid-out size. The return
    // value is the text height, and nothing is drawn.
    rect.Right =
        laid.Lines.empty() ? rect.Left : SaturateInt(std::int64_t{rect.Left} + Ceil(laid.Width));
    rect.Bottom = SaturateInt(std::int64_t{rect.Top} + height);
    return height;
  }
  if (laid.Lines.empty() || !fImage) return height;
  const I64Point origin = Device(*this, rect.Left, rect.Top);
  if (fBrush.Style == bsSolid) {
    PaintSpec bg;
    bg.Color = ToPixel(fBrush.Color);
    for (const LaidLine& line : laid.Lines) {
      const std::int64_t lx = origin.X + static_cast<std::int64_t>(line.X);
      const std::int64_t ly = origin.Y + static_cast<std::int64_t>(line.Y);
      I64Rect r{lx, ly, lx + Ceil(line.Width), ly + Ceil(line.Height)};
      // With clipping on, each line's background is cut to the layout box as well.
      if (o.Clip)
        r = {std::max(r.Left, origin.X), std::max(r.Top, origin.Y),
             std::min<std::int64_t>(r.Right, origin.X + static_cast<std::int64_t>(boxW)),
             std::min<std::int64_t>(r.Bottom, origin.Y + static_cast<std::int64_t>(boxH))};
      fImpl->PaintRect(*this, r, bg);
    }
  }
  if (!fImpl->ClipBounds(*this).IsEmpty()) {
    cairo_t* cr = fImpl->Context(*this);
    cairo_save(cr);
    if (o.Clip) {
      cairo_rectangle(cr, C(origin.X), C(origin.Y), boxW, boxH);
      cairo_clip(cr);
    }
    SetSourceColor(cr, fFont.Color);
    for (const LaidLine& line : laid.Lines)
      RenderLine(cr, font, line, C(origin.X) + line.X, C(origin.Y) + line.Y);
    cairo_restore(cr);
    fImpl->Check();
  }
  if (o.SingleLine && o.VertAlign != tvaTop)
    return SaturateInt(static_cast<std::int64_t>(laid.Lines.back().Y) + height);
  return height;
}

// --- pixels, copies, pictures --------------------------------------------------------

TColor TCanvas::Pixel(int x, int y) const noexcept {
  if (!fImage) return CLR_INVALID;
  const I64Point d = Device(*this, x, y);
  // Reads outside the image return CLR_INVALID. The canvas clip does not apply to reading.
  if (d.X < 0 || d.Y < 0 || d.X >= fImage->Width() || d.Y >= fImage->Height()) return CLR_INVALID;
  return fImage->Pixel(static_cast<int>(d.X), static_cast<int>(d.Y));
}

void TCanvas::SetPixel(int x, int y, TColor color) {
  if (!fImage || !Impl::Surface(*this)) return;
  PaintSpec p;
  p.Color = ToPixel(color);
  const I64Point d = Device(*this, x, y);
  Impl::BeginPixels(*this);
  // A write goes through the clip like every other paint call.
  fImpl->PaintPixel(*this, d.X, d.Y, p);
  Impl::EndPixels(*this);
}

namespace {

// Scales source block s (source image coordinates, normalised) into dest
// block d (device coordinates, normalised), nearest pixel, mirrored as asked.
struct BlitJob {
  const TPixelImage* Source = nullptr;
  // Half-open rectangles. S may reach outside the source image; RunBlit reads only the part that
  // exists.
  I64Rect S{};
  I64Rect D{};
  bool MirrorX = false;
  // Mirroring is kept separately because both rectangles are normalised.
  bool MirrorY = false;
  TRop Rop = ropSrcCopy;
  // The colour is compared after masking to 24 bits; pixels that match it are left as the
  // destination had them.
  std::optional<std::uint32_t> Key;  // source pixels of this colour are skipped
};

// Every result stays within 24 bits, so the unused byte stays zero. Operations with no case here
// leave the destination as it was.
std::uint32_t CombineRop(TRop rop, std::uint32_t s, std::uint32_t d) {
  switch (rop) {
    case ropSrcCopy:
      return s;
    case ropSrcPaint:
      return (s | d) & 0xFFFFFF;
    case ropSrcAnd:
      return s & d & 0xFFFFFF;
    case ropSrcInvert:
      return (s ^ d) & 0xFFFFFF;
    case ropNotSrcCopy:
      return ~s & 0xFFFFFF;
    case ropDstInvert:
      return ~d & 0xFFFFFF;
    case ropBlackness:
      return 0;
    case ropWhiteness:
      return 0xFFFFFF;
    default:
      return d;
  }
}

}  // namespace

// ClipRects is any range of TRect; the callers pass the canvas clip list, already cut to the
// image.
template <typename ClipRects>
static void RunBlit(TPixelImage& target, const ClipRects& clips, const BlitJob& job) {
  const std::int64_t dw = job.D.Right - job.D.Left, dh = job.D.Bottom - job.D.Top;
  const std::int64_t sw = job.S.Right - job.S.Left, sh = job.S.Bottom - job.S.Top;
  if (dw <= 0 || dh <= 0 || sw <= 0 || sh <= 0) return;
  // The same size and no mirroring means a one-to-one copy, with no scaling maths.
  const bool same = dw == sw && dh == sh && !job.MirrorX && !job.MirrorY;
  // The source pixels that exist: the source block within the source image.
  // Reading from the image we write to, take a copy of that block first (the
  // block, not the image: scrolling copies only what it moves).
  const TPixelImage* image = job.Source;
  const I64Rect have = Meet(job.S, image->Bounds());
  if (have.Empty()) return;
  const std::uint32_t* base = image->Row(0);
  // The pitch in pixels is derived from two row pointers, and a one-row image uses its width.
  std::int64_t stride = image->Height() > 1 ? image->Row(1) - image->Row(0) : image->Width();
  std::int64_t originX = 0, originY = 0;
  std::vector<std::uint32_t> copy;
  // Copying an image onto itself would read pixels this blit has already overwritten when the
  // blocks overlap, so the source block is copied aside first.
  if (image == &target) {
    const std::int64_t w = have.Right - have.Left, h = have.Bottom - have.Top;
    copy.resize(static_cast<size_t>(w * h));
    for (std::int64_t y = 0; y < h; ++y)
      std::memcpy(copy.data() + y * w, image->Row(static_cast<int>(have.Top + y)) + have.Left,
                  sizeof(std::uint32_t) * static_cast<size_t>(w));
    base = copy.data();
    stride = w;
    originX = have.Left;
    originY = have.Top;
  }
  auto map = [](std::int64_t i, std::int64_t n, std::int64_t m, bool mirror) {
    // Samples the source pixel under each destination pixel's centre: j = floor((2i + 1) * m /
    // (2n)). Example: n = 4, m = 2 gives j = 0, 0, 1, 1. Mirroring then gives m - 1 - j.
    std::int64_t j = static_cast<std::int64_t>((static_cast<__int128>(2) * i + 1) * m /
                                               (static_cast<__int128>(2) * n));
    return mirror ? m - 1 - j : j;
  };
  std::vector<std::int64_t> columns;
  for (const TRect& clip : clips) {
    const I64Rect x = Meet(job.D, clip);
    if (x.Empty()) continue;
    if (same && job.Rop == ropSrcCopy && !job.Key) {
      // A plain copy (buffers to windows, savers): whole row spans, which
      // the compiler vectorises.
      const std::int64_t shift = job.S.Left - job.D.Left;
      // from and to bound the destination columns whose source lies inside the image, so the inner
      // loop needs no bounds check.
      const std::int64_t from = std::max(x.Left, have.Left - shift);
      const std::int64_t to = std::min(x.Right, have.Right - shift);
      for (std::int64_t y = x.Top; from < to && y < x.Bottom; ++y) {
        const std::int64_t sy = job.S.Top + (y - job.D.Top);
        if (sy < have.Top || sy >= have.Bottom) continue;
        const std::uint32_t* srow = base + (sy - originY) * stride + (shift - originX);
        std::uint32_t* drow = target.Row(static_cast<int>(y));
        for (std::int64_t px = from; px < to; ++px) drow[px] = srow[px] & 0xFFFFFF;
      }
      continue;
    }
    // Source columns are worked out once per clip rectangle and reused for every row.
    columns.resize(static_cast<size_t>(x.Right - x.Left));
    for (std::int64_t px = x.Left; px < x.Right; ++px)
      columns[static_cast<size_t>(px - x.Left)] =
          job.S.Left + (same ? px - job.D.Left : map(px - job.D.Left, dw, sw, job.MirrorX));
    for (std::int64_t y = x.Top; y < x.Bottom; ++y) {
      const std::int64_t sy =
          job.S.Top + (same ? y - job.D.Top : map(y - job.D.Top, dh, sh, job.MirrorY));
      // Rows and columns whose source is outside the source image are skipped, leaving the
      // destination as it was.
      if (sy < have.Top || sy >= have.Bottom) continue;
      const std::uint32_t* srow = base + (sy - originY) * stride;
      std::uint32_t* drow = target.Row(static_cast<int>(y));
      for (std::int64_t px = x.Left; px < x.Right; ++px) {
        const std::int64_t sx = columns[static_cast<size_t>(px - x.Left)];
        if (sx < have.Left || sx >= have.Right) continue;
        const std::uint32_t s = srow[sx - originX] & 0xFFFFFF;
        if (job.Key && s == *job.Key) continue;
        drow[px] = CombineRop(job.Rop, s, drow[px]);
      }
    }
  }
}

void TCanvas::StretchBlt(const TRect& dest, const TCanvas& source, const TRect& sourceRect,
                         TRop rop) {
  if (!fImage || !Impl::Surface(*this)) return;
  const I64Point da = Device(*this, dest.Left, dest.Top),
                 db = Device(*this, dest.Right, dest.Bottom);
  // These operations do not read the source, so they become plain rectangle paints and may be
  // given an empty source canvas.
  if (rop == ropDstInvert || rop == ropBlackness || rop == ropWhiteness || rop == ropPatCopy) {
    const I64Rect d{std::min(da.X, db.X), std::min(da.Y, db.Y), std::max(da.X, db.X),
                    std::max(da.Y, db.Y)};
    PaintSpec p;
    if (rop == ropDstInvert) {
      p.Mode = pmNot;
    } else if (rop == ropPatCopy) {
      const auto brush = BrushPaint(fBrush, pmCopy);
      if (!brush) return;
      p = *brush;
    } else {
      // Blackness and whiteness ignore the brush and pen mode and store the fixed colour.
      p.Color = rop == ropWhiteness ? 0xFFFFFF : 0;
    }
    fImpl->PaintRect(*this, d, p);
    return;
  }
  if (!source.fImage || !Impl::Surface(source)) return;
  // The source rectangle goes through the source canvas's own viewport origin; its clip is not
  // used.
  const I64Point sa = Device(source, sourceRect.Left, sourceRect.Top);
  const I64Point sb = Device(source, sourceRect.Right, sourceRect.Bottom);
  BlitJob job;
  job.Source = source.fImage;
  job.D = {std::min(da.X, db.X), std::min(da.Y, db.Y), std::max(da.X, db.X), std::max(da.Y, db.Y)};
  job.S = {std::min(sa.X, sb.X), std::min(sa.Y, sb.Y), std::max(sa.X, sb.X), std::max(sa.Y, sb.Y)};
  // A flip on either side mirrors the result, and a flip on both cancels out.
  job.MirrorX = (db.X < da.X) != (sb.X < sa.X);
  job.MirrorY = (db.Y < da.Y) != (sb.Y < sa.Y);
  job.Rop = rop;
  Impl::BeginPixels(*this);
  // The source is flushed so pending engine drawing on it is read. It is not marked dirty, because
  // only the target is written.
  Impl::BeginPixels(source);
  RunBlit(*fImage, fImpl->Clip(*this), job);
  Impl::EndPixels(*this);
}

void TCanvas::BitBlt(int x, int y, int w, int h, const TCanvas& source, int sx, int sy, TRop rop) {
  // w and h must be positive. The corner sums saturate, so a copy near the int limit is cut short
  // instead of wrapping.
  if (w <= 0 || h <= 0) return;
  const TRect d{x, y, SaturateInt(std::int64_t{x} + w), SaturateInt(std::int64_t{y} + h)};
  const TRect s{sx, sy, SaturateInt(std::int64_t{sx} + w), SaturateInt(std::int64_t{sy} + h)};
  StretchBlt(d, source, s, rop);
}

void TCanvas::Draw(int x, int y, const TBitmap& picture) {
  // The picture is drawn at its own size, with no scaling.
  StretchDraw({x, y, SaturateInt(std::int64_t{x} + picture.Width()),
               SaturateInt(std::int64_t{y} + picture.Height())},
              picture);
}

void TCanvas::StretchDraw(const TRect& rect, const TBitmap& picture) {
  if (!fImage || !Impl::Surface(*this) || picture.Empty()) return;
  const I64Point da = Device(*this, rect.Left, rect.Top),
                 db = Device(*this, rect.Right, rect.Bottom);
  BlitJob job;
  job.Source = &picture.Image();
  job.D = {std::min(da.X, db.X), std::min(da.Y, db.Y), std::max(da.X, db.X), std::max(da.Y, db.Y)};
  // The whole picture is the source. Mirrored destination corners flip it.
  job.S = {0, 0, picture.Width(), picture.Height()};
  job.MirrorX = db.X < da.X;
  job.MirrorY = db.Y < da.Y;
  // Transparent bitmaps skip pixels of their effective transparent colour, so the destination
  // shows through.
  if (const auto key = picture.EffectiveTransparentColor()) job.Key = ToPixel(*key);
  Impl::BeginPixels(*this);
  cairo_surface_flush(CanvasAccess::Surface(picture.Image()));
  RunBlit(*fImage, fImpl->Clip(*this), job);
  Impl::EndPixels(*this);
}

// --- bitmap ------------------------------------------------------------------------------

TBitmap::TBitmap() : fImage(std::make_unique<TPixelImage>(0, 0)) {
  // The bitmap's canvas is bound to its own image for the bitmap's whole lifetime.
  fCanvas.SelectImage(fImage.get());
}

TBitmap::TBitmap(int width, int height) : fImage(std::make_unique<TPixelImage>(width, height)) {
  fCanvas.SelectImage(fImage.get());
}

TBitmap::~TBitmap() {
  // The canvas drops its engine context and its pointer to the image before the image is freed.
  fCanvas.SelectImage(nullptr);
}

void TBitmap::SetSize(int width, int height) {
  // A resize to the same size keeps the image as it is.
  if (width == Width() && height == Height()) return;
  auto image = std::make_unique<TPixelImage>(width, height);
  // The top-left overlap of the old pixels is kept; new areas keep whatever the new surface starts
  // with.
  if (CanvasAccess::Surface(*fImage) && CanvasAccess::Surface(*image)) {
    cairo_surface_flush(CanvasAccess::Surface(*fImage));
    const int w = std::min(width, Width()), h = std::min(height, Height());
    for (int y = 0; y < h; ++y)
      std::memcpy(image->Row(y), fImage->Row(y), sizeof(std::uint32_t) * w);
    image->Changed();
  }
  // The canvas moves to the new image before the old one is released, so it never points at freed
  // pixels.
  fCanvas.SelectImage(image.get());
  fImage = std::move(image);
}

std::optional<TColor> TBitmap::EffectiveTransparentColor() const noexcept {
  if (!Transparent) return std::nullopt;
  // An explicit colour is passed through DrawColor. Without one, the bottom-left pixel is the
  // transparent colour.
  if (TransparentColor) return DrawColor(*TransparentColor);
  if (Empty()) return std::nullopt;
  return fImage->Pixel(0, Height() - 1);
}

void TBitmap::Assign(const TBitmap& other) {
  if (&other == this) return;
  // A deep copy of the pixels. The canvas's pen, brush and clip settings are not copied.
  auto image = other.fImage->Clone();
  fCanvas.SelectImage(image.get());
  fImage = std::move(image);
  Transparent = other.Transparent;
  TransparentColor = other.TransparentColor;
}

std::string TBitmap::SaveToStream() const {
  // The effective transparent colour goes into the PNG as alpha, so LoadFromStream can recover it
  // as the clear key.
  return fImage->EncodePNG(EffectiveTransparentColor());
}

void TBitmap::LoadFromStream(std::string_view bytes) {
  std::optional<TColor> clearKey;
  auto image = TPixelImage::DecodePNG(bytes, &clearKey);
  fCanvas.SelectImage(image.get());
  fImage = std::move(image);
  // A PNG with no clear pixels leaves Transparent and TransparentColor as they were.
  if (clearKey) {
    Transparent = true;
    TransparentColor = clearKey;
  }
}

bool TBitmap::SaveToFile(const std::string& path) const {
  return WriteFileAtomic(path, SaveToStream());
}

void TBitmap::LoadFromFile(const std::string& path) {
  // As with LoadPNG, a missing or unreadable file throws ECanvasError.
  const std::optional<std::string> bytes = ReadFileBytes(path);
  if (!bytes) throw ECanvasError("cannot read " + path);
  LoadFromStream(*bytes);
}

}  // namespace tarvo::platform
