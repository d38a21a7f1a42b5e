#include "tools/demo/DemoTerminal.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "actions/MdsAction.h"
#include "actions/MdsFilter.h"
#include "actions/MdsParams.h"
#include "charts/BandedChart.h"
#include "charts/ChartStyles.h"
#include "draw/tvDrawing.h"
#include "forms/Instances.h"
#include "forms/TarvoForms.h"
#include "grid/MdsGrid.h"
#include "grid/MdsLookup.h"
#include "grid/TarvoGridStyle.h"
#include "host/tvControlsActions.h"
#include "host/tvControlsEdit.h"
#include "host/tvControlsStd.h"
#include "host/tvTaskDialogs.h"
#include "platform/core/Files.h"
#include "platform/core/Paths.h"
#include "platform/core/ScopedLock.h"
#include "platform/core/Text.h"
#include "platform/system/MessageQueue.h"
#include "platform/ui/WindowServices.h"
#include "platform/ui/WindowSystem.h"
#include "qds/ttQDSCharts.h"
#include "qds/ttQDSMisc.h"
#include "qds/ttQDSToMDS.h"
#include "qds/ttQDSVisuals.h"
#include "testing/QdsCandles.h"
#include "testing/QdsMarketFixture.h"
#include "testing/QdsSearch.h"
#include "testing/QdsSimulator.h"
#include "testing/Sandbox.h"
#include "tools/demo/DemoTables.h"
#ifdef TARVO_DEMO_X11
#include "platform/ui/x11/WindowX11.h"
#endif

namespace tarvo::demo {

using namespace tarvo::platform;

namespace {

// --- colour schemes ----------------------------------------------------------------------

struct SchemeColors {
  const char* name;
  TColor back, text, fixed, focusBack, focusText;   // the grid
  TColor chartBack, chartGrid, chartFrame, labels;  // the chart
  TColor strip;                                     // behind the health strip
};

constexpr SchemeColors kSchemes[] = {
    {"light", 0x00FFFFFF, 0x00000000, 0x00E8E8E8, 0x00D77800, 0x00FFFFFF, 0x00FFFFFF, 0x00E0E0E0,
     0x00404040, 0x00202020, 0x00F0F0F0},
    {"dark", 0x00202020, 0x00E0E0E0, 0x00383838, 0x00806020, 0x00FFFFFF, 0x00000000, 0x00303030,
     0x00D8D8D8, 0x00D8D8D8, 0x00181818},
};

const SchemeColors* FindScheme(std::string_view name) {
  for (const SchemeColors& s : kSchemes)
    if (name == s.name) return &s;
  return nullptr;
}

charts::TTimeStep TimeStepOf(TChartInterval interval) {
  switch (interval) {
    case TChartInterval::ciMinutes:
      return charts::tsM01;
    case TChartInterval::ci5Minutes:
      return charts::tsM05;
    case TChartInterval::ci10Minutes:
      return charts::tsM10;
    case TChartInterval::ci15Minutes:
      return charts::tsM15;
    case TChartInterval::ci30Minutes:
      return charts::tsM30;
    case TChartInterval::ciHours:
      return charts::tsH01;
    case TChartInterval::ciWeeks:
      return charts::tsW01;
    case TChartInterval::ciMonths:
    case TChartInterval::ciQuartal:
      return charts::tsMN1;
    default:
      return charts::tsD01;
  }
}

std::optional<TChartInterval> IntervalOfCode(const std::string& code) {
  const auto names = cIntervalNames.Snapshot();
  for (std::size_t i = 1; i < names.size(); ++i)
    if (names[i] == code) return static_cast<TChartInterval>(i);
  return std::nullopt;
}

// "http://host:port[/...]" -> host, port.
bool ParseService(const std::string& url, std::string& host, std::uint32_t& port) {
  std::string rest = url;
  if (rest.rfind("http://", 0) == 0) rest = rest.substr(7);
  if (const auto slash = rest.find('/'); slash != std::string::npos) rest.resize(slash);
  const auto colon = rest.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  host = rest.substr(0, colon);
  const std::string digits = rest.substr(colon + 1);
  if (digits.empty() || digits.size() > 5 ||
      digits.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const unsigned long value = std::stoul(digits);
  if (value == 0 || value > 65535) return false;
  port = static_cast<std::uint32_t>(value);
  return true;
}

// The first count characters (code points) of UTF-8 text, never a part of one.
std::string FirstCharacters(const std::string& text, int count) {
  std::size_t end = 0;
  for (int n = 0; n < count && end < text.size(); ++n) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return text.substr(0, end);
}

// The left column of the form, and the data window of the securities grid
// for its context actions: it shows the securities' browse context (the
// enablers look for it in their owner chain), answers the grid's current
// record, and runs the contexts of the actions fired from the grid (the
// handler the actions find in the grid's owner chain).
class SecuritiesPane : public TCustomBorderedControl, public IMdsBrowser, public IMdsHandler {
 public:
  const char* ClassName() const override { return "SecuritiesPane"; }
  std::shared_ptr<IMdsBrowseContext> context;
  TMdsGrid* grid = nullptr;
  std::function<void(const std::shared_ptr<IMdsContext>&)> onExecute;

  std::shared_ptr<IMdsContext> GetContext() override { return context; }
  std::uint32_t GetMethods() override { return 0; }
  std::shared_ptr<IMdsBrowseContext> GetBrowseContext() override { return context; }
  TMdsRecord* GetCurrentRecord() override { return grid ? grid->FocusedRow() : nullptr; }
  TPoint GetCurrentCell() override { return grid ? grid->FocusedCell : TPoint{-1, -1}; }
  TMdsGridBookmarks* GetSelection() override { return grid ? grid->Selection() : nullptr; }
  void Prepare(const std::shared_ptr<IMdsContext>&) override {}
  void Execute(const std::shared_ptr<IMdsContext>& c) override {
    if (onExecute) onExecute(c);
  }

 protected:
  friend class TComponent;
  explicit SecuritiesPane(TComponent* owner) : TCustomBorderedControl(owner) {}
};

class DemoForm : public TTarvoForm {
 public:
  const char* ClassName() const override { return "DemoForm"; }
  bool closed = false;

 protected:
  friend class TComponent;
  explicit DemoForm(TComponent* owner) : TTarvoForm(owner) {}
  void CreateParams(TCreateParams& params) override {
    TTarvoForm::CreateParams(params);
    params.Caption = "Tarvo Trade demo";
  }
  void WindowDestroyed(WindowHandle window) override {
    closed = true;
    TTarvoForm::WindowDestroyed(window);
  }
};

// The user of the focused security's key and candle view.
class ChartUser : public IQDSKeyOwner {
 public:
  std::function<void(TCachedWebView*, TQDSEntityEvent)> onEvent;
  std::function<void()> onResolved;
  void QDSEntityEvent(TCachedWebView* view, TQDSEntityEvent event) override {
    if (onEvent) onEvent(view, event);
  }
  std::string ListenerAlias() const override { return "Demo chart"; }
  void QDSKeyUpdated(TKeyUpdateReason) override {}
  // The key was resolved into another one: its views go with the old key.
  void QDSKeyResolved(TSecKey* NewKey) override {
    key = NewKey;
    if (onResolved) onResolved();
  }
  bool IsCurrentlyInteractive() override { return true; }
  TSecKey* GetCurrentKey() override { return key; }
  TSecKey* key = nullptr;
};

// The user of the keys the securities list asks the descriptions with.
class SecuritiesUser : public IQDSKeyOwner {
 public:
  void QDSEntityEvent(TCachedWebView*, TQDSEntityEvent) override {}
  std::string ListenerAlias() const override { return "Demo securities"; }
  void QDSKeyUpdated(TKeyUpdateReason) override {}
  void QDSKeyResolved(TSecKey* NewKey) override { Keep(NewKey); }
  bool IsCurrentlyInteractive() override { return false; }
  TSecKey* GetCurrentKey() override { return keys.empty() ? nullptr : keys.back(); }
  void Keep(TSecKey* key) {
    if (key && std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
  }
  std::vector<TSecKey*> keys;
};

std::string JsonText(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::string DemoReport::Json() const {
  std::ostringstream o;
  o << "{\n  \"tables\": {";
  bool first = true;
  for (const auto& [name, count] : rows) {
    o << (first ? "" : ", ") << JsonText(name) << ": " << count;
    first = false;
  }
  o << "},\n  \"security\": " << JsonText(security) << ",\n  \"board\": " << JsonText(board)
    << ",\n  \"interval\": " << JsonText(interval) << ",\n  \"candlesLoaded\": " << candlesLoaded
    << ",\n  \"candlesInView\": " << candlesInView << ",\n  \"viewIndex\": " << viewIndex
    << ",\n  \"requestsMade\": " << requestsMade
    << ",\n  \"requestsSucceeded\": " << requestsSucceeded << ",\n  \"cacheHits\": " << cacheHits
    << ",\n  \"cacheMisses\": " << cacheMisses << ",\n  \"backEnd\": " << JsonText(backEnd)
    << ",\n  \"scheme\": " << JsonText(scheme) << ",\n  \"health\": " << JsonText(health)
    << ",\n  \"instances\": " << instances << ",\n  \"gridRows\": " << gridRows
    << ",\n  \"gridFirst\": " << JsonText(gridFirst) << ",\n  \"window\": " << JsonText(window)
    << ",\n  \"loadMs\": " << loadMs << ",\n  \"actions\": {";
  first = true;
  for (const auto& [code, enabled] : actions) {
    o << (first ? "" : ", ") << JsonText(code) << ": " << (enabled ? "true" : "false");
    first = false;
  }
  o << "},\n  \"menu\": [";
  for (std::size_t i = 0; i < menu.size(); ++i) o << (i ? ", " : "") << JsonText(menu[i]);
  o << "],\n  \"clipboard\": " << JsonText(clipboard) << ",\n  \"status\": " << JsonText(status)
    << "\n}\n";
  return o.str();
}

// --- the terminal ------------------------------------------------------------------------

class Terminal {
 public:
  Terminal(const DemoOptions& options, TDesktop& desktop) : fOptions(options), fDesktop(desktop) {}
  ~Terminal() {
    try {
      Stop();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tarvo_demo: while stopping: %s\n", e.what());
    }
  }

  // Service, settings, client, tables and the window. Throws on failure.
  void Start();
  // Pumps until the loaded state or the time-out; "" when loaded, else what
  // did not load.
  std::string WaitLoaded(std::uint32_t timeoutMs);
  bool Loaded() const { return Missing().empty(); }
  DemoReport Report();
  void Stop();
  DemoForm& Form() { return *fForm; }

  // Input the script and the keys reach.
  void SwitchScheme(const std::string& name);
  void ToggleScheme() {
    SwitchScheme(fScheme && std::string(fScheme->name) == "dark" ? "light" : "dark");
  }
  void ShowLog();
  void SetInterval(TChartInterval interval);
  TdlgBaseLog* Log() const;  // the request log dialog, when there is one
  TMdsGrid& Grid() { return *fGrid; }
  charts::TTimeBandChart& Chart() { return *fChart; }
  TMdsLookupCombo& Boards() { return *fCombo; }
  // Shows only the securities whose column stands in the relation to the
  // value, through the filter action (its typed parameters are compiled into
  // a record filter); an empty column runs "show all".
  void SetFilter(const std::string& column, TMdsRelation relation, const std::string& value);
  // The grid's context action with this code (or "act" + code), nullptr when
  // there is none.
  TMdsContextAction* FindAction(const std::string& code) const;
  // Runs the action as the grid fires it: its enabler decides, a disabled
  // action does nothing. True when a handler ran it.
  bool RunAction(TMdsContextAction& action);
  // The next context menu answers its first enabled entry whose caption
  // starts with caption (ignoring case); a greyed one cannot be chosen. The
  // entries shown are kept for the report.
  void PickFromNextMenu(const std::string& caption) { fMenuPick = caption; }
  int AnswerMenu(const std::vector<TMenuEntry>& entries);
  // Types text into the search field with the keyboard, then Enter.
  void TypeIntoSearchBox(const std::string& text);
  // Replays the input of a script file; "" when it ran to its end and the
  // window loaded what it asked for, else what went wrong.
  std::string RunScript(const std::string& file);

 private:
  std::string Missing() const;
  std::string Folder() const { return LocalAppDataFolder() + "/TARVO/Demo"; }
  void MakeForm();
  void LoadPlacement();
  void SavePlacement();
  void FocusSecurity(const std::string& code);
  void OpenCandles(const std::string& code, const std::string& board);
  void CloseCandles();
  void ReopenView();
  bool OlderCandlesAvailable() const;
  bool AtOldestCandle() const;
  bool OlderCandlesPending() const;
  void RefreshChart();
  void Idle();
  void ApplyScheme();
  THealthState Health() const;
  void PaintStrip(TCustomBorderedControl& sender);
  void GlobalKey(TVirtualKey& key, TShiftState shift);
  void AskSecurities();
  void ReleaseSecurities();
  // Every security of the list has its row in "SYS_EXTSECUNIQ".
  bool SecuritiesListed() const;
  std::string Search(const std::string& text);
  std::string BoardFor(const std::string& code) const;
  // The grid's context actions, their enablers and the search field.
  void MakeActions();
  TMdsSimpleAction* MakeAction(const char* name, const char* caption, TActivatorOptions options);
  void ExecuteContext(const std::shared_ptr<IMdsContext>& context);
  void PopupActions(TPopupMenu& menu);
  // "Show candles" is for a security other than the one charted.
  void SyncShowCandlesRule();
  void CopyRows(bool all);
  void ApplyFilter(const TMdsParams* params);
  void MakeSearchBox();
  void SearchFromBox();
  // The candles of the search answer in row, on its board.
  void ShowAnswer(int row);
  void SetStatus(const std::string& text);

  const DemoOptions& fOptions;
  TDesktop& fDesktop;
  std::unique_ptr<testing::QdsSimulator> fSim;
  std::unique_ptr<testing::QdsCandleServer> fCandles;
  std::unique_ptr<testing::QdsSearchServer> fSearch;
  std::unique_ptr<TQDSConfig> fConfig;
  TMdsStore* fStore = nullptr;
  std::unique_ptr<TWebClient> fClient;
  TChartsWebClient* fCharts = nullptr;
  TWebMDSClient* fMDS = nullptr;
  SecuritiesUser fSecuritiesUser;
  bool fSecuritiesAsked = false;
  bool fSecuritiesSaved = false;
  std::vector<FixtureSecurity> fSecurities;
  TChartInterval fInterval = TChartInterval::ciDays;
  bool fSecuritiesFromCache = false;

  TComponentPtr<DemoForm> fForm;
  TMdsGrid* fGrid = nullptr;
  TMdsLookupCombo* fCombo = nullptr;
  charts::TTimeBandChart* fChart = nullptr;
  TPaintBox* fStrip = nullptr;
  std::unique_ptr<TMdsView> fSecView, fBoardView;
  TComponentPtr<TTarvoGridScheme> fGridScheme;
  TComponentPtr<charts::TBandChartScheme> fChartScheme;
  TTarvoGridStyler* fGridStyler = nullptr;
  charts::TBandChartStyler* fChartStyler = nullptr;
  const SchemeColors* fScheme = nullptr;
  int fIdleHook = -1;

  ChartUser fUser;
  TSecKey* fKey = nullptr;
  TChartWebView* fView = nullptr;
  std::string fCode, fBoard;
  bool fChartDirty = false;
  bool fOlderAsked = false;
  bool fViewFromCache = false;
  bool fReopen = false;
  std::chrono::steady_clock::time_point fStarted;
  int fLoadMs = -1;  // from the start to the first loaded state
  bool fFirstFocusDone = false;
  bool fGridFocusPending = false;
  bool fForceRefresh = false;
  bool fViewProblem = false;
  std::string fStripShown;  // what the strip showed when it was last invalidated
  int fChartCandles = 0;
  charts::TSeriesMinMax fOpen, fHigh, fLow, fClose, fVolume;

  // The grid's context actions (owned by the pane, as their enablers).
  SecuritiesPane* fPane = nullptr;
  TMdsBrowseAction* fBrowseAction = nullptr;
  TMdsSimpleAction* fActCopy = nullptr;
  TMdsSimpleAction* fActCopyAll = nullptr;
  TMdsSimpleAction* fActShowCandles = nullptr;
  TMdsSimpleAction* fActFilter = nullptr;
  TMdsSimpleAction* fActShowAll = nullptr;
  std::unique_ptr<TActionRefresher> fRefresher;
  bool fApplyingFilter = false;  // the grid's focus moves of a new filter are not the user's
  std::optional<std::string> fMenuPick;
  std::vector<std::string> fMenuShown;
  // The search field and the search results under the grid.
  TEdit* fSearchBox = nullptr;
  TMdsGrid* fResults = nullptr;
  std::unique_ptr<TMdsView> fResultsView;
  TTarvoGridStyler* fResultsStyler = nullptr;
  std::string fStatus;
};

void Terminal::Start() {
  fStarted = std::chrono::steady_clock::now();
  if (!ForceDirectories(Folder())) throw std::runtime_error("cannot make the folder " + Folder());
  fScheme = FindScheme(fOptions.scheme);
  if (!fScheme) throw std::runtime_error("no colour scheme \"" + fOptions.scheme + "\"");
  const auto interval = IntervalOfCode(fOptions.interval);
  if (!interval) throw std::runtime_error("no candle interval \"" + fOptions.interval + "\"");
  fInterval = *interval;

  // A second copy is counted; the registry ends a copy beyond its limit.
  TInstances::SetInstanceID("TarvoTradeDemo");

  // The service: the in-process simulator unless told otherwise. Offline, an
  // address nobody answers on: everything comes from the disk cache.
  std::string host = "127.0.0.1";
  std::uint32_t port = 1;
  if (!fOptions.offline && fOptions.service.empty()) {
    testing::QdsSimulator::Options o;
    o.passport = false;
    o.requestLimit = 10000;
    o.marketSecurities = testing::kQdsMarketSize;
    fSim = std::make_unique<testing::QdsSimulator>(o);
    fCandles = std::make_unique<testing::QdsCandleServer>(*fSim, 500);
    fSearch = std::make_unique<testing::QdsSearchServer>(*fSim);
    port = fSim->Port();
  } else if (!fOptions.offline && !ParseService(fOptions.service, host, port)) {
    throw std::runtime_error("--service wants http://HOST:PORT, not \"" + fOptions.service + "\"");
  }
  fSecurities = ReadFixtureSecurities(testing::SourcePath("testing/qdssim-data/qds/securities"));
  if (fSim)  // the in-process simulator's generated market (qds-sim --market for --service)
    for (const testing::QdsMarketSecurity& m : testing::QdsMarketSecurities())
      fSecurities.push_back(
          {m.security.secid, m.security.shortname, m.security.name, m.BoardIds()});

  // Settings in the local application-data folder, as the terminal keeps them.
  fConfig = std::make_unique<TQDSConfig>(Folder() + "/qds.xml", nullptr);
  fConfig->Load();
  fConfig->SetEnabled(true);
  fConfig->SetHost(host);
  fConfig->SetPort(port);
  fConfig->SetLogon(TQDSLogon::lAnonymous);
  fConfig->SetPassport("");
  fConfig->SetThreads(2);
  fConfig->Save();
  QDSSettingsInstance = fConfig.get();

  // No dialog may wait for a user who is not there: a question the client
  // asks takes its default answer and is said on standard output.
  SetTaskDialogService(std::make_shared<NonInteractiveTaskDialogs>(stdout));

  fStore = Stores().Find("DEMO") ? Stores().Find("DEMO") : TMdsStore::Create("DEMO");
  DefineTerminalTables(*fStore);
  fSecuritiesFromCache =
      LoadSecuritiesCache(*fStore->GetTable("SYS_EXTSECUNIQ"), Folder() + "/SYS_EXTSECUNIQ.dat");

  // The client, created as the terminal creates it: it fills the terminal's
  // tables ("SYS_EXTBOARDS" on every structure load, "SYS_EXTSECUNIQ" from
  // descriptions and search answers, both from its disk cache at start).
  QDSTradeEngineID = TQDSTEID::eiStock;
  fClient = WebClientClass.load()(0, false, nullptr, fStore);
  fCharts = dynamic_cast<TChartsWebClient*>(fClient.get());
  fMDS = dynamic_cast<TWebMDSClient*>(fClient.get());
  if (!fCharts || !fMDS) {
    fClient->BeforeDestruction();
    fClient.reset();
    throw std::runtime_error("the market-data client (WebClientClass) fills no terminal tables");
  }
  fClient->Startup();
  fMDS->GetSecCodeFinder()->SetTable(fStore->GetTable(kSearchWindowTable));
  fClient->LoadIndex();

  MakeForm();
  fIdleHook = fDesktop.AddIdleHook([this] { Idle(); });
  Idle();
}

void Terminal::MakeForm() {
  fForm = TComponent::CreateUnowned<DemoForm>();
  // The default placement fits the screen (a small display gets a small window).
  const TRect screen = fDesktop.ScreenRect();
  fForm->SetBounds(40, 40, std::min(1180, screen.Right - screen.Left - 80),
                   std::min(720, screen.Bottom - screen.Top - 80));
  LoadPlacement();

  fStrip = TComponent::Create<TPaintBox>(fForm.get());
  fStrip->SetParent(fForm.get());
  fStrip->SetAlign(alBottom);
  fStrip->SetHeight(22);
  fStrip->OnPaint = [this](TCustomBorderedControl& s) { PaintStrip(s); };

  auto* left = TComponent::Create<SecuritiesPane>(fForm.get());
  fPane = left;
  left->SetParent(fForm.get());
  left->SetAlign(alLeft);
  left->SetWidth(std::min(440, fForm->Width() * 2 / 5));

  fCombo = TComponent::Create<TMdsLookupCombo>(fForm.get());
  fCombo->SetParent(left);
  fCombo->SetAlign(alTop);
  fBoardView = std::make_unique<TMdsView>(fStore->GetTable("SYS_EXTBOARDS"));
  fBoardView->Open();
  fCombo->SetListSource(fBoardView.get());
  fCombo->SetKeyField("BOARDID");
  fCombo->SetListFields("BOARDID;BOARDNAME");
  fCombo->OnChange = [this](TCustomBorderedControl&) {
    // The chart follows a board the focused security trades on.
    const std::string board = VarToStr(fCombo->KeyValue());
    if (board.empty() || board == fBoard || fCode.empty()) return;
    for (const FixtureSecurity& s : fSecurities)
      if (s.code == fCode && std::find(s.boards.begin(), s.boards.end(), board) != s.boards.end())
        OpenCandles(fCode, board);
  };

  // The search field (and its results when there are some) under the grid.
  MakeSearchBox();

  // Owned by the pane: the grid's context actions find their handler there.
  fGrid = TComponent::Create<TMdsGrid>(left);
  left->grid = fGrid;
  fGrid->SetParent(left);
  fGrid->SetAlign(alClient);
  fSecView = std::make_unique<TMdsView>(fStore->GetTable("SYS_EXTSECUNIQ"));
  fSecView->Open();
  fGrid->SetView(fSecView.get());
  // Header clicks sort; typing searches the focused column (the grid's own).
  fGrid->SetOptions(fGrid->Options() + TTarvoGridOptions{tgoSearchable});
  for (int i = 0; i < fGrid->Columns().Count(); ++i) {
    TMdsGridColumn* c = fGrid->Columns().Items(i);
    c->SetOptions(c->Options() + TTarvoColumnOptions{tcoClickable});
  }
  fGrid->OnFocusCell = [this](TCustomTarvoGrid&, TPoint) {
    // The grid's own first focus: the option decides. The focus a new
    // filter moves leaves the chart where it is.
    if (!fFirstFocusDone || fGridFocusPending || fApplyingFilter) return;
    // The chart follows the user's focus through "show candles", whose
    // enabler wants a row other than the security charted.
    RunAction(*fActShowCandles);
  };
  fGrid->OnKeyDown = [this](TCustomBorderedControl&, TVirtualKey& key, TShiftState shift) {
    GlobalKey(key, shift);
  };
  MakeActions();

  fChart = TComponent::Create<charts::TTimeBandChart>(fForm.get());
  fChart->SetParent(fForm.get());
  fChart->SetAlign(alClient);
  fChart->SetTimeStep(TimeStepOf(fInterval));
  fChart->SetOptions(fChart->Options() + charts::TChartOptions{charts::coShowCross});
  fChart->Bands().AddItem()->SetAlign(charts::baAutoBelow);
  fChart->OnGetBandRange = [this](charts::TCustomTimeBandChart&, charts::TChartBand& band,
                                  charts::TAxisLine&, int lo, int hi, charts::Extended& min,
                                  charts::Extended& max, int& decimals) {
    double a = 0, b = 0, c = 0, d = 0;
    if (band.Index() == 0) {
      if (fLow.Range(lo, hi, a, b) && fHigh.Range(lo, hi, c, d)) {
        min = a;
        max = d;
      }
      decimals = 2;
    } else {
      if (fVolume.Range(lo, hi, a, b)) max = b;
      min = 0;
      decimals = 0;
    }
  };
  fChart->OnGetAxisWidth = [](charts::TCustomTimeBandChart& c, charts::TChartBand&,
                              charts::TAxisLine&, int& width) { width = 8 * c.CharSize().cx; };
  fChart->OnDrawBandBody = [this](charts::TCustomTimeBandChart& c, charts::TChartBand& band,
                                  TTVCustomCanvas& canvas, const TRect&) {
    if (fOpen.Count() == 0) return;
    if (band.Index() == 0)
      c.DrawCandles(canvas, band, 0, fOpen, fHigh, fLow, fClose);
    else
      c.DrawVolumes(canvas, band, 0, fVolume, fOpen, fClose);
  };
  fChart->OnKeyDown = [this](TCustomBorderedControl&, TVirtualKey& key, TShiftState shift) {
    GlobalKey(key, shift);
  };

  // The schemes: one grid scheme and one chart scheme, restyled together.
  fGridScheme = TComponent::CreateUnowned<TTarvoGridScheme>();
  fChartScheme = TComponent::CreateUnowned<charts::TBandChartScheme>();
  fGridStyler = TComponent::Create<TTarvoGridStyler>(fForm.get());
  fGridStyler->SetScheme(fGridScheme.get());
  fGridStyler->SetTarget(fGrid);
  fResultsStyler = TComponent::Create<TTarvoGridStyler>(fForm.get());
  fResultsStyler->SetScheme(fGridScheme.get());
  fResultsStyler->SetTarget(fResults);
  fChartStyler = TComponent::Create<charts::TBandChartStyler>(fForm.get());
  fChartStyler->SetScheme(fChartScheme.get());
  fChartStyler->SetChart(fChart);
  ApplyScheme();

  fForm->Show();
  fGrid->SetFocus();
}

void Terminal::LoadPlacement() {
  const std::string file = Folder() + "/placement.txt";
  const auto size = FileSize(file);
  if (!size || *size > 100) return;
  const auto bytes = ReadFileBytes(file);
  if (!bytes) return;
  std::istringstream in(*bytes);
  long long x = 0, y = 0, w = 0, h = 0;
  if (!(in >> x >> y >> w >> h)) return;
  const TRect screen = fDesktop.ScreenRect();
  // A placement off the screen or of an absurd size is not taken.
  if (w < 400 || h < 300 || w > screen.Right - screen.Left || h > screen.Bottom - screen.Top)
    return;
  if (x < screen.Left || y < screen.Top || x + w > screen.Right || y + h > screen.Bottom) return;
  fForm->SetBounds(static_cast<int>(x), static_cast<int>(y), static_cast<int>(w),
                   static_cast<int>(h));
}

void Terminal::SavePlacement() {
  // Also after the user closed the window: the form keeps its last bounds.
  if (!fForm) return;
  const TRect r = fForm->BoundsRect();
  const std::string text = std::to_string(r.Left) + " " + std::to_string(r.Top) + " " +
                           std::to_string(r.Right - r.Left) + " " +
                           std::to_string(r.Bottom - r.Top) + "\n";
  if (!WriteFileAtomic(Folder() + "/placement.txt", text, 0644, false))
    std::fprintf(stderr, "tarvo_demo: cannot keep the window placement\n");
}

std::string Terminal::BoardFor(const std::string& code) const {
  for (const FixtureSecurity& s : fSecurities)
    if (s.code == code && !s.boards.empty()) {
      if (!fBoard.empty() && std::find(s.boards.begin(), s.boards.end(), fBoard) != s.boards.end())
        return fBoard;
      return s.boards.front();
    }
  return {};
}

void Terminal::FocusSecurity(const std::string& code) {
  const std::string board = BoardFor(code);
  if (board.empty()) {
    CloseCandles();
    fCode = code;
    fChart->SetEmptyText("No board known for " + code);
  } else {
    OpenCandles(code, board);
  }
  SyncShowCandlesRule();
}

void Terminal::OpenCandles(const std::string& code, const std::string& board) {
  CloseCandles();
  fCode = code;
  fBoard = board;
  fOlderAsked = false;
  if (fCombo->ListAvailable() && VarToStr(fCombo->KeyValue()) != board)
    fCombo->SetKeyValue(Variant(board));
  if (!fCharts) return;
  fUser.onEvent = [this](TCachedWebView* view, TQDSEntityEvent event) {
    if (view != fView) return;
    if (event == TQDSEntityEvent::qdseDestroyed) {
      fView = nullptr;
      fReopen = true;
    } else if (event == TQDSEntityEvent::qdseLoadingFailed ||
               event == TQDSEntityEvent::qdseLoadingGiveUp ||
               event == TQDSEntityEvent::qdseForbiddenResource) {
      // One view failing is shown in the strip and the log; the program goes on.
      fViewProblem = true;
    }
    fChartDirty = true;
  };
  fUser.onResolved = [this] { fReopen = true; };
  // A board the structure knows gives the resolved key at once; otherwise
  // the client resolves it and tells the user (QDSKeyResolved).
  TQDSMarket market;
  if (fCharts->ResolveMarketByBoard(std::string(board), market) == TResolvingResult::rResolved)
    fKey = fCharts->GetKey(&fUser, market, code, board);
  else
    fKey = fCharts->GetKey(&fUser, board, code);
  if (!fUser.key) fUser.key = fKey;
  ReopenView();
}

void Terminal::ReopenView() {
  fReopen = false;
  if (fView) fView->RemoveEventListener(&fUser);
  fView = nullptr;
  if (fUser.key) fView = fCharts->GetView("Demo chart", fUser.key, &fUser, fInterval);
  if (fView && fView->GetRecCount() > 0) fViewFromCache = true;
  fForceRefresh = true;  // whatever the view holds is news to the chart
  fChartDirty = true;
}

void Terminal::CloseCandles() {
  if (fView) fView->RemoveEventListener(&fUser);
  if (fUser.key && fClient && !fClient->KeyIsDead(fUser.key))
    fClient->ReleaseKey(&fUser, fUser.key);
  fView = nullptr;
  fKey = nullptr;
  fUser.key = nullptr;
  fReopen = false;
  fViewProblem = false;
  fViewFromCache = false;
  fChartCandles = 0;
  fOpen.Clear();
  fHigh.Clear();
  fLow.Clear();
  fClose.Clear();
  fVolume.Clear();
  if (fChart) fChart->Fill({});
}

void Terminal::RefreshChart() {
  fChartDirty = false;
  if (!fView) return;
  if (fView->Stage() == TWebChartLivingStage::cwLoadedFromCache) fViewFromCache = true;
  const std::vector<TTimedHLOC> candles = fView->Candles();
  if (!fForceRefresh && static_cast<int>(candles.size()) == fChartCandles &&
      fOpen.Count() == fChartCandles)
    return;
  const bool forced = std::exchange(fForceRefresh, false);
  std::vector<charts::TTimePrice> closes;
  std::vector<double> o, h, l, c, v;
  closes.reserve(candles.size());
  for (const TTimedHLOC& k : candles) {
    closes.push_back({k.Time, k.Close});
    o.push_back(k.Open);
    h.push_back(k.High);
    l.push_back(k.Low);
    c.push_back(k.Close);
    v.push_back(k.Volume);
  }
  // Older candles came in front: keep the first candle shown where it was.
  const int added = static_cast<int>(candles.size()) - fChartCandles;
  const bool older =
      !forced && fChartCandles > 0 && added > 0 && fOpen.Count() > 0 && fOpen.Value(0) != o.front();
  const int oldPos = fChart->ScrollPos();
  fOpen.Assign(o);
  fHigh.Assign(h);
  fLow.Assign(l);
  fClose.Assign(c);
  fVolume.Assign(v);
  fChart->Fill(closes);
  if (older) fChart->SetScrollPos(oldPos + added);
  fChartCandles = static_cast<int>(candles.size());
  fOlderAsked = false;
}

void Terminal::Idle() {
  // The first focus: the chart shows the security asked for as soon as the
  // structure is there, before the securities are asked for, so that its
  // candles do not queue behind a description per listed security. The
  // grid's focus follows once its row has arrived (the rows come one
  // description at a time, and until then the grid's own focus moves are not
  // the user's).
  if (!fFirstFocusDone && fGrid && fClient->GetStructureValid()) {
    fFirstFocusDone = true;
    fGridFocusPending = true;
    if (fCode.empty()) FocusSecurity(fOptions.security);
  }
  // A description per listed security: at once when the list has to come
  // from them; with the list from the demo's own cache, once the window has
  // loaded (or after a while), so that a warm start waits for none of them.
  if (!fSecuritiesAsked && fClient->GetStructureValid() &&
      (!fSecuritiesFromCache || Loaded() ||
       std::chrono::steady_clock::now() - fStarted > std::chrono::seconds(3)))
    AskSecurities();
  // The client keeps its copy of the securities only when it shuts down; the
  // demo's own copy is there for a second copy started meanwhile.
  if (!fSecuritiesSaved && SecuritiesListed()) {
    fSecuritiesSaved = true;
    SaveSecuritiesCache(*fStore->GetTable("SYS_EXTSECUNIQ"), Folder() + "/SYS_EXTSECUNIQ.dat");
  }
  if (fGridFocusPending) {
    TMdsTable* table = fStore->GetTable("SYS_EXTSECUNIQ");
    const Variant keys[] = {Variant(fOptions.security)};
    TMdsRecord* r = table->FindKey(keys);
    const bool settled = fClient->JobsQueue().GetCount() == 0 &&
                         fClient->JobsQueue().GetProcessingCount() == 0 &&
                         table->GetRecordCount() > 0;
    if (r || SecuritiesListed() || settled) {
      fGridFocusPending = false;
      for (int row = 0; r && row < fGrid->RowCount(); ++row)
        if (fGrid->RecordAt(row) == r) {
          fGrid->MoveFocusTo({0, row}, false, {});
          break;
        }
    }
  }
  if (fReopen && fCharts) ReopenView();
  if (fChartDirty) RefreshChart();
  // Scrolled back to the oldest candle: ask for older ones, once per arrival.
  if (AtOldestCandle() && !fOlderAsked && !fView->AlternativeLoadingProcess() &&
      !fClient->IterateThreads(TThreadIterationReason::irCheckProcessing, fView) &&
      OlderCandlesAvailable()) {
    fOlderAsked = true;
    fView->ForcedReload(true);
  }
  // The strip repaints when what it shows changed, not on every pass (an
  // invalidation per pass would keep the loop painting without end).
  if (fStrip && fClient) {
    const TLogEntity* log = fClient->LogEntity();
    const std::string shown =
        std::to_string(static_cast<int>(Health())) + " " +
        std::to_string(fClient->JobsQueue().GetCount()) + " " +
        std::to_string(fClient->JobsQueue().GetProcessingCount()) + " " +
        std::to_string(log ? log->Count() : 0) + " " +
        std::to_string(log && log->Count() > 0 ? log->GetItem(0)->RequestStatus : 0) + " " +
        std::to_string(fChartCandles) + " " + fCode + " " + fBoard + " " + fScheme->name + " " +
        cIntervalNames[fInterval] + (fViewProblem ? " !" : "");
    if (shown != fStripShown) {
      fStripShown = shown;
      fStrip->Invalidate();
    }
  }
}

// The securities list: the terminal asks the description of each security it
// lists, and the client writes every description into "SYS_EXTSECUNIQ".
void Terminal::AskSecurities() {
  fSecuritiesAsked = true;
  for (const FixtureSecurity& s : fSecurities) {
    if (s.boards.empty()) continue;
    TQDSMarket market;
    TSecKey* key = nullptr;
    if (fCharts->ResolveMarketByBoard(std::string(s.boards.front()), market) ==
        TResolvingResult::rResolved)
      key = fCharts->GetKey(&fSecuritiesUser, market, s.code, s.boards.front());
    else
      key = fCharts->GetKey(&fSecuritiesUser, s.boards.front(), s.code);
    if (!key) continue;
    fSecuritiesUser.Keep(key);
    key->GetSecInfo("Demo securities");
  }
}

bool Terminal::SecuritiesListed() const {
  if (fSecurities.empty()) return false;
  TMdsTable* table = fStore->GetTable("SYS_EXTSECUNIQ");
  for (const FixtureSecurity& s : fSecurities) {
    const Variant keys[] = {Variant(s.code)};
    if (!table->FindKey(keys)) return false;
  }
  return true;
}

void Terminal::ReleaseSecurities() {
  for (TSecKey* key : fSecuritiesUser.keys)
    if (fClient && !fClient->KeyIsDead(key)) fClient->ReleaseKey(&fSecuritiesUser, key);
  fSecuritiesUser.keys.clear();
}

// The search window's way: the free text first, then the boards of the
// security chosen among the answers (the one whose code is the text, else the
// first) into "SYS_SEARCHRESULTS". A new search starts from an empty list.
std::string Terminal::Search(const std::string& text) {
  TSecCodeFinder* finder = fMDS->GetSecCodeFinder();
  TMdsTable& results = *fStore->GetTable("SYS_SEARCHRESULTS");
  TMdsTable& window = *fStore->GetTable(kSearchWindowTable);
  results.Clear();
  if (!TSecCodeFinder::ValidRequest(text)) return "search wants more than two characters";
  if (finder->Request(text) < 0) return "the search could not start";
  // Answered once no job waits or runs (the answer is posted before its job
  // ends) and the posted answer was fed.
  if (!fDesktop.RunUntil(
          [&] {
            return fClient->JobsQueue().GetCount() == 0 &&
                   fClient->JobsQueue().GetProcessingCount() == 0 &&
                   !finder->GetWaitingForResults();
          },
          10000))
    return "the search for \"" + text + "\" did not end";
  fDesktop.ProcessMessages();
  if (window.GetRecordCount() == 0) return {};
  TMdsRecord* chosen = window.GetRecord(0);
  for (int i = 0; i < window.GetRecordCount(); ++i)
    if (platform::SameText(VarToStr(window.GetRecord(i)->GetDataN("SECCODE")), text))
      chosen = window.GetRecord(i);
  // Shared: an answer later than the wait still finds its flag.
  const auto done = std::make_shared<bool>(false);
  finder->ResolveBoardsForSingleSecCode(chosen->GetDataN("SECCODE"), false,
                                        [done](TBoardsOfSeccode*, bool) { *done = true; });
  if (!fDesktop.RunUntil([&] { return *done; }, 10000))
    return "the boards of " + VarToStr(chosen->GetDataN("SECCODE")) + " did not arrive";
  return {};
}

// The view knows, also when its candles came from the disk cache.
bool Terminal::OlderCandlesAvailable() const {
  return fView->GetPreviousCandlesAvailable();
}

bool Terminal::AtOldestCandle() const {
  return fView && fChartCandles > 0 && fChart->ViewIndex() == 0 &&
         fChart->ItemCount() > fChart->ViewCount();
}

// Older candles are coming, or the chart sits at its oldest candle and will
// ask for them as soon as the view is free.
bool Terminal::OlderCandlesPending() const {
  if (!fView) return false;
  if (fView->AlternativeLoadingProcess()) return true;
  return AtOldestCandle() && !fOlderAsked && OlderCandlesAvailable();
}

std::string Terminal::Missing() const {
  std::vector<std::string> missing;
  if (!fClient || !fClient->GetStructureValid()) missing.push_back("the market structure");
  if (!fStore || fStore->GetTable("SYS_EXTBOARDS")->GetRecordCount() == 0)
    missing.push_back("the boards table (SYS_EXTBOARDS)");
  if (!fStore || !SecuritiesListed()) missing.push_back("the securities table (SYS_EXTSECUNIQ)");
  bool candles = fView && fChartCandles > 0 && fOpen.Count() == fChartCandles;
  // Online, candles from the disk cache show at once; downloaded ones count
  // once the view has settled: nothing queued or running, every page in.
  if (candles && !fOptions.offline && Health() == THealthState::hsOnline &&
      fView->Stage() != TWebChartLivingStage::cwLoadedFromCache)
    candles = fView->Stage() != TWebChartLivingStage::cwJustCreated &&
              !fView->AlternativeLoadingProcess() && fClient->JobsQueue().GetCount() == 0 &&
              fClient->JobsQueue().GetProcessingCount() == 0 &&
              !fClient->IterateThreads(TThreadIterationReason::irCheckProcessing, fView) &&
              fView->GetRecCount() == fChartCandles;
  // Candles from the disk cache show at once, but older ones the chart was
  // scrolled back for are waited for.
  if (candles && !fOptions.offline && Health() == THealthState::hsOnline && OlderCandlesPending())
    candles = false;
  if (!candles)
    missing.push_back("the candles of " +
                      (fCode.empty() || fCode == " " ? fOptions.security : fCode) + " (" +
                      cIntervalNames[fInterval] + ")");
  std::string text;
  for (const std::string& m : missing) text += (text.empty() ? "" : ", ") + m;
  return text;
}

std::string Terminal::WaitLoaded(std::uint32_t timeoutMs) {
  const bool loaded = fDesktop.RunUntil([this] { return Loaded(); }, timeoutMs);
  if (fLoadMs < 0 && loaded)
    fLoadMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - fStarted)
                                   .count());
  // The loaded state was reached; what the next pass starts (the securities'
  // descriptions after a warm start, say) does not take it back.
  fDesktop.ProcessMessages();
  return loaded ? std::string() : Missing();
}

THealthState Terminal::Health() const {
  if (!fClient) return THealthState::hsOff;
  // The newest request tells whether the service answers: a transport error
  // (the platform's WinInet codes) means it cannot be reached.
  if (TLogEntity* log = fClient->LogEntity(); log && log->Count() > 0) {
    int newest = 0;
    for (int i = 1; i < log->Count(); ++i)
      if (log->GetItem(i)->LocalStartTime() > log->GetItem(newest)->LocalStartTime()) newest = i;
    if (log->GetItem(newest)->RequestStatus >= 12000) return THealthState::hsOffline;
  }
  if (!fClient->GetReady()) return THealthState::hsBreak;
  return fOptions.offline ? THealthState::hsOffline : THealthState::hsOnline;
}

void Terminal::PaintStrip(TCustomBorderedControl& sender) {
  TCanvas& canvas = sender.Canvas();
  const TRect client = sender.ClientRect();
  canvas.Brush() = TBrush{fScheme->strip, bsSolid};
  canvas.FillRect(client);
  if (!fClient) return;
  THealthSnapshot snap;
  snap.State = Health();
  snap.Queued = fClient->JobsQueue().GetCount();
  snap.Running = fClient->JobsQueue().GetProcessingCount();
  constexpr int kStripWidth = 220;
  if (TLogEntity* log = fClient->LogEntity()) TakeHealthEntries(snap, *log, kStripWidth);
  snap.OnlineSubscribers = fView ? 1 : 0;
  PaintHealthStrip(canvas, kStripWidth, client.Bottom, snap, THealthTexts{}, THealthImages{});
  std::string text;
  switch (snap.State) {
    case THealthState::hsOnline:
      text = "QDS online";
      break;
    case THealthState::hsOffline:
      text = "service unreachable: showing the disk cache";
      break;
    default:
      text = "QDS error: " + fClient->CriticalError();
  }
  if (fViewProblem) text += "; the candles failed to load (see the request log, F3)";
  if (!fStatus.empty()) text += "   " + fStatus;
  text += "   " + fCode + " " + fBoard + " " + cIntervalNames[fInterval] + "   " +
          std::to_string(fChartCandles) + " candles   scheme " + fScheme->name + "   " +
          TVCanvasClassCaption();
  canvas.Brush().Style = bsClear;
  canvas.Font().Color = fScheme->text;
  TRect box{kStripWidth + 8, 0, client.Right, client.Bottom};
  canvas.DrawText(text, box, DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
}

void Terminal::ApplyScheme() {
  TTarvoGridStyles& g = fGridScheme->GridStyles();
  g.BeginChanges();
  g.SetColor(fScheme->back);
  g.Font().SetColor(fScheme->text);
  g.Fixed().SetBackColor(fScheme->fixed);
  g.Title().SetForeColor(fScheme->text);
  g.Focus().SetBackColor(fScheme->focusBack);
  g.Focus().SetForeColor(fScheme->focusText);
  g.LeaveChanges();
  charts::TBandChartStyles& c = fChartScheme->ChartStyles();
  c.BeginChanges();
  c.SetColor(fScheme->chartBack);
  c.Font().SetColor(fScheme->labels);
  c.Grid().SetForeColor(fScheme->chartGrid);
  c.Frame().SetForeColor(fScheme->chartFrame);
  c.LeaveChanges();
  fStrip->SetColor(fScheme->strip);
  fStrip->Invalidate();
  fSearchBox->SetColor(fScheme->back);
  fSearchBox->Font().SetColor(fScheme->text);
  fSearchBox->Invalidate();
  fForm->Invalidate();
}

void Terminal::SwitchScheme(const std::string& name) {
  const SchemeColors* s = FindScheme(name);
  if (!s) throw std::runtime_error("no colour scheme \"" + name + "\"");
  fScheme = s;
  ApplyScheme();
}

void Terminal::SetFilter(const std::string& column, TMdsRelation relation,
                         const std::string& value) {
  if (column.empty()) {
    RunAction(*fActShowAll);
    return;
  }
  TMdsParams& params = fActFilter->Params();
  params.Clear();
  params.Add(column, Variant(value))->SetRelation(relation);
  RunAction(*fActFilter);
}

// --- the grid's context actions ----------------------------------------------------------
//
// The grid is the data window of the securities browse context (the pane);
// each action has its enabler, owned by the pane, whose item wants that
// context ("actSecurities") and, by action, a current record and a filter
// the record must pass. The pane runs what the actions ask for.

TMdsSimpleAction* Terminal::MakeAction(const char* name, const char* caption,
                                       TActivatorOptions options) {
  auto* enabler = TComponent::Create<TMdsActionEnabler>(fPane);
  TMdsEnablerItem* item = enabler->Items().AddItem();
  item->SetSources({fBrowseAction->GetCode()});
  item->SetOptions(options);
  auto* action = TComponent::Create<TMdsSimpleAction>(fPane);
  action->SetName(name);
  action->SetCaption(caption);
  action->SetActivator(enabler);
  return action;
}

void Terminal::MakeActions() {
  fBrowseAction = TComponent::Create<TMdsBrowseAction>(fPane);
  fBrowseAction->SetName("actSecurities");
  fBrowseAction->SetCaption("Securities");
  fBrowseAction->SetStore(fStore->GetName());
  fBrowseAction->SetTable("SYS_EXTSECUNIQ");
  fPane->context = std::dynamic_pointer_cast<IMdsBrowseContext>(fBrowseAction->CreateContext());
  fPane->onExecute = [this](const std::shared_ptr<IMdsContext>& c) { ExecuteContext(c); };

  fActCopy = MakeAction("actCopy", "&Copy", {aoCurrentRecord});
  fActCopyAll = MakeAction("actCopyAll", "Copy &all", {});
  fActShowCandles = MakeAction("actShowCandles", "Show &candles", {aoCurrentRecord});
  // The security charted is filled in before each use (SyncShowCandlesRule).
  fActShowCandles->Activator()
      ->Items()
      .Items(0)
      ->Filters()
      .Add("SECCODE", Variant(fCode))
      ->SetRelation(prNE);
  fActFilter = MakeAction("actFilter", "&Filter", {});
  fActShowAll = MakeAction("actShowAll", "Show a&ll", {});
  fActCopyAll->Activator()->OnCheck = [this](TPersistent&, TMdsContextAction&, bool& enable) {
    enable = enable && fGrid->RowCount() > 0;
  };
  fActShowAll->Activator()->OnCheck = [this](TPersistent&, TMdsContextAction&, bool& enable) {
    enable = enable && fSecView->GetFilter() != nullptr;
  };
  // The actions follow the program's state whenever the message loop has
  // caught up, as the terminal's do.
  fRefresher = std::make_unique<TActionRefresher>(fDesktop);

  auto* menu = TComponent::Create<TPopupMenu>(fForm.get());
  menu->OnPopup = [this](TPopupMenu& m) { PopupActions(m); };
  fGrid->SetPopupMenu(menu);
}

void Terminal::SyncShowCandlesRule() {
  if (!fActShowCandles) return;
  TMdsParam* charted = fActShowCandles->Activator()->Items().Items(0)->Filters().Find("SECCODE");
  if (charted && VarToStr(charted->GetValue()) != fCode) charted->SetValue(Variant(fCode));
}

TMdsContextAction* Terminal::FindAction(const std::string& code) const {
  if (!fPane) return nullptr;
  TMdsContextAction* action = FindContextAction(fPane, code);
  if (!action) action = FindContextAction(fPane, "act" + code);
  return action == fBrowseAction ? nullptr : action;
}

bool Terminal::RunAction(TMdsContextAction& action) {
  SyncShowCandlesRule();
  action.SetActionComponent(fGrid);
  return action.Execute();
}

void Terminal::ExecuteContext(const std::shared_ptr<IMdsContext>& context) {
  const std::string code = context->GetCode();
  TMdsRecord* row = fGrid->FocusedRow();
  if (code == fActCopy->GetCode()) {
    CopyRows(false);
  } else if (code == fActCopyAll->GetCode()) {
    CopyRows(true);
  } else if (code == fActShowCandles->GetCode()) {
    const std::string sec = row ? VarToStr(row->GetDataN("SECCODE")) : std::string();
    if (!sec.empty()) FocusSecurity(sec);
  } else if (code == fActFilter->GetCode()) {
    ApplyFilter(context->GetParams());
  } else if (code == fActShowAll->GetCode()) {
    ApplyFilter(nullptr);
  }
}

void Terminal::PopupActions(TPopupMenu& menu) {
  SyncShowCandlesRule();
  TMdsRecord* row = fGrid->FocusedRow();
  const std::string code = row ? VarToStr(row->GetDataN("SECCODE")) : std::string();
  const std::string shortName =
      row ? FirstCharacters(VarToStr(row->GetDataN("SHORTNAME")), 3) : std::string();
  // The filter offered: the names like the current row's.
  TMdsParams& params = fActFilter->Params();
  params.Clear();
  if (!shortName.empty()) params.Add("SHORTNAME", Variant(shortName))->SetRelation(prCS);
  menu.Items.clear();
  const auto add = [&](TMdsSimpleAction* action, const std::string& caption, bool usable) {
    action->Update();
    menu.Items.push_back({caption, usable && action->Enabled(), false,
                          [this, action] { RunAction(*action); }, action->ShortCut()});
  };
  add(fActCopy, fActCopy->GetDisplayCaption(), true);
  add(fActCopyAll, fActCopyAll->GetDisplayCaption(), true);
  add(fActShowCandles,
      fActShowCandles->GetDisplayCaption() + (code.empty() ? std::string() : " of " + code), true);
  add(fActFilter, "Only names like \"" + shortName + "\"", !shortName.empty());
  add(fActShowAll, fActShowAll->GetDisplayCaption(), true);
}

int Terminal::AnswerMenu(const std::vector<TMenuEntry>& entries) {
  fMenuShown.clear();
  int chosen = -1;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const TMenuEntry& e = entries[i];
    fMenuShown.push_back(e.Caption + (e.Enabled ? "" : " (disabled)"));
    if (chosen < 0 && fMenuPick && e.Enabled && e.Caption != "-" &&
        e.Caption.size() >= fMenuPick->size() &&
        platform::SameText(e.Caption.substr(0, fMenuPick->size()), *fMenuPick))
      chosen = static_cast<int>(i);
  }
  fMenuPick.reset();
  return chosen;
}

// The focused row's cells (or, with all, every row with a names line),
// tab-separated, on the clipboard.
void Terminal::CopyRows(bool all) {
  try {
    if (all) {
      fGrid->CopyToClipboard(true, true);
      SetStatus("Copied " + std::to_string(fGrid->RowCount()) + " securities");
      return;
    }
    TMdsRecord* record = fGrid->FocusedRow();
    const int row = fGrid->FocusedCell.Y;
    if (!record || fGrid->RecordAt(row) != record) return;
    std::string text;
    for (int i = 0; i < fGrid->Columns().Count(); ++i) {
      TMdsGridColumn* column = fGrid->Columns().Items(i);
      if (!column->Options().Contains(tcoVisible)) continue;
      if (!text.empty()) text += '\t';
      text += fGrid->CellText(column, row);
    }
    if (Clipboard().SetText(text))
      SetStatus("Copied " + VarToStr(record->GetDataN("SECCODE")));
    else
      SetStatus("The clipboard is in use by another program: nothing was copied");
  } catch (const std::exception& e) {
    SetStatus(std::string("Nothing was copied: ") + e.what());
  }
}

void Terminal::ApplyFilter(const TMdsParams* params) {
  const bool applying = std::exchange(fApplyingFilter, true);
  if (!params || !params->Enabled()) {
    fSecView->SetFilter(nullptr);
  } else {
    auto filter = std::make_shared<TParamsFilter>(fStore->GetTable("SYS_EXTSECUNIQ"));
    filter->Setup(params);
    fSecView->SetFilter(filter);
  }
  fApplyingFilter = applying;
}

// --- the search field --------------------------------------------------------------------

void Terminal::MakeSearchBox() {
  fSearchBox = TComponent::Create<TEdit>(fPane);
  fSearchBox->SetParent(fPane);
  fSearchBox->SetAlign(alBottom);
  fSearchBox->SetTextHint("Search securities: three characters or more, then Enter");
  fSearchBox->SetMaxLength(100);
  fSearchBox->OnKeyDown = [this](TCustomBorderedControl&, TVirtualKey& key, TShiftState shift) {
    if (key == VK_RETURN) {
      key = 0;
      SearchFromBox();
      return;
    }
    GlobalKey(key, shift);
  };
  // The answers of the last search, shown while there are some.
  fResultsView = std::make_unique<TMdsView>(fStore->GetTable("SYS_SEARCHRESULTS"));
  fResultsView->Open();
  fResults = TComponent::Create<TMdsGrid>(fPane);
  fResults->SetParent(fPane);
  fResults->SetAlign(alBottom);
  fResults->SetView(fResultsView.get());
  for (int i = 0; i < fResults->Columns().Count(); ++i) {
    TMdsGridColumn* c = fResults->Columns().Items(i);
    const std::string& m = c->Mapping();
    if (m != "SECCODE" && m != "SECBOARD" && m != "NAME")
      c->SetOptions(c->Options() - TTarvoColumnOptions{tcoVisible});
  }
  fResults->SetHeight(fResults->GetDesiredHeight(5));
  fResults->SetVisible(false);
  // A click on an answer, or Enter on it, charts it (the grid keeps its row:
  // "show candles" goes back to it).
  fResults->OnClickCell = [this](TCustomTarvoGrid&, TPoint cell) {
    if (cell.Y >= 0) ShowAnswer(cell.Y);
  };
  fResults->OnKeyDown = [this](TCustomBorderedControl&, TVirtualKey& key, TShiftState shift) {
    if (key == VK_RETURN) {
      key = 0;
      ShowAnswer(fResults->FocusedCell.Y);
      return;
    }
    GlobalKey(key, shift);
  };
}

void Terminal::ShowAnswer(int row) {
  TMdsRecord* answer = fResults->RecordAt(row);
  if (!answer) return;
  const std::string code = VarToStr(answer->GetDataN("SECCODE"));
  const std::string board = VarToStr(answer->GetDataN("SECBOARD"));
  const Variant keys[] = {Variant(board)};
  if (code.empty() || board.empty() || !fStore->GetTable("SYS_EXTBOARDS")->FindKey(keys)) {
    SetStatus("No candles for " + code + ": the board \"" + board +
              "\" is not in the market structure");
    return;
  }
  OpenCandles(code, board);
  SyncShowCandlesRule();
  SetStatus("Candles of " + code + " on " + board);
}

void Terminal::SearchFromBox() {
  const std::string text = platform::Trim(fSearchBox->Text());
  // Too short a text asks nothing of the service.
  if (!TSecCodeFinder::ValidRequest(text)) {
    SetStatus("Type at least three characters to search");
    return;
  }
  SetStatus("Searching for \"" + text + "\"...");
  const std::string problem = Search(text);
  const int found = fStore->GetTable("SYS_SEARCHRESULTS")->GetRecordCount();
  if (!problem.empty())
    SetStatus("The search failed: " + problem);
  else if (found == 0)
    SetStatus("Nothing found for \"" + text + "\"");
  else
    SetStatus("\"" + text + "\": " + std::to_string(found) + " boards found");
  fResults->SetVisible(found > 0);
}

void Terminal::TypeIntoSearchBox(const std::string& text) {
  fSearchBox->SetFocus();
  fSearchBox->SelectAll();
  fDesktop.ProcessMessages();
  fDesktop.Chars(text);
  fDesktop.ProcessMessages();
  fDesktop.KeyDown(VK_RETURN, 0);
  fDesktop.KeyUp(VK_RETURN, 0);
}

void Terminal::SetStatus(const std::string& text) {
  fStatus = text;
  if (fStrip) fStrip->Invalidate();
}

TdlgBaseLog* Terminal::Log() const {
  // The dialog frees itself when the user closes it: it is found among the
  // form's components rather than kept.
  for (int i = 0; fForm && i < fForm->ComponentCount(); ++i)
    if (auto* log = dynamic_cast<TdlgBaseLog*>(fForm->Components(i))) return log;
  return nullptr;
}

void Terminal::SetInterval(TChartInterval interval) {
  if (interval == fInterval) return;
  fInterval = interval;
  fChart->SetTimeStep(TimeStepOf(interval));
  if (!fCode.empty() && !fBoard.empty()) OpenCandles(fCode, fBoard);
}

void Terminal::ShowLog() {
  TdlgBaseLog* log = Log();
  if (!log) log = TComponent::Create<TdlgBaseLog>(fForm.get(), fClient.get());
  log->Show();
}

void Terminal::GlobalKey(TVirtualKey& key, TShiftState) {
  if (key == VK_F1 + 1) {  // F2: the other colour scheme
    ToggleScheme();
    key = 0;
  } else if (key == VK_F1 + 2) {  // F3: the request log
    ShowLog();
    key = 0;
  } else if (key == VK_F1 + 3) {  // F4: the next interval the service names
    const auto names = cIntervalNames.Snapshot();
    std::size_t i = static_cast<std::size_t>(fInterval);
    do {
      i = i + 1 < names.size() ? i + 1 : 1;
    } while (names[i].empty() && i != static_cast<std::size_t>(fInterval));
    SetInterval(static_cast<TChartInterval>(i));
    key = 0;
  }
}

DemoReport Terminal::Report() {
  DemoReport r;
  for (const char* t : {"SYS_EXTBOARDS", "SYS_EXTSECUNIQ", "SYS_SEARCHRESULTS"})
    r.rows[t] = fStore ? fStore->GetTable(t)->GetRecordCount() : 0;
  r.security = fCode;
  r.board = fBoard;
  r.interval = cIntervalNames[fInterval];
  r.candlesLoaded = fView ? fView->GetRecCount() : 0;
  r.candlesInView =
      fChartCandles > 0
          ? std::max(0, std::min(fChart->LastIndex(), fChartCandles - 1) - fChart->ViewIndex() + 1)
          : 0;
  r.viewIndex = fChartCandles > 0 ? fChart->ViewIndex() : 0;
  if (fClient)
    if (TLogEntity* log = fClient->LogEntity())
      for (int i = 0; i < log->Count(); ++i) {
        ++r.requestsMade;
        const int status = log->GetItem(i)->RequestStatus;
        if (status >= 200 && status < 400) ++r.requestsSucceeded;
      }
  // What came from the caches: the securities table, and the candle view.
  (fSecuritiesFromCache ? r.cacheHits : r.cacheMisses)++;
  if (fView) (fViewFromCache ? r.cacheHits : r.cacheMisses)++;
  r.backEnd = TVCanvasClassCaption();
  r.scheme = fScheme ? fScheme->name : "";
  switch (Health()) {
    case THealthState::hsOnline:
      r.health = "online";
      break;
    case THealthState::hsOffline:
      r.health = "unreachable";
      break;
    default:
      r.health = "error";
  }
  r.instances = TInstances::ProcessCount();
  r.gridRows = fGrid ? fGrid->RowCount() : 0;
  if (fGrid && fGrid->RowCount() > 0)
    if (TMdsRecord* first = fGrid->RecordAt(0)) r.gridFirst = VarToStr(first->GetDataN("SECCODE"));
  r.loadMs = fLoadMs;
  if (fPane) {
    SyncShowCandlesRule();
    for (TMdsSimpleAction* a : {fActCopy, fActCopyAll, fActShowCandles, fActFilter, fActShowAll}) {
      a->Update();
      r.actions[a->GetCode()] = a->Enabled();
    }
  }
  r.menu = fMenuShown;
  r.clipboard = Clipboard().GetText().value_or("");
  r.status = fStatus;
  if (fForm) {
    const TRect b = fForm->BoundsRect();
    r.window = std::to_string(b.Left) + " " + std::to_string(b.Top) + " " +
               std::to_string(b.Right - b.Left) + " " + std::to_string(b.Bottom - b.Top);
  }
  return r;
}

void Terminal::Stop() {
  if (fIdleHook >= 0) fDesktop.RemoveIdleHook(fIdleHook);
  fIdleHook = -1;
  fRefresher.reset();
  SavePlacement();
  // The candles shown are kept for the next start (an offline one shows
  // them); the view would save itself only when freed while the client runs.
  if (fView && fClient && fClient->GetReady()) fView->SaveToDisk();
  CloseCandles();
  ReleaseSecurities();
  if (fClient) {
    fClient->Terminate();
    fClient->Shutdown();
    fClient->BeforeDestruction();
    fClient.reset();
  }
  fForm.reset();
  fPane = nullptr;
  fGrid = nullptr;
  fResults = nullptr;
  fSearchBox = nullptr;
  fResultsView.reset();
  fSecView.reset();
  fBoardView.reset();
  fGridScheme.reset();
  fChartScheme.reset();
  QDSSettingsInstance = nullptr;
  fConfig.reset();
  SetTaskDialogService(nullptr);
  fCandles.reset();
  fSearch.reset();
  if (fSim) fSim->Stop();
  fSim.reset();
}

// --- scripts -----------------------------------------------------------------------------
//
// One command a line; blank lines and lines starting with "#" are skipped:
//   key NAME [shift] [ctrl]    a key press to the focused control: a letter or
//                              digit, DOWN UP LEFT RIGHT HOME END PGUP PGDN
//                              RETURN ESCAPE TAB SPACE F1..F10
//   type TEXT                  the rest of the line typed (characters) into the
//                              focused control: the grid searches its column
//   click X Y [right]          a click at screen (X, Y)
//   move X Y                   the mouse to screen (X, Y)
//   wheel X Y DELTA            the wheel at screen (X, Y), DELTA in notches
//                              of 120 (negative: towards the user)
//   scheme NAME                the colour scheme
//   focus CODE                 the grid's focus to the security's row
//   wait                       until the window has loaded what it shows
//   pause MS                   messages handled for MS milliseconds (<= 10000)
//   filter COLUMN REL VALUE    the grid shows only the securities whose column
//                              stands in the relation to the value (REL one of
//                              = <> > >= < <= contains; the value is the rest
//                              of the line); "filter off" shows them all
//   interval CODE              the chart's candle interval (a code of cIntervalNames)
//   board CODE                 the board picked in the lookup combo (the chart
//                              follows when the security trades there)
//   export FILE                the open request log's entries as CSV (F3 opens it)
//   search TEXT                the security search of the client's finder: the
//                              rest of the line (three characters or more) asked
//                              of the service, then the boards of the security
//                              found (the one whose code is the text, else the
//                              first) into SYS_SEARCHRESULTS, which a new search
//                              empties first
//   searchbox TEXT             the rest of the line typed into the search field
//                              (focused, its text selected), then Enter: the same
//                              search; fewer than three characters ask nothing
//                              and say so in the status line
//   action CODE                the grid's context action (copy, copyall,
//                              showcandles, filter, showall, or its full code)
//                              run as the grid fires it; one its enabler
//                              disables does nothing
//   menu CAPTION               the next context menu (key APPS, a right click)
//                              picks its first enabled entry whose caption starts
//                              with the rest of the line; a greyed one is not
//                              picked and the menu closes

namespace {

std::optional<TVirtualKey> KeyByName(const std::string& name) {
  static const std::pair<const char*, TVirtualKey> keys[] = {
      {"DOWN", VK_DOWN},     {"UP", VK_UP},         {"LEFT", VK_LEFT},     {"RIGHT", VK_RIGHT},
      {"HOME", VK_HOME},     {"END", VK_END},       {"PGUP", VK_PRIOR},    {"PGDN", VK_NEXT},
      {"RETURN", VK_RETURN}, {"ESCAPE", VK_ESCAPE}, {"TAB", VK_TAB},       {"SPACE", VK_SPACE},
      {"APPS", VK_APPS},     {"INSERT", VK_INSERT}, {"DELETE", VK_DELETE},
  };
  for (const auto& [n, k] : keys)
    if (name == n) return k;
  if (name.size() == 1 && std::isalnum(static_cast<unsigned char>(name[0])))
    return static_cast<TVirtualKey>(std::toupper(static_cast<unsigned char>(name[0])));
  if (name.size() >= 2 && name[0] == 'F' &&
      name.find_first_not_of("0123456789", 1) == std::string::npos) {
    const int n = std::atoi(name.c_str() + 1);
    if (n >= 1 && n <= 10) return static_cast<TVirtualKey>(VK_F1 + n - 1);
  }
  return std::nullopt;
}

bool ReadInt(std::istringstream& in, int& value, int low, int high) {
  long long v = 0;
  if (!(in >> v) || v < low || v > high) return false;
  value = static_cast<int>(v);
  return true;
}

}  // namespace

std::string Terminal::RunScript(const std::string& file) {
  constexpr std::uint64_t kMaxScript = 1 << 20;
  const auto size = FileSize(file);
  if (!size) return "cannot read the script " + file;
  if (*size > kMaxScript) return "the script " + file + " is larger than 1 MiB";
  const auto bytes = ReadFileBytes(file);
  if (!bytes) return "cannot read the script " + file;
  std::istringstream lines(*bytes);
  std::string line;
  int number = 0;
  // Context menus are answered by the script (see "menu"), never left open
  // waiting for a click the script cannot make.
  struct MenuGuard {
    TMenuTracker previous;
    ~MenuGuard() { SetMenuTracker(std::move(previous)); }
  } guard{SetMenuTracker([this](TDesktop&, const std::vector<TMenuEntry>& entries, TPoint) {
    return AnswerMenu(entries);
  })};
  while (std::getline(lines, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream in(line);
    std::string command;
    if (!(in >> command) || command[0] == '#') continue;
    const std::string where = file + ":" + std::to_string(number) + ": ";
    int x = 0, y = 0;
    if (command == "key") {
      std::string name, modifier;
      in >> name;
      const auto key = KeyByName(name);
      if (!key) return where + "no key \"" + name + "\"";
      TShiftState shift = 0;
      while (in >> modifier) {
        if (modifier == "shift")
          shift |= ssShift;
        else if (modifier == "ctrl")
          shift |= ssCtrl;
        else
          return where + "no modifier \"" + modifier + "\"";
      }
      fDesktop.KeyDown(*key, shift);
      fDesktop.KeyUp(*key, shift);
    } else if (command == "type") {
      std::string text;
      std::getline(in >> std::ws, text);
      fDesktop.Chars(text);
    } else if (command == "click" || command == "move") {
      if (!ReadInt(in, x, -100000, 100000) || !ReadInt(in, y, -100000, 100000))
        return where + command + " wants X Y";
      std::string button;
      in >> button;
      const TMouseButton b = button == "right" ? mbRight : mbLeft;
      fDesktop.MouseMove({x, y});
      if (command == "click") {
        fDesktop.MouseDown({x, y}, b);
        fDesktop.MouseUp({x, y}, b);
      }
    } else if (command == "wheel") {
      int delta = 0;
      if (!ReadInt(in, x, -100000, 100000) || !ReadInt(in, y, -100000, 100000) ||
          !ReadInt(in, delta, -1000, 1000))
        return where + "wheel wants X Y DELTA";
      fDesktop.MouseMove({x, y});
      fDesktop.MouseWheel({x, y}, delta * 120);
    } else if (command == "scheme") {
      std::string name;
      in >> name;
      if (!FindScheme(name)) return where + "no colour scheme \"" + name + "\"";
      SwitchScheme(name);
    } else if (command == "focus") {
      std::string code;
      in >> code;
      bool found = false;
      for (int row = 0; row < fGrid->RowCount() && !found; ++row)
        if (TMdsRecord* r = fGrid->RecordAt(row); r && VarToStr(r->GetDataN("SECCODE")) == code) {
          fGrid->MoveFocusTo({0, row}, false, {});
          found = true;
        }
      if (!found) return where + "no security \"" + code + "\" in the grid";
    } else if (command == "wait") {
      const std::string missing = WaitLoaded(fOptions.loadTimeoutMs);
      if (!missing.empty()) return where + "did not load: " + missing;
    } else if (command == "filter") {
      std::string column, relation, value;
      in >> column;
      if (column == "off") {
        SetFilter({}, prEQ, {});
      } else {
        in >> relation;
        std::getline(in >> std::ws, value);
        std::optional<TMdsRelation> rel;
        for (int i = 0; i <= prNS; ++i)
          if (RelationNames[static_cast<std::size_t>(i)] == relation)
            rel = static_cast<TMdsRelation>(i);
        if (!rel) return where + "no relation \"" + relation + "\"";
        if (!fStore->GetTable("SYS_EXTSECUNIQ")->GetColumns().Find(column))
          return where + "no column \"" + column + "\" in SYS_EXTSECUNIQ";
        SetFilter(column, *rel, value);
      }
    } else if (command == "interval") {
      std::string code;
      in >> code;
      const auto interval = IntervalOfCode(code);
      if (!interval) return where + "no candle interval \"" + code + "\"";
      SetInterval(*interval);
    } else if (command == "board") {
      std::string board;
      in >> board;
      const Variant keys[] = {Variant(board)};
      if (!fStore->GetTable("SYS_EXTBOARDS")->FindKey(keys))
        return where + "no board \"" + board + "\" in SYS_EXTBOARDS";
      fCombo->SelectValue(Variant(board));
    } else if (command == "export") {
      std::string target;
      std::getline(in >> std::ws, target);
      TdlgBaseLog* log = Log();
      if (!log || !log->Visible()) return where + "no request log is open (F3 opens it)";
      std::string text;
      for (const std::string& l : log->ExportLines(false)) text += l + "\n";
      if (target.empty() || !WriteFileAtomic(target, text, 0644, false))
        return where + "cannot write \"" + target + "\"";
    } else if (command == "searchbox") {
      std::string text;
      std::getline(in >> std::ws, text);
      TypeIntoSearchBox(text);
    } else if (command == "action") {
      std::string code;
      in >> code;
      TMdsContextAction* action = FindAction(code);
      if (!action) return where + "no action \"" + code + "\"";
      RunAction(*action);
    } else if (command == "menu") {
      std::string caption;
      std::getline(in >> std::ws, caption);
      if (caption.empty()) return where + "menu wants the caption of an entry";
      PickFromNextMenu(caption);
    } else if (command == "search") {
      std::string text;
      std::getline(in >> std::ws, text);
      if (const std::string problem = Search(text); !problem.empty()) return where + problem;
    } else if (command == "pause") {
      int ms = 0;
      if (!ReadInt(in, ms, 0, 10000)) return where + "pause wants 0..10000 ms";
      fDesktop.RunUntil([] { return false; }, static_cast<std::uint32_t>(ms));
    } else {
      return where + "no command \"" + command + "\"";
    }
    fDesktop.ProcessMessages();
  }
  const std::string missing = WaitLoaded(fOptions.loadTimeoutMs);
  if (!missing.empty()) return "after the script, did not load: " + missing;
  return {};
}

// --- the program -------------------------------------------------------------------------

int RunDemo(const DemoOptions& options) {
  MessageQueue::UI().BindToCurrentThread();
  TDesktop desktop;
  TDesktop::SetCurrent(&desktop);
  int code = 0;
  try {
#ifdef TARVO_DEMO_X11
    std::unique_ptr<TX11Presenter> presenter;
    if (!options.headless) {
      std::string why;
      presenter = TX11Presenter::TryCreate(desktop, {}, why);
      if (!presenter && !why.empty())
        std::fprintf(stderr, "tarvo_demo: %s; running on the headless desktop\n", why.c_str());
    }
#endif
    auto terminal = std::make_unique<Terminal>(options, desktop);
    terminal->Start();
    bool shownOnDisplay = false;
    std::unique_ptr<TPixelImage> closingShot;
    std::string screenshot = options.screenshot;
#ifdef TARVO_DEMO_X11
    if (presenter) {
      shownOnDisplay = true;
      presenter->OnCloseRequest = [&](WindowHandle) {
        if (!screenshot.empty()) {
          desktop.ProcessPaint();
          closingShot = desktop.Screenshot();
        }
        return true;
      };
      const std::uint32_t limit =
          options.seconds >= 0 ? static_cast<std::uint32_t>(options.seconds) * 1000u : UINT32_MAX;
      desktop.RunUntil([&] { return terminal->Form().closed; }, limit);
    }
#endif
    if (!shownOnDisplay) {
      // Not into the current folder (it may be the repository): beside the
      // demo's settings.
      if (screenshot.empty()) screenshot = LocalAppDataFolder() + "/TARVO/Demo/tarvo-demo.png";
      const std::string missing = terminal->WaitLoaded(options.loadTimeoutMs);
      if (!missing.empty()) {
        std::fprintf(stderr, "tarvo_demo: did not load within %u s: %s\n",
                     options.loadTimeoutMs / 1000, missing.c_str());
        code = 1;
      } else if (!options.script.empty()) {
        const std::string failure = terminal->RunScript(options.script);
        if (!failure.empty()) {
          std::fprintf(stderr, "tarvo_demo: %s\n", failure.c_str());
          code = 1;
        }
      }
    }
    if (!options.report.empty()) {
      if (!WriteFileAtomic(options.report, terminal->Report().Json(), 0644, false)) {
        std::fprintf(stderr, "tarvo_demo: cannot write %s\n", options.report.c_str());
        code = 1;
      }
    }
    if (!screenshot.empty() && (code == 0 || !shownOnDisplay)) {
      desktop.ProcessMessages();
      const auto image = closingShot ? std::move(closingShot) : desktop.Screenshot();
      if (!image->SavePNG(screenshot)) {
        std::fprintf(stderr, "tarvo_demo: cannot write %s\n", screenshot.c_str());
        code = 1;
      } else {
        std::printf("screenshot: %s\n", screenshot.c_str());
      }
    }
    terminal.reset();
#ifdef TARVO_DEMO_X11
    presenter.reset();
#endif
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarvo_demo: %s\n", e.what());
    code = 1;
  }
  TDesktop::SetCurrent(nullptr);
  return code;
}

}  // namespace tarvo::demo
