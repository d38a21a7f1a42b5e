// The health strip painted into a bitmap, and the request log dialog.
#include "qds/ttQDSVisuals.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/core/Colors.h"
#include "testing/Pixels.h"

namespace tarvo {
namespace {

using platform::TBitmap;
using platform::TRect;
using testing::PixelIs;
using testing::RegionIs;
using testing::RGB;

// The rightmost 24 columns hold the queue; the log columns lie to the left of it.
constexpr int W = 200;
constexpr int H = 22;
constexpr TColor kMagenta = 0xFF00FF;  // what the bitmap held before the paint

// Each paint resizes the bitmap and fills it with magenta, so any pixel the painter leaves unset
// stays magenta. Fonts are pinned first, and the test stops if that fails.
class HealthStrip : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::PinFonts());
    // images holds raw pointers into pictures, which owns the four bitmaps for the whole test.
    for (const char* name : {"BreakImage", "OffImage", "OnlineImage", "OfflineImage"})
      pictures.push_back(LoadHealthImage(name));
    images = {pictures[0].get(), pictures[1].get(), pictures[2].get(), pictures[3].get()};
  }
  // Returns the hint the painter chose for the snapshot's state. Refilling before every paint lets
  // a second paint in one test start from magenta too.
  const std::string& Paint(const THealthSnapshot& s) {
    bmp.SetSize(W, H);
    bmp.Image().Fill(kMagenta);
    return PaintHealthStrip(bmp.Canvas(), W, H, s, texts, images);
  }
  TColor At(int x, int y) const { return bmp.Image().Pixel(x, y); }
  // Entry 0 of the list is drawn in the rightmost log column.
  static THealthSnapshot Online(int queued, int running, std::vector<THealthEntry> entries = {}) {
    THealthSnapshot s;
    s.State = THealthState::hsOnline;
    s.Queued = queued;
    s.Running = running;
    s.Entries = std::move(entries);
    return s;
  }

  TBitmap bmp;
  THealthTexts texts;
  std::vector<std::unique_ptr<TBitmap>> pictures;
  THealthImages images;
};

// Offline, break and off each fill the whole strip with their colour, draw their picture at (1, 1)
// and their text from (18, 2), and leave out the queue and the log.
TEST_F(HealthStrip, OfflineStatesShowColourTextImageAndHint) {
  struct Case {
    THealthState state;
    TColor back;
    const char* hint;
    TColor
        imagePixel;  // the picture's pixel at (8, 7): the stop sign's white bar, the arrow's body
  } cases[] = {
      {THealthState::hsOffline, RGB(0xFF, 0xFF, 0), "Connection to QDS was lost", RGB(255, 220, 0)},
      {THealthState::hsBreak, RGB(0xFF, 0, 0), "Got critical QDS error", RGB(255, 255, 255)},
      {THealthState::hsOff, RGB(0x30, 0x30, 0x30), "QDS was turned off", RGB(255, 255, 255)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hint);
    THealthSnapshot s;
    s.State = c.state;
    s.Queued = 30;  // nothing but the state is drawn
    // A 201 entry would draw a lime column if the log were painted.
    s.Entries = {{100000, 201}};
    EXPECT_EQ(Paint(s), c.hint);
    // From x = 60 on, past the text, only the background remains.
    EXPECT_TRUE(RegionIs(bmp.Image(), {60, 0, W, H}, c.back));
    // The picture at (1, 1): its clear corner shows the background.
    EXPECT_TRUE(PixelIs(bmp.Image(), 1, 1, c.back));
    EXPECT_TRUE(PixelIs(bmp.Image(), 1 + 8, 1 + 7, c.imagePixel));
    // Text from (18, 2) (smoothed) in the font colour; column 17 untouched.
    const TColor fore = c.state == THealthState::hsOff ? RGB(255, 255, 255) : TColor(0);
    // Smoothing blends the text edges into the background, so the check counts pixels that differ
    // from it and pixels within 60 per channel of the font colour, not exact matches.
    int inked = 0, nearFore = 0;
    for (TColor px : testing::ColorsIn(bmp.Image(), {18, 2, 60, H})) {
      inked += px != c.back;
      nearFore += std::abs(testing::Red(px) - testing::Red(fore)) < 60 &&
                  std::abs(testing::Green(px) - testing::Green(fore)) < 60 &&
                  std::abs(testing::Blue(px) - testing::Blue(fore)) < 60;
    }
    EXPECT_GT(inked, 2);
    EXPECT_GT(nearFore, 0);
    // Column 17 and the two rows above the text stay background, which pins the text's left and
    // top edges.
    EXPECT_TRUE(RegionIs(bmp.Image(), {17, 0, 18, H}, c.back));
    EXPECT_TRUE(RegionIs(bmp.Image(), {18, 0, 60, 2}, c.back));
  }
}

// Online with nothing running, the queue is a grey bar in the last 24 columns, with a button-face
// row at the top and bottom. The count is drawn as yellow digits, five rows tall from row H - 9,
// three columns wide with a one-column gap, and right-aligned to end at W - 8.
TEST_F(HealthStrip, QueueBarAndCounterGlyphs) {
  const TColor face = ColorToRGB(clBtnFace);
  const TColor grey = RGB(0x80, 0x80, 0x80), yellow = RGB(0xFF, 0xFF, 0);
  // The glyph bits (bit 0 the top row) of each digit column drawn.
  struct Case {
    int queued;
    std::vector<std::pair<int, std::uint8_t>> columns;  // x, bits
  } cases[] = {
      {24, {}},
      {30,
       {{W - 14, 0x11},
        {W - 13, 0x15},
        {W - 12, 0x0A},
        {W - 10, 0x0E},
        {W - 9, 0x11},
        {W - 8, 0x0E}}},
      {9999,
       {{W - 22, 0x02},
        {W - 21, 0x15},
        {W - 20, 0x0E},
        {W - 18, 0x02},
        {W - 14, 0x02},
        {W - 10, 0x02},
        {W - 9, 0x15}}},
      // More than the row can show shows as 9999.
      {12345,
       {{W - 22, 0x02},
        {W - 21, 0x15},
        {W - 20, 0x0E},
        {W - 18, 0x02},
        {W - 14, 0x02},
        {W - 10, 0x02},
        {W - 9, 0x15}}},
      {345,
       {{W - 18, 0x11},
        {W - 17, 0x15},
        {W - 16, 0x0A},
        {W - 14, 0x07},
        {W - 12, 0x1F},
        {W - 10, 0x17}}},
  };
  // 30 gives two digits from W - 14, 345 three from W - 18, and 9999 four from W - 22. At 24, no
  // digit is drawn.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.queued);
    Paint(Online(c.queued, 0));
    EXPECT_TRUE(RegionIs(bmp.Image(), {W - 24, 0, W, 1}, face));
    EXPECT_TRUE(RegionIs(bmp.Image(), {W - 24, H - 1, W, H}, face));
    // Nothing above row H - 9 or below H - 5 but the grey fill.
    EXPECT_TRUE(RegionIs(bmp.Image(), {W - 24, 1, W, H - 9}, grey));
    EXPECT_TRUE(RegionIs(bmp.Image(), {W - 24, H - 4, W, H - 1}, grey));
    EXPECT_TRUE(
        PixelIs(bmp.Image(), W - 25, 0, RGB(0x30, 0x30, 0x30)));  // the log starts left of it
    for (const auto& [x, bits] : c.columns)
      for (int row = 0; row < 5; ++row) {
        SCOPED_TRACE(::testing::Message() << "x=W-" << W - x << " row " << row);
        EXPECT_TRUE(PixelIs(bmp.Image(), x, H - 9 + row, (bits >> row) & 1 ? yellow : grey));
      }
    // Below 1000 there are at most three digits, so the leftmost digit slot, W - 24 up to W - 18,
    // stays free of yellow.
    if (c.queued < 1000) {
      EXPECT_EQ(testing::CountColor(bmp.Image(), {W - 24, 0, W - 18, H}, yellow), 0);
    }
    // Up to 24 queued, no yellow appears anywhere in the strip.
    if (c.queued <= 24) {
      EXPECT_EQ(testing::CountColor(bmp.Image(), {0, 0, W, H}, yellow), 0);
    }
  }
}

// Running jobs draw one white column per job just left of the queue bar, whose width is the queued
// count capped at 24. With nothing queued, the white bar touches the right edge.
TEST_F(HealthStrip, RunningJobsFillWhiteLeftOfTheQueue) {
  const TColor face = ColorToRGB(clBtnFace), white = RGB(255, 255, 255);
  for (int queued : {0, 30}) {
    SCOPED_TRACE(queued);
    // With 30 queued: right = 200 - 24 = 176, so the white bar covers columns 173 to 175.
    const int right = W - std::min(queued, 24);
    Paint(Online(queued, 3));
    EXPECT_TRUE(RegionIs(bmp.Image(), {right - 3, 1, right, H - 1}, white));
    EXPECT_TRUE(RegionIs(bmp.Image(), {right - 3, 0, right, 1}, face));
    EXPECT_TRUE(RegionIs(bmp.Image(), {right - 3, H - 1, right, H}, face));
    // Everything left of the white bar is the empty log's dark grey.
    EXPECT_TRUE(RegionIs(bmp.Image(), {0, 0, right - 3, H}, RGB(0x30, 0x30, 0x30)));
  }
  Paint(Online(0, -2));  // a count below 1 draws no bar
  EXPECT_TRUE(RegionIs(bmp.Image(), {0, 0, W, H}, RGB(0x30, 0x30, 0x30)));
}

TEST_F(HealthStrip, LogColumnsByStatusPassportAndSupport) {
  using P = TTarvoPassportReply;
  // H = 22 and the largest entry 100000 bytes: scale 4, so 1000 bytes ends
  // its bar at y = 11 (rows 0..10 in the passport's pen, the rest shaded).
  struct Case {
    // For status 200 the passport sets a dark pen above the bar's end, and passport and support
    // together set a brighter colour from the end down. Status 0 gives the same olive as an
    // unsupported entry. An auth request paints the bottom three rows red, silver and silver. The
    // largest entry shows its brighter colour up to row 0.
    const char* what;
    THealthEntry entry;
    int y;
    TColor colour;
  } cases[] = {
      {"12029", {100, 12029}, 0, RGB(0xFF, 0xFF, 0)},
      {"denied bar", {1000, 200, P::mprDenied, true}, 5, RGB(0x40, 0, 0)},
      {"denied supported", {1000, 200, P::mprDenied, true}, 11, RGB(0x80, 0x80, 0)},
      {"granted bar", {1000, 200, P::mprGranted, true}, 5, RGB(0, 0x40, 0)},
      {"granted supported", {1000, 200, P::mprGranted, true}, 11, RGB(0, 0x80, 0x80)},
      {"no passport bar", {1000, 200, P::mprNA, true}, 5, RGB(0x30, 0x30, 0x30)},
      {"no passport supported", {1000, 200, P::mprNA, true}, 11, RGB(0x60, 0x60, 0x60)},
      {"denied unsupported", {1000, 200, P::mprDenied, false}, 11, RGB(0xA0, 0x80, 0)},
      {"status 0", {1000, 0, P::mprNA, false}, 11, RGB(0xA0, 0x80, 0)},
      {"largest", {100000, 200, P::mprNA, true}, 0, RGB(0x60, 0x60, 0x60)},
      {"201", {10, 201}, 0, RGB(0, 0xFF, 0)},
      {"202", {10, 202}, 0, RGB(0, 0x80, 0)},
      {"204", {10, 204}, 0, RGB(0xFF, 0, 0xFF)},
      {"404", {10, 404}, 0, RGB(0xFF, 0, 0)},
      {"500", {10, 500}, 0, RGB(0xFF, 0, 0)},
      {"auth red", {10, 404, P::mprNA, false, true}, H - 3, RGB(0xFF, 0, 0)},
      {"auth silver", {10, 404, P::mprNA, false, true}, H - 2, RGB(0xC0, 0xC0, 0xC0)},
      {"auth silver end", {10, 404, P::mprNA, false, true}, H - 1, RGB(0xC0, 0xC0, 0xC0)},
  };
  std::vector<THealthEntry> entries{{100000, 201}};
  for (const auto& c : cases) entries.push_back(c.entry);
  Paint(Online(0, 0, entries));
  // Entry i lies at x = W - 1 - i.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    // Case i is entry i + 1, after the scaling entry, hence W - 2 - i.
    EXPECT_TRUE(PixelIs(bmp.Image(), W - 2 - static_cast<int>(i), cases[i].y, cases[i].colour));
  }
}

// Below the bar the pen is shaded in bands. Rows up to H - 16 are unchanged, H - 15 is lightened
// twice and H - 14 to H - 13 once. H - 12 to H - 10 are unchanged. H - 9 to H - 7 are darkened
// once, H - 6 to H - 5 twice, H - 4 to H - 3 three times, and H - 2 to H - 1 four times. Dark grey
// 0x30 becomes 0x58 (+40) and 0x10 (-32).
TEST_F(HealthStrip, ShadingLightensAndDarkensThePen) {
  struct Case {
    int y;
    TColor lime, empty;  // a 201 column; a column without an entry (dark grey)
  } cases[] = {
      {0, RGB(0, 255, 0), RGB(0x30, 0x30, 0x30)},
      {H - 16, RGB(0, 255, 0), RGB(0x30, 0x30, 0x30)},
      {H - 15, RGB(40, 255, 40), RGB(0x58, 0x58, 0x58)},
      {H - 14, RGB(20, 255, 20), RGB(0x44, 0x44, 0x44)},
      {H - 13, RGB(20, 255, 20), RGB(0x44, 0x44, 0x44)},
      {H - 12, RGB(0, 255, 0), RGB(0x30, 0x30, 0x30)},
      {H - 10, RGB(0, 255, 0), RGB(0x30, 0x30, 0x30)},
      {H - 9, RGB(0, 247, 0), RGB(0x28, 0x28, 0x28)},
      {H - 7, RGB(0, 247, 0), RGB(0x28, 0x28, 0x28)},
      {H - 6, RGB(0, 239, 0), RGB(0x20, 0x20, 0x20)},
      {H - 5, RGB(0, 239, 0), RGB(0x20, 0x20, 0x20)},
      {H - 4, RGB(0, 231, 0), RGB(0x18, 0x18, 0x18)},
      {H - 3, RGB(0, 231, 0), RGB(0x18, 0x18, 0x18)},
      {H - 2, RGB(0, 223, 0), RGB(0x10, 0x10, 0x10)},
      {H - 1, RGB(0, 223, 0), RGB(0x10, 0x10, 0x10)},
  };
  Paint(Online(0, 0, {{100000, 201}}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.y);
    EXPECT_TRUE(PixelIs(bmp.Image(), W - 1, c.y, c.lime));
    EXPECT_TRUE(PixelIs(bmp.Image(), 0, c.y, c.empty));
  }
  // Saturation at both ends.
  EXPECT_EQ(HealthLighten(RGB(235, 236, 0)), RGB(255, 255, 20));
  // Darken subtracts 8 per channel and stops at 0: 8 becomes 0, 9 becomes 1, and 255 becomes 247.
  EXPECT_EQ(HealthDarken(RGB(8, 9, 255)), RGB(0, 1, 247));
  // A system colour such as clWindow is resolved to RGB before lightening.
  EXPECT_EQ(HealthLighten(clWindow), HealthLighten(ColorToRGB(clWindow)));
}

// The online hint is given whether or not there are subscribers. With subscribers online, the
// online picture appears at (1, 1) and the rest of the log stays dark grey; without them the whole
// log is dark grey.
TEST_F(HealthStrip, EmptyLogIsDarkGreyWithArrowForOnlineSubscribers) {
  for (int subscribers : {0, 2}) {
    SCOPED_TRACE(subscribers);
    auto s = Online(30, 0, {{0, 200}, {0, 404}});  // entries without bytes count as none
    s.OnlineSubscribers = subscribers;
    EXPECT_EQ(Paint(s), "QDS is online");
    const TRect log{0, 0, W - 24, H};
    if (subscribers == 0) {
      EXPECT_TRUE(RegionIs(bmp.Image(), log, RGB(0x30, 0x30, 0x30)));
    } else {
      // A pixel of the online picture's arrow.
      EXPECT_TRUE(PixelIs(bmp.Image(), 1 + 5, 1 + 7, RGB(0, 200, 0)));
      EXPECT_TRUE(PixelIs(bmp.Image(), 1, 1, RGB(0x30, 0x30, 0x30)));  // its clear corner
      // From x = 20 on, the picture leaves the log untouched.
      EXPECT_TRUE(RegionIs(bmp.Image(), {20, 0, W - 24, H}, RGB(0x30, 0x30, 0x30)));
    }
  }
}

// An entry under 10 bytes would put its bar's top below the strip (a negative
// log10 - 1): it is clamped to the bottom, so the column shows no bar and no
// shading under it, and a log of such entries alone still paints every column.
TEST_F(HealthStrip, TinyEntriesStayInsideTheStrip) {
  const TColor dark = RGB(0x30, 0x30, 0x30);
  // The tiny entry sits at W - 2, beside the scaling entry.
  Paint(Online(0, 0, {{100000, 201}, {5, 200, TTarvoPassportReply::mprNA, true}}));
  EXPECT_TRUE(RegionIs(bmp.Image(), {W - 2, 0, W - 1, H}, dark));

  // With the tiny entry alone, no column is left magenta, and the empty columns still carry their
  // shading bands.
  Paint(Online(0, 0, {{5, 200, TTarvoPassportReply::mprNA, true}}));
  EXPECT_EQ(testing::CountColor(bmp.Image(), {0, 0, W, H}, kMagenta), 0);
  EXPECT_TRUE(RegionIs(bmp.Image(), {W - 1, 0, W, H}, dark));
  EXPECT_TRUE(PixelIs(bmp.Image(), 0, H - 15, RGB(0x58, 0x58, 0x58)));
}

// With 30 queued, the log ends at W - 24 and holds W - 24 columns, so entry W - 25 lands in column
// 0.
TEST_F(HealthStrip, ColumnsBeyondTheStripAreNotRead) {
  std::vector<THealthEntry> entries(W + 50, THealthEntry{10, 404});
  entries[W - 24 - 1] = {10, 201};      // the last column there is room for
  entries[W - 24] = {1000000000, 204};  // no room: neither drawn nor scaling
  Paint(Online(30, 0, entries));
  // Column 0's top row shows the lime of the last entry there is room for.
  EXPECT_TRUE(PixelIs(bmp.Image(), 0, 0, RGB(0, 0xFF, 0)));
  EXPECT_EQ(testing::CountColor(bmp.Image(), {0, 0, W, H}, RGB(0xFF, 0, 0xFF)), 0);
  EXPECT_EQ(testing::CountColor(bmp.Image(), {0, 0, W, H}, kMagenta), 0);
}

// The top-left pixel of each picture is the colour treated as clear, which is why the strip tests
// see the background at (1, 1). An unknown name throws.
TEST(HealthImages, AreSixteenSquareWithClearBackground) {
  for (const char* name : {"BreakImage", "OffImage", "OnlineImage", "OfflineImage"}) {
    SCOPED_TRACE(name);
    auto picture = LoadHealthImage(name);
    EXPECT_EQ(picture->Width(), 16);
    EXPECT_EQ(picture->Height(), 16);
    EXPECT_TRUE(picture->Transparent);
    ASSERT_TRUE(picture->EffectiveTransparentColor());
    EXPECT_EQ(picture->Image().Pixel(0, 0), *picture->EffectiveTransparentColor());
  }
  EXPECT_THROW(LoadHealthImage("NoSuchImage"), EQDSException);
}

}  // namespace
}  // namespace tarvo

// --- the request log dialog ------------------------------------------------------------

#include "host/tests/tvControlsFixture.h"
#include "platform/core/Errors.h"
#include "platform/system/Dialogs.h"
#include "platform/system/SaveDialogs.h"
#include "platform/ui/WindowServices.h"
#include "qds/tests/QdsCoreTestSupport.h"
#include "qds/ttQDSTransport.h"
#include "testing/Sandbox.h"

namespace px = tarvo::testing;

namespace tarvo {
namespace {

// A client without workers: its log is made directly, four workers are
// claimed, and jobs are picked by hand.
class LogClient : public TWebEntityManager {
 public:
  // The log entity is made through the class stored in LogEntityClass. DropLog nulls the pointer
  // after freeing, so a test can remove the log while a dialog watches it.
  LogClient() { fLogEntity = LogEntityClass.load()(this); }
  ~LogClient() override { DropLog(); }
  void DropLog() {
    TWebEntity::Free(fLogEntity);
    fLogEntity = nullptr;
  }
  // Four workers, the denominator of the threads usage label.
  int EffectiveThreadCnt() override { return 4; }
  // Empty handlers, and no downloader thread class, since no worker threads run here.
  void OnInetException(const std::exception&, TProcessingMode, bool, TJobFlags) override {}
  void OnCantLogin(const std::string&, bool) override {}
  TQDSDownloaderThreadClass QDSDownloaderThreadClass() override { return nullptr; }
};

// A log entry with the stamps and fields a test needs.
class Entry : public TQDSLogEntry {
 public:
  // Every entry defaults to session 3, status 200 and class TTestDoc. The first grid column ends
  // with the session in parentheses, and the second ends with " - TTestDoc".
  Entry() {
    fEntityClassName = "TTestDoc";
    fSession = 3;
    InitialURL = "host/a/1";
    RequestStatus = 200;
  }
  // Stamps are tick counts. A parsed stamp of 0, or one at or before the download end, shows the
  // timing as not yet parsed (" ...").
  Entry& Times(std::uint32_t start, std::uint32_t downloadStart, std::uint32_t end,
               std::uint32_t parsed = 0) {
    fStartTime = start;
    DownloadStartedAt = downloadStart;
    fDownloadEndedAt = end;
    ParsingEndedAt = parsed;
    return *this;
  }
  Entry& Bytes(std::int64_t size) {
    fSize = size;
    return *this;
  }
  Entry& Sent(std::string body) {
    fDataOut = std::move(body);
    return *this;
  }
};

// Entries added before Open fill the grid; later ones appear after Notify raises the record-insert
// event. Add returns a reference to an entry the log now owns.
class LogDialog : public testing::ControlsFixture {
 protected:
  // The dialog is freed before the dialog services are unhooked.
  void TearDown() override {
    dialog.reset();
    platform::SetSaveDialogService(nullptr);
    platform::SetDialogService(nullptr);
  }
  Entry& Add(std::unique_ptr<Entry> e) {
    Entry& ref = *e;
    client.LogEntity()->Add(std::move(e));
    return ref;
  }
  Entry& Add() { return Add(std::make_unique<Entry>()); }
  void Open() { dialog = TComponent::CreateUnowned<TdlgBaseLog>(&client); }
  void Notify() { client.LogEntity()->RaiseEvent(TWebEventReason::wevRecordInsert); }

  LogClient client;
  TComponentPtr<TdlgBaseLog> dialog;
};

// Sizes show in kilobytes: three decimals up to 10 KB, two up to 100 KB, one up to 1000 KB, none
// above. 10240 bytes is "10.000", and one byte more gives "10.00". A nonzero compression adds a
// percentage: 0.25 gives "(25.00%)".
TEST_F(LogDialog, CellTexts) {
  struct Case {
    std::int64_t size;
    double compression;
    const char* text;
  } sizes[] = {
      {10240, 0, "10.000"},           {10241, 0, "10.00"},    {102400, 0, "100.00"},
      {102401, 0, "100.0"},           {1024000, 0, "1000.0"}, {1024001, 0, "1000"},
      {1536, 0.25, "1.500 (25.00%)"}, {0, 0, "0.000"},
  };
  for (const auto& c : sizes) Add().Bytes(c.size).SetComprK(c.compression);
  struct Timing {
    std::uint32_t start, downloadStart, end, parsed;
    const char* text;
  } timings[] = {
      {1000, 0, 0, 0, ""},
      {1000, 1100, 0, 0, "loading..."},
      {1000, 1100, 1250, 0, "250 ..."},
      {1000, 1100, 1250, 1240, "250 ..."},
      {1000, 1100, 1250, 1300, "250 + 50"},
      {0xFFFFFF00u, 0xFFFFFF10u, 0x40, 0x50, "320 + 16"},  // across the tick's wrap
  };
  // The timing column is empty until the download starts, then "loading..." until it ends. After
  // that it shows end minus start, then " + " and parse end minus download end once parsing ends
  // after the download.
  for (const auto& t : timings) Add().Times(t.start, t.downloadStart, t.end, t.parsed);
  Add().Reason = "Refresh quotes";
  Open();
  // The sizes rows, the timings rows, and one row with a reason.
  ASSERT_EQ(dialog->Entries->RowCount(), int(std::size(sizes) + std::size(timings) + 1));
  for (std::size_t i = 0; i < std::size(sizes); ++i)
    EXPECT_EQ(dialog->EntriesGetText(int(i), 3), sizes[i].text) << sizes[i].size;
  for (std::size_t i = 0; i < std::size(timings); ++i)
    EXPECT_EQ(dialog->EntriesGetText(int(std::size(sizes) + i), 2), timings[i].text) << i;
  const int last = dialog->Entries->RowCount() - 1;
  // The second column is the reason, " - ", then the class name.
  EXPECT_EQ(dialog->EntriesGetText(last, 1), "Refresh quotes - TTestDoc");
  const std::string first = dialog->EntriesGetText(0, 0);
  EXPECT_TRUE(first.ends_with(" (3)")) << first;
  // A row past the last one gives an empty text.
  EXPECT_EQ(dialog->EntriesGetText(last + 1, 0), "");
}

// Track-last starts checked, so the insert event scrolls the last row into view. Typing sets the
// log's own filter, which hides the 50 host/a entries. With tracking off, a new matching entry
// adds a row without scrolling.
TEST_F(LogDialog, FilterTrackLastAndThreadUsage) {
  for (int i = 0; i < 100; ++i) Add().InitialURL = i % 2 ? "host/b/" + std::to_string(i) : "host/a";
  Open();
  dialog->SetBounds(0, 0, 600, 300);
  dialog->Show();
  desktop.ProcessPaint();
  EXPECT_EQ(dialog->Entries->RowCount(), 100);
  EXPECT_TRUE(dialog->tbTrackLast->Checked());
  Notify();
  EXPECT_GE(dialog->Entries->TopRow() + dialog->Entries->VisibleRowCount(), 100);

  // Typed into the tool bar's edit box: a click gives it the focus.
  const platform::TRect box = dialog->eFilter->BoundsRect();
  const platform::TPoint at = dialog->eFilter->ClientToScreen({box.Width() / 2, box.Height() / 2});
  desktop.MouseDown(at, platform::mbLeft);
  desktop.MouseUp(at, platform::mbLeft);
  ASSERT_TRUE(dialog->eFilter->Focused());
  desktop.Chars("b/");
  EXPECT_EQ(dialog->eFilter->Text(), "b/");
  EXPECT_EQ(client.LogEntity()->Filter(), "b/");
  EXPECT_EQ(dialog->Entries->RowCount(), 50);
  // Default entries have no reason, so the text starts with " - ".
  EXPECT_EQ(dialog->EntriesGetText(0, 1), " - TTestDoc");

  dialog->tbTrackLast->SetChecked(false);
  dialog->Entries->SetTopRow(0);
  auto fresh = std::make_unique<Entry>();
  fresh->InitialURL = "host/b/new";  // the filter looks at it when it is added
  Add(std::move(fresh));
  Notify();
  EXPECT_EQ(dialog->Entries->RowCount(), 51);
  EXPECT_EQ(dialog->Entries->TopRow(), 0);

  // Two jobs in the workers' hands out of four workers.
  std::vector<coretest::TestDoc*> docs;
  for (int i = 0; i < 3; ++i) {
    docs.push_back(new coretest::TestDoc(&client, "/x" + std::to_string(i)));
    client.JobsQueue().AddJob(std::make_unique<TDownloadJob>(docs.back(), 0, true));
  }
  // Two picks make two busy workers out of four, leaving one job queued.
  TDownloadJob* a = client.JobsQueue().PeekFirst();
  TDownloadJob* b = client.JobsQueue().PeekFirst();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // The label keeps its format text until the dialog's timer first refreshes it, which advancing
  // 200 ms triggers.
  EXPECT_EQ(dialog->lbThreads->Caption(), "Threads usage: %d/%d");
  desktop.AdvanceTime(200);
  EXPECT_EQ(dialog->lbThreads->Caption(), "Threads usage: 2/4");
  EXPECT_EQ(dialog->Threads->Position(), 2);
  // Picked jobs are ended and the rest cleared before the documents they refer to are freed.
  client.JobsQueue().EndPickedJob(a);
  client.JobsQueue().EndPickedJob(b);
  client.ClearAllJobs(false);
  for (auto* doc : docs) TWebEntity::Free(doc);
}

// Focusing a row fills Headers with the formatted URL and then a status line. A negative status
// shows as hex with its message; raw headers are split into lines. A passport entry shows the
// status with its message, the query version and an authorization line. Status 0 shows the URL
// alone. Content shows NO DATA SAVED, since nothing was sent.
TEST_F(LogDialog, HeadersOfTheSelectedRequest) {
  Entry& failed = Add();
  failed.RequestStatus = -2147012867;  // 0x80072efd
  failed.StatusMessage = "Cannot connect";
  Entry& plain = Add();
  plain.RequestStatus = 404;
  plain.SetAllHeaders("HTTP/1.1 404 Not Found\r\nServer: x");
  Entry& ours = Add();
  ours.TarvoPassport = TTarvoPassportReply::mprGranted;
  ours.StatusMessage = "OK";
  ours.SetQVersion("7");
  ours.AuthRequest = true;
  Entry& none = Add();
  none.RequestStatus = 0;
  Open();
  // Every entry keeps the default InitialURL, so the URL line is the same on each row.
  const std::string url = failed.GetFormattedURL();
  struct Case {
    int row;
    std::vector<std::string> lines;
  } cases[] = {
      {0, {url, "0x80072efd: Cannot connect", ""}},
      {1, {url, "HTTP/1.1 404 Not Found", "Server: x"}},
      {2, {url, "200: OK", "Query Version: 7", "Authorization request"}},
      {3, {url}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    dialog->Entries->SetFocusedRow(c.row);
    EXPECT_EQ(dialog->Headers->Lines(), c.lines);
    EXPECT_EQ(dialog->Content->Lines(), std::vector<std::string>{"NO DATA SAVED"});
  }
  // The entry already shown is not shown again.
  dialog->Headers->Clear();
  // The none entry is still focused from the last case, so Headers stays empty after Clear.
  dialog->ShowLogEntry(&none);
  EXPECT_TRUE(dialog->Headers->Lines().empty());
}

// A derived log colours its rows.
class ColouredLog : public TdlgBaseLog {
 public:
  // Red for 404 rows and the window colour otherwise; the other arguments are ignored.
  TColor ColorBy(int Status, bool, TTarvoPassportReply) const override {
    return Status == 404 ? 0x0000FF : clWindow;
  }

 protected:
  // The friend lets TComponent's factory functions call the protected inherited constructors.
  friend class TComponent;
  using TdlgBaseLog::TdlgBaseLog;
};

// A derived log adds its own lines, under the hourglass.
class TarvoLog : public TdlgBaseLog {
 public:
  int cursor = 0;
  // Records the screen cursor while the hook runs, so the test can show the hourglass is set
  // around it and the default cursor is back afterwards.
  void ShowTarvoLogEntry(const TQDSLogEntry& e) override {
    cursor = platform::ScreenCursors().ScreenCursor();
    Headers->Add("Balancer: " + e.Balancer());
  }

 protected:
  friend class TComponent;
  using TdlgBaseLog::TdlgBaseLog;
};

TEST_F(LogDialog, DerivedLinesUnderTheHourGlass) {
  Add().SetBalancer("b1");
  auto log = TComponent::CreateUnowned<TarvoLog>(&client);
  log->Entries->SetFocusedRow(0);
  EXPECT_EQ(log->cursor, platform::crHourGlass);
  EXPECT_EQ(platform::ScreenCursors().ScreenCursor(), platform::crDefault);
  // The hook's line lands third of four, among the base dialog's own lines.
  ASSERT_EQ(log->Headers->Lines().size(), 4u);
  EXPECT_EQ(log->Headers->Lines()[2], "Balancer: b1");
}

// Every one of the four columns takes ColorBy's colour as its cell background, row by row.
TEST_F(LogDialog, ColorByPaintsTheCells) {
  Add().RequestStatus = 404;
  Add();
  auto coloured = TComponent::CreateUnowned<ColouredLog>(&client);
  coloured->tbTrackLast->SetChecked(false);
  coloured->Show();
  desktop.ProcessPaint();
  auto screen = desktop.Screenshot();
  const platform::TPoint origin = coloured->Entries->ClientToScreen({0, 0});
  for (int column = 0; column < 4; ++column) {
    const platform::TRect red = coloured->Entries->CellRect(0, column);
    const platform::TRect white = coloured->Entries->CellRect(1, column);
    // A corner of each cell, clear of its text.
    EXPECT_TRUE(px::PixelIs(*screen, origin.X + red.Left + 1, origin.Y + red.Bottom - 2, 0x0000FF));
    EXPECT_TRUE(px::PixelIs(*screen, origin.X + white.Left + 1, origin.Y + white.Bottom - 2,
                            ColorToRGB(clWindow)));
  }
}

// Sets the flag it is given as destruction begins, so the test can see when the dialog is freed.
class WatchedLog : public TdlgBaseLog {
 public:
  bool* freed = nullptr;

 protected:
  friend class TComponent;
  using TdlgBaseLog::TdlgBaseLog;
  void BeforeDestruction() override {
    *freed = true;
    TdlgBaseLog::BeforeDestruction();
  }
};

// Dropping the log hides the dialog at once, but frees it only after the clock moves on.
TEST_F(LogDialog, ClosesWhenTheLogGoes) {
  Add();
  bool freed = false;
  auto* watched = TComponent::Create<WatchedLog>(nullptr, &client);
  watched->freed = &freed;
  watched->Show();
  desktop.ProcessPaint();
  client.DropLog();
  EXPECT_FALSE(watched->Visible());
  EXPECT_FALSE(freed);  // the log is still letting go of its links
  desktop.AdvanceTime(200);
  EXPECT_TRUE(freed);
}

// Reads RFC 4180 records (CR LF between records).
std::vector<std::vector<std::string>> ReadCsv(std::string_view text, char sep) {
  // Starts with one row of one empty field, so each character always has a field to go into.
  std::vector<std::vector<std::string>> rows(1, std::vector<std::string>(1));
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      // Inside quotes, a doubled quote is one literal quote. A single quote ends the quoted part,
      // and text after it joins the same field.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        rows.back().back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        rows.back().back() += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == sep) {
      rows.back().emplace_back();
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      rows.emplace_back(1);
      ++i;
    } else {
      rows.back().back() += c;
    }
  }
  // Text ending in CR LF leaves an empty last row, dropped here; an empty input gives no rows at
  // all.
  if (rows.back().size() == 1 && rows.back()[0].empty()) rows.pop_back();
  return rows;
}

// Exports CSV twice, with comma and then semicolon as the list separator, and HTML once. The
// hostile texts check that quotes, separators, CR LF, markup and non-ASCII text survive CSV
// quoting and are escaped in HTML.
TEST_F(LogDialog, ExportWritesCsvAndHtml) {
  const std::string hostile = "a \"quoted\"; b, c\r\nline <script>alert(1)</script> Привет";
  Entry& bad = Add();
  bad.Reason = hostile;
  bad.StatusMessage = hostile;
  bad.InitialURL = "host/q?x=1,2;\"3\"";
  bad.RequestStatus = 404;
  bad.TarvoPassport = TTarvoPassportReply::mprDenied;
  bad.AuthRequest = true;
  bad.Bytes(2048).Times(1000, 1100, 1300).SetComprK(0.5);
  bad.Sent("<b>body</b> & more");
  Add().Reason = "plain";  // without stamps
  testing::Sandbox box;
  // Save answers are used in order: log.txt for the first export, and log.HTML for the second
  // export in the comma pass.
  auto script = std::make_shared<platform::ScriptedSaveDialogs>(
      std::vector<std::optional<std::string>>{box.Path("log.txt"), box.Path("log.HTML")});
  platform::SetSaveDialogService(script);
  auto boxes = platform::ScriptedDialogs::FromText("IDOK\n");
  platform::SetDialogService(boxes);
  Open();

  for (char sep : {',', ';'}) {
    SCOPED_TRACE(sep);
    dialog->ListSeparator = sep;
    // The semicolon pass needs a fresh script, since the first one is used up.
    if (sep == ';') {
      script = std::make_shared<platform::ScriptedSaveDialogs>(
          std::vector<std::optional<std::string>>{box.Path("log.txt")});
      platform::SetSaveDialogService(script);
    }
    dialog->tbExportClick();
    const auto csv = box.ReadFile("log.txt");
    ASSERT_TRUE(csv);
    const auto rows = ReadCsv(*csv, sep);
    // The heading row plus one row for each entry.
    ASSERT_EQ(rows.size(), 3u);
    const std::string s(1, sep);
    EXPECT_EQ(rows[0],
              (std::vector<std::string>{"Local start time", "EntityClassName", "Delay, ms",
                                        "Downloading time, ms", "Size, bytes", "Compression", "URL",
                                        "Request Status", "Status Message", "Tarvo Passport Header",
                                        "Auth Request"}));
    ASSERT_EQ(rows[1].size(), 11u);
    EXPECT_TRUE(rows[1][0].ends_with(" (3)"));
    EXPECT_EQ(rows[1][1], hostile + " - TTestDoc");
    // Delay is download start minus start (1100 - 1000); downloading time is end minus download
    // start (1300 - 1100).
    EXPECT_EQ(rows[1][2], "100");
    EXPECT_EQ(rows[1][3], "200");
    EXPECT_EQ(rows[1][4], "2048");
    // A compression of 0.5 shows as 50.00.
    EXPECT_EQ(rows[1][5], "50.00");
    EXPECT_EQ(rows[1][6], "host/q?x=1,2;\"3\"");
    EXPECT_EQ(rows[1][7], "404");
    EXPECT_EQ(rows[1][8], hostile);
    EXPECT_EQ(rows[1][9], "denied");
    EXPECT_EQ(rows[1][10], "+");
    // A request without stamps keeps its columns under their headings.
    ASSERT_EQ(rows[2].size(), 11u);
    EXPECT_EQ(rows[2][1], "plain - TTestDoc");
    // Without stamps both time columns are empty rather than zero, while size shows 0.
    EXPECT_EQ(rows[2][2], "");
    EXPECT_EQ(rows[2][3], "");
    EXPECT_EQ(rows[2][4], "0");
    if (sep == ',') {
      EXPECT_EQ(script->Requests().at(0).title, "Export Log");
      dialog->tbExportClick();  // ".HTML" in capitals
    }
  }

  const auto html = box.ReadFile("log.HTML");
  ASSERT_TRUE(html);
  EXPECT_TRUE(html->starts_with(
      "<html> <head> <title>QDS Log</title></head>\r\n<body>\r\n<meta "
      "http-equiv=\"Content-Type\"\r\ncontent=\"text/html;charset=UTF8\" />\r\n<table "
      "border=\"0\" width=\"200%\"><tr>\r\n<td><b>Local start time</b></td><td><b>EntityClassName"
      "</b></td><td><b>Delay, ms</b></td><td><b>Downloading time, ms</b></td><td><b>Size, "
      "bytes</b></td><td><b>Compression</b></td><td><b>URL</b></td><td><b>Request "
      "Status</b></td><td><b>Status Message</b></td><td><b>Tarvo Passport "
      "Header</b></td><td><b>Auth Request</b></td></tr><tr><td/><td><b>Content</b></td></tr>\r\n"))
      << *html;
  EXPECT_TRUE(html->ends_with("\r\n\r\n</table></body></html>\r\n"));
  // Neither the reason's markup nor the sent body's markup appears unescaped.
  EXPECT_EQ(html->find("<script>"), std::string::npos);
  EXPECT_EQ(html->find("<b>body"), std::string::npos);
  // Escaping leaves non-ASCII text as it is.
  EXPECT_NE(html->find("&lt;script&gt;alert(1)&lt;/script&gt; Привет"), std::string::npos);
  EXPECT_NE(html->find("&lt;b&gt;body&lt;/b&gt; &amp; more"), std::string::npos);
  EXPECT_NE(html->find("a &quot;quoted&quot;"), std::string::npos);
  // The window colour resolved, darkened once and three times.
  const TColor window = ColorToRGB(clWindow);
  // TColor keeps red in the low byte, so the bytes are written in reverse order to form #rrggbb.
  const auto hex = [](TColor c) {
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", int(c & 0xFF), int((c >> 8) & 0xFF),
                  int((c >> 16) & 0xFF));
    return std::string(text);
  };
  // Cells alternate between the window colour and the window colour darkened once; the content
  // cell spanning nine columns is darkened three times.
  EXPECT_NE(html->find("<tr><td bgcolor=\"" + hex(window) + "\">"), std::string::npos);
  EXPECT_NE(html->find("</td><td bgcolor=\"" + hex(HealthDarken(window)) + "\">"),
            std::string::npos);
  EXPECT_NE(html->find("colspan=\"9\" bgcolor=\"" +
                       hex(HealthDarken(HealthDarken(HealthDarken(window)))) + "\"><small>"),
            std::string::npos);
}

// A cancelled save dialog writes nothing and shows nothing. A path in a missing folder shows one
// message box holding the system text for error 3, and no file is written.
TEST_F(LogDialog, ExportCancelledOrFailing) {
  Add();
  testing::Sandbox box;
  auto script = std::make_shared<platform::ScriptedSaveDialogs>(
      std::vector<std::optional<std::string>>{std::nullopt, box.Path("missing/log.csv")});
  platform::SetSaveDialogService(script);
  auto boxes = platform::ScriptedDialogs::FromText("IDOK\n");
  platform::SetDialogService(boxes);
  Open();
  dialog->tbExportClick();  // cancelled: nothing written, nothing shown
  EXPECT_TRUE(boxes->Calls().empty());
  dialog->tbExportClick();  // the folder does not exist
  ASSERT_EQ(boxes->Calls().size(), 1u);
  EXPECT_NE(boxes->Calls()[0].request.text.find(platform::SysErrorMessage(3)), std::string::npos)
      << boxes->Calls()[0].request.text;
  EXPECT_FALSE(box.ReadFile("missing/log.csv"));
}

// TakeHealthEntries copies the size, status, auth flag and passport of entries in log order, as
// many as the strip has log columns. That is the width minus the 24 queue columns minus one per
// running job: 200 - 24 - 2 = 174.
TEST_F(LogDialog, HealthTakesOnlyTheEntriesItHasColumnsFor) {
  for (int i = 0; i < 300; ++i) {
    Entry& e = Add().Bytes(i);
    e.RequestStatus = 200 + i;
    e.AuthRequest = i == 5;
    e.TarvoPassport = TTarvoPassportReply::mprDenied;
  }
  THealthSnapshot s;
  s.Queued = 30;
  s.Running = 2;
  TakeHealthEntries(s, *client.LogEntity(), 200);
  ASSERT_EQ(s.Entries.size(), 200u - 24 - 2);
  EXPECT_EQ(s.Entries[5].Size, 5);
  EXPECT_EQ(s.Entries[5].RequestStatus, 205);
  EXPECT_TRUE(s.Entries[5].AuthRequest);
  EXPECT_EQ(s.Entries[5].Passport, TTarvoPassportReply::mprDenied);
  // A width no wider than the queue leaves no columns, and the entries taken before are replaced
  // by none.
  TakeHealthEntries(s, *client.LogEntity(), 10);
  EXPECT_TRUE(s.Entries.empty());
}

}  // namespace
}  // namespace tarvo
