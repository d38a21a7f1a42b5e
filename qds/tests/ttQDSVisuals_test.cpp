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

constexpr int W = 200;
constexpr int H = 22;
constexpr TColor kMagenta = 0xFF00FF;  // what the bitmap held before the paint

class HealthStrip : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::PinFonts());
    for (const char* name : {"BreakImage", "OffImage", "OnlineImage", "OfflineImage"})
      pictures.push_back(LoadHealthImage(name));
    images = {pictures[0].get(), pictures[1].get(), pictures[2].get(), pictures[3].get()};
  }
  const std::string& Paint(const THealthSnapshot& s) {
    bmp.SetSize(W, H);
    bmp.Image().Fill(kMagenta);
    return PaintHealthStrip(bmp.Canvas(), W, H, s, texts, images);
  }
  TColor At(int x, int y) const { return bmp.Image().Pixel(x, y); }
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
    s.Entries = {{100000, 201}};
    EXPECT_EQ(Paint(s), c.hint);
    EXPECT_TRUE(RegionIs(bmp.Image(), {60, 0, W, H}, c.back));
    // The picture at (1, 1): its clear corner shows the background.
    EXPECT_TRUE(PixelIs(bmp.Image(), 1, 1, c.back));
    EXPECT_TRUE(PixelIs(bmp.Image(), 1 + 8, 1 + 7, c.imagePixel));
    // Text from (18, 2) (smoothed) in the font colour; column 17 untouched.
    const TColor fore = c.state == THealthState::hsOff ? RGB(255, 255, 255) : TColor(0);
    int inked = 0, nearFore = 0;
    for (TColor px : testing::ColorsIn(bmp.Image(), {18, 2, 60, H})) {
      inked += px != c.back;
      nearFore += std::abs(testing::Red(px) - testing::Red(fore)) < 60 &&
                  std::abs(testing::Green(px) - testing::Green(fore)) < 60 &&
                  std::abs(testing::Blue(px) - testing::Blue(fore)) < 60;
    }
    EXPECT_GT(inked, 2);
    EXPECT_GT(nearFore, 0);
    EXPECT_TRUE(RegionIs(bmp.Image(), {17, 0, 18, H}, c.back));
    EXPECT_TRUE(RegionIs(bmp.Image(), {18, 0, 60, 2}, c.back));
  }
}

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
    if (c.queued < 1000) {
      EXPECT_EQ(testing::CountColor(bmp.Image(), {W - 24, 0, W - 18, H}, yellow), 0);
    }
    if (c.queued <= 24) {
      EXPECT_EQ(testing::CountColor(bmp.Image(), {0, 0, W, H}, yellow), 0);
    }
  }
}

TEST_F(HealthStrip, RunningJobsFillWhiteLeftOfTheQueue) {
  const TColor face = ColorToRGB(clBtnFace), white = RGB(255, 255, 255);
  for (int queued : {0, 30}) {
    SCOPED_TRACE(queued);
    const int right = W - std::min(queued, 24);
    Paint(Online(queued, 3));
    EXPECT_TRUE(RegionIs(bmp.Image(), {right - 3, 1, right, H - 1}, white));
    EXPECT_TRUE(RegionIs(bmp.Image(), {right - 3, 0, right, 1}, face));
    EXPECT_TRUE(RegionIs(bmp.Image(), {right - 3, H - 1, right, H}, face));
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
    EXPECT_TRUE(PixelIs(bmp.Image(), W - 2 - static_cast<int>(i), cases[i].y, cases[i].colour));
  }
}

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
  EXPECT_EQ(HealthDarken(RGB(8, 9, 255)), RGB(0, 1, 247));
  EXPECT_EQ(HealthLighten(clWindow), HealthLighten(ColorToRGB(clWindow)));
}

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
      EXPECT_TRUE(PixelIs(bmp.Image(), 1 + 5, 1 + 7, RGB(0, 200, 0)));
      EXPECT_TRUE(PixelIs(bmp.Image(), 1, 1, RGB(0x30, 0x30, 0x30)));  // its clear corner
      EXPECT_TRUE(RegionIs(bmp.Image(), {20, 0, W - 24, H}, RGB(0x30, 0x30, 0x30)));
    }
  }
}

// An entry under 10 bytes would put its bar's top below the strip (a negative
// log10 - 1): it is clamped to the bottom, so the column shows no bar and no
// shading under it, and a log of such entries alone still paints every column.
TEST_F(HealthStrip, TinyEntriesStayInsideTheStrip) {
  const TColor dark = RGB(0x30, 0x30, 0x30);
  Paint(Online(0, 0, {{100000, 201}, {5, 200, TTarvoPassportReply::mprNA, true}}));
  EXPECT_TRUE(RegionIs(bmp.Image(), {W - 2, 0, W - 1, H}, dark));

  Paint(Online(0, 0, {{5, 200, TTarvoPassportReply::mprNA, true}}));
  EXPECT_EQ(testing::CountColor(bmp.Image(), {0, 0, W, H}, kMagenta), 0);
  EXPECT_TRUE(RegionIs(bmp.Image(), {W - 1, 0, W, H}, dark));
  EXPECT_TRUE(PixelIs(bmp.Image(), 0, H - 15, RGB(0x58, 0x58, 0x58)));
}

TEST_F(HealthStrip, ColumnsBeyondTheStripAreNotRead) {
  std::vector<THealthEntry> entries(W + 50, THealthEntry{10, 404});
  entries[W - 24 - 1] = {10, 201};      // the last column there is room for
  entries[W - 24] = {1000000000, 204};  // no room: neither drawn nor scaling
  Paint(Online(30, 0, entries));
  EXPECT_TRUE(PixelIs(bmp.Image(), 0, 0, RGB(0, 0xFF, 0)));
  EXPECT_EQ(testing::CountColor(bmp.Image(), {0, 0, W, H}, RGB(0xFF, 0, 0xFF)), 0);
  EXPECT_EQ(testing::CountColor(bmp.Image(), {0, 0, W, H}, kMagenta), 0);
}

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
#include "platform/system/Dialogs.h"
#include "platform/system/SaveDialogs.h"
#include "qds/tests/QdsCoreTestSupport.h"
#include "qds/ttQDSTransport.h"
#include "testing/Sandbox.h"

namespace tarvo {
namespace {

// A client without workers: its log is made directly, four workers are
// claimed, and jobs are picked by hand.
class LogClient : public TWebEntityManager {
 public:
  LogClient() { fLogEntity = LogEntityClass.load()(this); }
  ~LogClient() override { DropLog(); }
  void DropLog() {
    TWebEntity::Free(fLogEntity);
    fLogEntity = nullptr;
  }
  int EffectiveThreadCnt() override { return 4; }
  void OnInetException(const std::exception&, TProcessingMode, bool, TJobFlags) override {}
  void OnCantLogin(const std::string&, bool) override {}
  TQDSDownloaderThreadClass QDSDownloaderThreadClass() override { return nullptr; }
};

// A log entry with the stamps and fields a test needs.
class Entry : public TQDSLogEntry {
 public:
  Entry() {
    fEntityClassName = "TTestDoc";
    fSession = 3;
    InitialURL = "host/a/1";
    RequestStatus = 200;
  }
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

class LogDialog : public testing::ControlsFixture {
 protected:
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
  for (const auto& t : timings) Add().Times(t.start, t.downloadStart, t.end, t.parsed);
  Add().Reason = "Refresh quotes";
  Open();
  ASSERT_EQ(dialog->Entries->RowCount(), int(std::size(sizes) + std::size(timings) + 1));
  for (std::size_t i = 0; i < std::size(sizes); ++i)
    EXPECT_EQ(dialog->EntriesGetText(int(i), 3), sizes[i].text) << sizes[i].size;
  for (std::size_t i = 0; i < std::size(timings); ++i)
    EXPECT_EQ(dialog->EntriesGetText(int(std::size(sizes) + i), 2), timings[i].text) << i;
  const int last = dialog->Entries->RowCount() - 1;
  EXPECT_EQ(dialog->EntriesGetText(last, 1), "Refresh quotes - TTestDoc");
  const std::string first = dialog->EntriesGetText(0, 0);
  EXPECT_TRUE(first.ends_with(" (3)")) << first;
  EXPECT_EQ(dialog->EntriesGetText(last + 1, 0), "");
}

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

  dialog->eFilter.SetText("b/");
  EXPECT_EQ(client.LogEntity()->Filter(), "b/");
  EXPECT_EQ(dialog->Entries->RowCount(), 50);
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
  TDownloadJob* a = client.JobsQueue().PeekFirst();
  TDownloadJob* b = client.JobsQueue().PeekFirst();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(dialog->lbThreads->Caption(), "Threads usage: %d/%d");
  desktop.AdvanceTime(200);
  EXPECT_EQ(dialog->lbThreads->Caption(), "Threads usage: 2/4");
  EXPECT_EQ(dialog->Threads->Position(), 2);
  client.JobsQueue().EndPickedJob(a);
  client.JobsQueue().EndPickedJob(b);
  client.ClearAllJobs(false);
  for (auto* doc : docs) TWebEntity::Free(doc);
}

}  // namespace
}  // namespace tarvo
