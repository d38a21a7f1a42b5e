// What the market-data client shows of itself: the health strip painted into
// a paint box on the terminal's toolbar, and the request log dialog.
//
// The health strip is a pure function of a snapshot of the client (its
// state, the queue counts, the fields of the log entries it has room for and
// the number of online subscribers) and a raw canvas, so it paints the same
// into a bitmap as on the desktop, aliased. Main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/tvControlsEdit.h"
#include "host/tvControlsForms.h"
#include "host/tvControlsStd.h"
#include "platform/core/Colors.h"
#include "platform/gfx/Canvas.h"
#include "qds/ttQDSCharts.h"
#include "qds/ttQDSMessaging.h"
#include "qds/ttQDSPrimitives.h"

namespace tarvo {

// --- the health strip -----------------------------------------------------------------

// What the connection looks like to the strip.
enum class THealthState : std::uint8_t {
  hsOnline,
  hsOffline,  // not online but ready: yellow, "Offline"
  hsBreak,    // not ready while the configuration is enabled: red, "Error"
  hsOff,      // otherwise: dark grey, "Off"
};

// The fields of one log entry that the strip draws.
struct THealthEntry {
  std::int64_t Size = 0;
  int RequestStatus = 0;
  TTarvoPassportReply Passport = TTarvoPassportReply::mprNA;
  bool Supported = false;
  bool AuthRequest = false;
};

struct THealthSnapshot {
  THealthState State = THealthState::hsOff;
  int Queued = 0;   // the job list's count
  int Running = 0;  // its processing count (below 1 counts as 0)
  // Log entries 0, 1, ... as the log numbers them; entry i is drawn i
  // columns left of the queue bars. Only as many as there are columns are
  // ever drawn (see HealthLogColumns).
  std::vector<THealthEntry> Entries;
  int OnlineSubscribers = 0;
};

// The texts of the strip; the defaults are the English ones.
struct THealthTexts {
  std::string Break = "Error";
  std::string Off = "Off";
  std::string Offline = "Offline";
  std::string BreakHint = "Got critical QDS error";
  std::string OffHint = "QDS was turned off";
  std::string OnlineHint = "QDS is online";
  std::string OfflineHint = "Connection to QDS was lost";
  std::string RestartQuestion = "Do you want to restart QDS connection?";
};

// The four 16 x 16 pictures (not owned; any may be nullptr, then it is not drawn).
struct THealthImages {
  const platform::TBitmap* Break = nullptr;
  const platform::TBitmap* Off = nullptr;
  const platform::TBitmap* Online = nullptr;
  const platform::TBitmap* Offline = nullptr;
};

// Colours of the strip (0x00BBGGRR).
inline constexpr TColor hcYellow = 0x00FFFF;
inline constexpr TColor hcRed = 0x0000FF;
inline constexpr TColor hcDarkGrey = 0x303030;
inline constexpr TColor hcGrey = 0x808080;
inline constexpr TColor hcWhite = 0xFFFFFF;
inline constexpr TColor hcDeniedPen = 0x000040;   // dark red
inline constexpr TColor hcGrantedPen = 0x004000;  // dark green
inline constexpr TColor hcOlive = 0x008080;
inline constexpr TColor hcTeal = 0x808000;
inline constexpr TColor hcSupportedPen = 0x606060;
inline constexpr TColor hcUnsupportedPen = 0x0080A0;  // RGB A08000
inline constexpr TColor hcLime = 0x00FF00;
inline constexpr TColor hcGreen = 0x008000;
inline constexpr TColor hcFuchsia = 0xFF00FF;
inline constexpr TColor hcSilver = 0xC0C0C0;

// +20 on every channel, saturating at 255; -8 on every channel, stopping at 0.
// System colours are resolved first.
TColor HealthLighten(TColor Color) noexcept;
TColor HealthDarken(TColor Color) noexcept;

// The largest queue count the digit row shows; more shows as this.
inline constexpr int HealthMaxShownCount = 9999;
// The widest queue bar.
inline constexpr int HealthMaxQueueBar = 24;

// How many log columns a strip of Width has beside its queue bars.
int HealthLogColumns(int Width, int Queued, int Running) noexcept;

// Copies the fields of the log's first entries that a strip of Width draws
// (and no more) into the snapshot's Entries.
void TakeHealthEntries(THealthSnapshot& Snapshot, const TLogEntity& Log, int Width);

// One of the strip's pictures from the library's resources ("BreakImage",
// "OffImage", "OnlineImage", "OfflineImage"), its clear pixels transparent.
// Throws EQDSException with the system text of ERROR_FILE_NOT_FOUND when the
// resource is missing, ECanvasError when it is no PNG.
std::unique_ptr<platform::TBitmap> LoadHealthImage(const std::string& Name);

// Paints the strip over (0, 0)-(Width, Height) of Canvas and answers the hint
// to show for it. The canvas's pen, brush and font are left changed.
const std::string& PaintHealthStrip(platform::TCanvas& Canvas, int Width, int Height,
                                    const THealthSnapshot& Snapshot, const THealthTexts& Texts,
                                    const THealthImages& Images);

// --- the client that shows its health ----------------------------------------------

// The charts client that paints its health strip into a paint box of the
// terminal's toolbar and offers a restart when the strip is clicked while
// the connection is down. Main thread.
//
// The paint box belongs to the terminal: the client follows it through a
// free notification and forgets it when it goes, and detaches its events
// when the client goes first.
class TVisualWebClient : public TChartsWebClient {
 public:
  TVisualWebClient(platform::WindowHandle MainThreadFormHandle, bool WithoutCache);
  ~TVisualWebClient() override;

  // Takes the strip's pictures and texts and hooks the paint box of the
  // toolbar's last control item that holds one (none: no strip). A missing
  // picture throws as LoadHealthImage does; nullptr throws EQDSException.
  void SetToolbar(TToolBar* aToolbar);
  // The paint box's paint event: the strip over its client area, and its hint.
  virtual void PaintHealth(TCustomBorderedControl& Sender);
  // The paint box's click: while not online and ready, asks whether to
  // restart the connection and restarts it on Yes.
  virtual void PaintClick(TCustomBorderedControl& Sender);

  bool Restart(bool AlertIfCouldNot) override;
  void RestartCompleted() override;
  void SettingsChanged() override;

  TToolBar* Toolbar() const noexcept { return fToolbar; }
  TPaintBox* PaintBox() const noexcept { return fPaintBox; }
  const THealthTexts& HealthTexts() const noexcept { return fTexts; }
  // What the strip would show now.
  THealthSnapshot HealthSnapshot(int Width);

 protected:
  void InvalidateHealth();
  void DetachPaintBox();

  TToolBar* fToolbar = nullptr;
  TPaintBox* fPaintBox = nullptr;
  std::unique_ptr<platform::TBitmap> fBreakImage, fOffImage, fOnlineImage, fOfflineImage;
  THealthTexts fTexts;

 private:
  class TWatch;
  std::unique_ptr<TWatch> fWatch;
};

// --- the request log dialog -------------------------------------------------------------

// A dialog over a client's request log: the entries that pass the URL filter
// one per row, the selected request's headers and content, the workers in
// use, and export to CSV or HTML. Made with TComponent::Create(owner,
// client); the client must outlive the dialog or free its log first (the
// dialog then closes). It follows the log through a link and closes itself
// when the log goes: it hides at once and frees itself on its next timer
// tick, since the log is still tearing its links down when it says so.
// Main thread.
class TdlgBaseLog : public TForm {
 public:
  const char* ClassName() const override { return "TdlgBaseLog"; }

  // The log's colour for a request; the window colour here.
  virtual TColor ColorBy(int Status, bool Supported, TTarvoPassportReply Passport) const;
  // The log changed (or went away).
  virtual void HandleUpdates(TWebEventReason Reason);
  // Adds what a derived dialog knows of the service's own answers to Headers.
  virtual void ShowTarvoLogEntry(const TQDSLogEntry& Entry);
  // Headers shows the address and every header of another server's answer.
  virtual void ShowNonTarvoLogEntry(const TQDSLogEntry& Entry);

  void TimerTimer();
  void eFilterChange();
  // The cell text of a filtered row ("" for rows past the log).
  std::string EntriesGetText(int Row, int Column) const;
  void EntriesChange(int Row);
  void EntriesBeforeCellPaint(platform::TCanvas& Canvas, int Row, const platform::TRect& Cell);
  void ShowLogNode(int Row);
  void ShowLogEntry(const TQDSLogEntry* Entry);
  // Asks for a file and writes the filtered log to it: HTML for a name that
  // ends in ".html" in any case, else CSV separated by ListSeparator. Fields
  // are escaped (HTML) or quoted as RFC 4180 says (CSV); the file is UTF-8
  // and replaced atomically. A failure shows the system's error text.
  void tbExportClick();
  // The export's lines for the filtered entries (what tbExportClick writes).
  std::vector<std::string> ExportLines(bool Html) const;

  // The separator of CSV fields: the locale's list separator (the neutral one
  // by default).
  char ListSeparator = ',';

  // The controls (owned by the form).
  TToolBar* ToolBar = nullptr;
  TToolItem* tbExport = nullptr;
  TToolItem* tbTrackLast = nullptr;
  TEdit* eFilter = nullptr;  // on the tool bar after its label
  TVirtualList* Entries = nullptr;
  TMemo* Headers = nullptr;
  TMemo* Content = nullptr;
  TLabel* lbThreads = nullptr;
  TProgressBar* Threads = nullptr;
  TTimer* Timer = nullptr;
  TSaveDialog* SaveDialog = nullptr;

  TWebEntityManager* Client() const noexcept { return fClient; }
  TLogEntity* Log() const noexcept;
  const TQDSLogEntry* ShownEntry() const noexcept { return fShown; }

 protected:
  friend class TComponent;
  TdlgBaseLog(TComponent* Owner, TWebEntityManager* Client);
  void AfterConstruction() override;  // FormCreate
  void BeforeDestruction() override;  // FormDestroy
  // Hides the dialog and frees it on the next timer tick.
  void FormClose();

  TWebEntityLink fLink;
  const TQDSLogEntry* fShown = nullptr;
  std::string sThreadUsage;
  TWebEntityManager* fClient;
  bool fCloseRequested = false;
};

}  // namespace tarvo
