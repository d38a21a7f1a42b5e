/*
 * Records one request's timing, outcome and answer, turns the finished record into a compact log
 * copy, and renders that copy as readable text. A TQDSEntry collects the answer body in its
 * accumulator through Write or CopyFrom, each of which moves the download end tick. A TQDSLogEntry
 * takes the record fields through CopyRecord and holds the answer either packed by PackAnswer
 * (LZ4, or zlib for very large bodies) or as it came compressed. LoadText unpacks that answer
 * through UnpackAnswer, which sends zlib forms to InflateAnswer, and lays JSON bodies out with
 * LayoutJSONText. SaveToStream and LoadFromStream must keep the same field order.
 */
#include "qds/ttQDSBaseLog.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <pugixml.hpp>

#include "platform/core/CodePage.h"
#include "platform/core/DateTime.h"
#include "platform/core/Text.h"
#include "platform/net/Lz4.h"

namespace tarvo {

// --- base entry --------------------------------------------------------------------

TQDSBaseEntry::TQDSBaseEntry()
    : fLocalStartTime(platform::Now()), fStartTime(platform::GetTickCount()) {}

// Only the end tick is stamped; every other field stays as it is.
void TQDSBaseEntry::Failed() {
  fDownloadEndedAt = platform::GetTickCount();
}

std::string TQDSBaseEntry::GetFormattedURL() const {
  std::string s = platform::Trim(InitialURL);
  // An address that already begins with either scheme keeps it; Secured only chooses the scheme
  // added to a bare one.
  if (!platform::StartsTextAscii(s, "http://") && !platform::StartsTextAscii(s, "https://"))
    s = (Secured ? "https://" : "http://") + s;
  const std::size_t hostStart = s.find("://") + 3;
  const std::size_t slash = s.find('/', hostStart);
  const std::string port = ":" + std::to_string(InitialPort);
  if (slash == std::string::npos) return s + port;
  return s.substr(0, slash) + port + s.substr(slash);
}

// --- request entry -----------------------------------------------------------------------

TQDSEntry::TQDSEntry(std::uint8_t MessageSession, std::string aEntityClassName, TDataFlag Flag,
                     TJobFlags aJobFlags)
    : fAccumulator(std::make_unique<TQDSMemoryStream>()),
      fSession(MessageSession),
      fDataFlag(Flag),
      fJobFlags(aJobFlags) {
  // Supported is set true here, while the base constructor leaves it false.
  fEntityClassName = std::move(aEntityClassName);
  Supported = true;
}

std::size_t TQDSEntry::Write(const void* Buffer, std::size_t Count) {
  // Each write moves the end tick, so DownloadEndedAt marks when the last bytes arrived.
  fAccumulator->Write(Buffer, Count);
  fDownloadEndedAt = platform::GetTickCount();
  return Count;
}

std::size_t TQDSEntry::Write(std::string&& Bytes) {
  // The size is taken before the move, because the move may leave Bytes empty.
  const std::size_t count = Bytes.size();
  fAccumulator->Write(std::move(Bytes));
  fDownloadEndedAt = platform::GetTickCount();
  return count;
}

std::size_t TQDSEntry::CopyFrom(TQDSStream& Source, std::size_t Count) {
  // Pieces of 1 MiB bound the temporary buffer, and a smaller Count allocates only Count bytes.
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  std::string buffer(std::min(Count, kPiece), '\0');
  std::size_t copied = 0;
  while (copied < Count) {
    const std::size_t want = std::min(Count - copied, kPiece);
    const std::size_t got = Source.Read(buffer.data(), want);
    // A short read still writes what it got before the throw below, so the accumulator keeps the
    // partial answer.
    fAccumulator->Write(buffer.data(), got);
    copied += got;
    // The tick is moved after every piece, so a long copy keeps DownloadEndedAt current.
    fDownloadEndedAt = platform::GetTickCount();
    if (got < want) throw EQDSException("Stream read error");
  }
  // This is also reached with Count 0, where no piece is read but the tick is still set.
  fDownloadEndedAt = platform::GetTickCount();
  return copied;
}

namespace {

// Only h1 to h3 count as headings, and their text is taken whole.
bool IsHeading(const char* name) {
  return platform::SameTextAscii(name, "h1") || platform::SameTextAscii(name, "h2") ||
         platform::SameTextAscii(name, "h3");
}

// The next node of a walk over the tree below top, children first unless
// skipChildren; an empty node when the walk is over. No recursion, so any
// nesting is safe.
pugi::xml_node NextNode(pugi::xml_node node, pugi::xml_node top, bool skipChildren) {
  // Example: from a leaf with no sibling, the walk climbs to the parent and takes the parent's
  // next sibling. Reaching top ends the walk, so the siblings of top are never visited.
  if (!skipChildren && node.first_child()) return node.first_child();
  while (node && node != top) {
    if (node.next_sibling()) return node.next_sibling();
    node = node.parent();
  }
  return {};
}

// PCDATA and CDATA both count as text, while comments and processing instructions are passed over.
bool IsText(pugi::xml_node node) {
  return node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata;
}

// All the text below an element, in document order.
std::string WholeText(pugi::xml_node element) {
  std::string text;
  // The walk starts at element with its children allowed, covers every descendant and ends when it
  // climbs back to element.
  for (pugi::xml_node n = NextNode(element, element, false); n; n = NextNode(n, element, false))
    if (IsText(n)) text += n.value();
  return text;
}

// Headings give their whole text; other elements the texts found below them.
std::string CollectTexts(pugi::xml_node root) {
  std::string result;
  // Pieces are trimmed, empty ones dropped and the rest joined with CR LF, so whitespace between
  // tags leaves no blank lines.
  auto add = [&result](std::string_view text) {
    const std::string piece = platform::Trim(text);
    if (piece.empty()) return;
    if (!result.empty()) result += "\r\n";
    result += piece;
  };
  pugi::xml_node n = root;
  while (n) {
    bool skip = false;
    // A heading adds all the text below it as one piece, and its subtree is skipped so those texts
    // are not added again. Example: <div><h1>A<b>B</b></h1><p>C</p></div> gives "AB" then "C".
    if (n.type() == pugi::node_element && IsHeading(n.name())) {
      add(WholeText(n));
      skip = true;
    } else if (IsText(n)) {
      add(n.value());
    }
    n = NextNode(n, root, skip);
  }
  return result;
}

// LF -> CR LF where it is not one already.
std::string WithCrLf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A LF at the start, or after anything but CR, gets a CR, while CR LF pairs stay. Example:
    // "a\nb\r\nc" becomes "a\r\nb\r\nc".
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

}  // namespace

std::string TQDSEntry::AccumulatorAsString() const {
  if (!fAccumulator) return {};
  // The body is sanitized first because pugixml is told to read it as UTF-8.
  std::string result = SanitizeUtf8(fAccumulator->Bytes());
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed =
      doc.load_buffer(result.data(), result.size(), pugi::parse_default, pugi::encoding_utf8);
  if (parsed) {
    if (const pugi::xml_node root = doc.document_element()) {
      std::string collected = CollectTexts(root);
      // When the page has no text at all, the sanitized body stays, though its line breaks are
      // still turned to CR LF.
      if (!collected.empty()) result = std::move(collected);
      result = WithCrLf(result);
    }
    // A document that parses but has no root element returns the sanitized body unchanged.
    return result;
  }
  // Not XML: an HTML page still tells its story in its title.
  const std::string lower = platform::AsciiLowerCase(result);
  const std::size_t open = lower.find("<title>");
  // Without an opening tag, or without a closing one after it, the whole body is returned.
  if (open == std::string::npos) return result;
  const std::size_t start = open + 7;
  const std::size_t close = lower.find("</title>", start);
  if (close == std::string::npos) return result;
  return result.substr(start, close - start);
}

// --- log entry -------------------------------------------------------------------------

TQDSLogEntry::TQDSLogEntry(const TQDSEntry* Source)
    : TQDSEntry(Source ? Source->Session() : 0, "Log", TDataFlag::ldUnknown, TJobFlags()) {
  // A null Source leaves the empty entry made by the base constructor, with no fDataIn, so
  // LoadText shows "NO DATA SAVED".
  if (!Source) return;
  CopyRecord(*Source);
  std::string packed;
  // The accumulator is packed here, so an exception from PackAnswer leaves the constructor.
  fDataInForm = PackAnswer(Source->Accumulator().Bytes(), packed);
  fDataIn = std::make_unique<TQDSMemoryStream>(std::move(packed));
}

TQDSLogEntry::TQDSLogEntry(const TQDSEntry& Source, std::string Packed, TQDSPackedForm Form)
    : TQDSEntry(Source.Session(), "Log", TDataFlag::ldUnknown, TJobFlags()) {
  CopyRecord(Source);
  Packed.shrink_to_fit();  // a received body carries its buffer's growth room
  fDataIn = std::make_unique<TQDSMemoryStream>(std::move(Packed));
  fDataInForm = Form;
}

void TQDSLogEntry::CopyRecord(const TQDSEntry& Source) {
  fLocalStartTime = Source.LocalStartTime();
  fStartTime = Source.StartTime();
  DownloadStartedAt = Source.DownloadStartedAt;
  fDownloadEndedAt = Source.DownloadEndedAt();
  ParsingEndedAt = Source.ParsingEndedAt;
  TarvoPassport = Source.TarvoPassport;
  AuthRequest = Source.AuthRequest;
  fEntityClassName = Source.EntityClassName();
  ServerTime = Source.ServerTime;
  Reason = Source.Reason;
  LastModified = Source.LastModified;
  ETag = Source.ETag;
  fJobFlags = Source.JobFlags();
  Secured = Source.Secured;
  Signature = Source.Signature;
  fMethod = Source.Method;
  Handle = Source.Handle;
  InitialURL = Source.InitialURL;
  InitialPort = Source.InitialPort;
  Msg = Source.Msg;
  RequestStatus = Source.RequestStatus;
  StatusMessage = Source.StatusMessage;
  Supported = Source.Supported;
  // fSize is the decoded length of the answer, and LoadText hands it to Inflate as the exact size
  // to expect.
  fSize = static_cast<std::int64_t>(Source.Accumulator().Size());

  const std::vector<std::uint8_t>& sent = Source.GetPostBody();
  const std::string_view sentBytes(reinterpret_cast<const char*>(sent.data()), sent.size());
  // The sent body is kept as it is when it is valid UTF-8, and otherwise converted from the code
  // page.
  fDataOut = IsValidUtf8(sentBytes) ? std::string(sentBytes) : platform::FromCodePage(sentBytes);
}

void TQDSLogEntry::SaveToStream(TQDSStream& Stream) const {
  // The order and width of every field here must match LoadFromStream, or every later field is
  // read from the wrong bytes.
  WriteDouble(Stream, fLocalStartTime);
  WriteU32(Stream, fStartTime);
  WriteU32(Stream, fDownloadEndedAt);
  WriteU8(Stream, static_cast<std::uint8_t>(TarvoPassport));
  WriteU8(Stream, AuthRequest ? 1 : 0);
  WriteU16(Stream, Handle);
  WriteI32(Stream, RequestStatus);
  WriteDouble(Stream, fComprK);
  EncodeStringToStream(fEntityClassName, Stream);
  EncodeStringToStream(InitialURL, Stream);
  EncodeStringToStream(Msg, Stream);
  EncodeStringToStream(StatusMessage, Stream);
  WriteU32(Stream, DownloadStartedAt);
  WriteU32(Stream, ParsingEndedAt);
}

bool TQDSLogEntry::LoadFromStream(TQDSStream& Stream) {
  try {
    fLocalStartTime = ReadDouble(Stream);
    fStartTime = ReadU32(Stream);
    fDownloadEndedAt = ReadU32(Stream);
    const std::uint8_t passport = ReadU8(Stream);
    // A passport byte above mprGranted rejects the record, so the cast below only yields values up
    // to mprGranted.
    if (passport > static_cast<std::uint8_t>(TTarvoPassportReply::mprGranted)) return false;
    TarvoPassport = static_cast<TTarvoPassportReply>(passport);
    AuthRequest = ReadU8(Stream) != 0;
    Handle = ReadU16(Stream);
    RequestStatus = ReadI32(Stream);
    fComprK = ReadDouble(Stream);
    fEntityClassName = DecodedStringFromStream(Stream);
    InitialURL = DecodedStringFromStream(Stream);
    Msg = DecodedStringFromStream(Stream);
    StatusMessage = DecodedStringFromStream(Stream);
    DownloadStartedAt = ReadU32(Stream);
    ParsingEndedAt = ReadU32(Stream);
    return true;
  } catch (const EQDSException&) {
    return false;
  }
}

namespace {

// This line separates the sent part from the received part in the text view.
const std::string kDashLine(54, '-');

void AddBody(const std::string& body, std::vector<std::string>& lines) {
  // Only a body whose first byte is '{' is laid out as JSON; one that starts with '[' or with
  // blanks stays a single line.
  if (!body.empty() && body.front() == '{')
    LayoutJSONText(body, lines);
  else
    lines.push_back(body);
}

// Exactly size bytes of a saved answer, or EQDSException.
std::string Inflate(const std::string& packed, TQDSPackedForm form, std::int64_t size) {
  // A negative size is refused here, before the cast could turn it into a huge limit.
  if (size < 0) throw EQDSException("Bad size of a saved answer");
  std::string out;
  // size serves as both the limit and the exact length required, so a result that is shorter or
  // longer counts as damage.
  if (UnpackAnswer(packed, form, static_cast<std::size_t>(size), out) != TAnswerDecoding::adDone ||
      out.size() != static_cast<std::size_t>(size))
    throw EQDSException("The saved answer is damaged");
  return out;
}

}  // namespace

void TQDSLogEntry::LoadText(std::vector<std::string>& MemoStrings) const {
  std::vector<std::string> lines;
  // The decoded size tells whether an answer came: packed by the log an
  // empty one still takes a few bytes, kept as it came it may take fewer or
  // more.
  if (fDataIn && fDataIn->Size() > 0 && fSize != 0) {
    // The "Sent:" part appears only when a body was sent; otherwise the answer's lines stand
    // alone.
    if (!fDataOut.empty()) {
      lines.push_back("Sent:");
      AddBody(fDataOut, lines);
      lines.push_back(kDashLine);
      lines.push_back("Received:");
    }
    try {
      const std::string bytes = Inflate(fDataIn->Bytes(), fDataInForm, fSize);
      // Invalid UTF-8 is read as code-page text, as CopyRecord does for the sent body.
      const std::string text = IsValidUtf8(bytes) ? bytes : platform::FromCodePage(bytes);
      std::size_t start = 0;
      // Each LF ends a line and a CR just before it is dropped; these complete lines are added
      // without JSON layout.
      for (std::size_t lf = text.find('\n'); lf != std::string::npos; lf = text.find('\n', start)) {
        std::size_t end = lf;
        if (end > start && text[end - 1] == '\r') --end;
        lines.push_back(text.substr(start, end - start));
        start = lf + 1;
      }
      // Only the text after the last LF goes through AddBody, so a JSON answer on a single line is
      // laid out but one spread over several lines is not.
      const std::string rest = text.substr(start);
      if (!rest.empty()) AddBody(rest, lines);
    } catch (const std::exception&) {
      lines.push_back("INVALID DATA");
    }
  } else if (!fDataOut.empty()) {
    lines.push_back("Sent:");
    AddBody(fDataOut, lines);
    lines.push_back(kDashLine);
    lines.push_back("NO DATA RECEIVED");
  } else {
    lines.push_back("NO DATA SAVED");
  }
  // The lines become the memo's whole text: a line that holds line breaks of
  // its own shows as several.
  std::string whole;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) whole += "\r\n";
    whole += lines[i];
  }
  MemoStrings = platform::SplitLines(whole);
}

// --- JSON layout ----------------------------------------------------------------------

void LayoutJSONText(std::string_view Text, std::vector<std::string>& Lines) {
  // Capping the indent keeps lines short at any depth, while the open stack itself still grows
  // with each level.
  static constexpr std::size_t kMaxIndentLevels = 64;
  auto indent = [](std::size_t depth) {
    return std::string(2 * std::min(depth, kMaxIndentLevels), ' ');
  };

  // Only its size is used, as the depth; a closer of either kind ends the innermost level.
  std::vector<char> open;  // the opening bracket of each level entered
  std::size_t start = 0;
  bool inString = false;
  std::size_t pos = 0;
  while (pos < Text.size()) {
    const char c = Text[pos];
    if (c == '"') {
      inString = !inString;
      ++pos;
      continue;
    }
    if (inString) {
      ++pos;
      continue;
    }
    const std::size_t depth = open.size();
    if (c == ',') {
      // The text since the last break, up to and including the comma, becomes one line at the
      // current depth. Example: {"a":1,"b":[2]} gives "{", "  "a":1,", "  "b":[", "    2", "  ]",
      // "}".
      Lines.push_back(indent(depth) + std::string(Text.substr(start, pos + 1 - start)));
      start = ++pos;
    } else if (c == '{' || c == '[') {
      Lines.push_back(indent(depth) + std::string(Text.substr(start, pos + 1 - start)));
      open.push_back(c);
      start = ++pos;
    } else if ((c == '}' || c == ']') && depth > 0) {
      // The level ends: its last text, then the bracket on the parent's line.
      if (pos > start)
        Lines.push_back(indent(depth) + std::string(Text.substr(start, pos - start)));
      const char closer = c;
      open.pop_back();
      ++pos;
      // A comma right after a closer stays on the closer's line, so the next element does not
      // start with it.
      if (pos < Text.size() && Text[pos] == ',') {
        Lines.push_back(indent(depth - 1) + closer + ',');
        ++pos;
      } else {
        Lines.push_back(indent(depth - 1) + closer);
      }
      start = pos;
    } else {
      // Text, and at the outermost level a stray closing bracket: kept as text.
      ++pos;
    }
  }
  // Text after the last break, including text left inside an unclosed string, becomes the final
  // line at the depth still open.
  if (start < Text.size()) Lines.push_back(indent(open.size()) + std::string(Text.substr(start)));
}

// --- decoding answers --------------------------------------------------------------------

int WindowBitsOf(TQDSPackedForm Form) {
  // In zlib, 16 + MAX_WBITS expects a gzip header, a negative value reads raw deflate with no
  // header, and MAX_WBITS alone expects a zlib header.
  switch (Form) {
    case TQDSPackedForm::pfGzip:
      return 16 + MAX_WBITS;
    case TQDSPackedForm::pfRawDeflate:
      return -MAX_WBITS;
    case TQDSPackedForm::pfZlib:
    case TQDSPackedForm::pfLZ4:
      break;
  }
  return MAX_WBITS;
}

namespace {

constexpr std::size_t kLz4Header = 4;  // the decoded length, little-endian

}  // namespace

TQDSPackedForm PackAnswer(std::string_view Body, std::string& Packed) {
  Packed.clear();
  // A body larger than one LZ4 block falls through to zlib below.
  if (Body.size() <= platform::Lz4MaxBlockInput()) {
    // Each worker packs into a buffer of its own that stays (for answers up
    // to a few MB): a new one per answer would cost zeroing and page faults
    // for room the packed bytes never use.
    constexpr std::size_t kKeptScratch = std::size_t{8} << 20;
    thread_local std::string kept;
    std::string once;
    const std::size_t bound = platform::Lz4PackBound(Body.size());
    // Bounds above 8 MiB use a one-off buffer, so the kept thread buffer never grows past 8 MiB.
    std::string& scratch = bound <= kKeptScratch ? kept : once;
    if (scratch.size() < bound) scratch.resize(bound);
    // A return of zero means packing failed; otherwise the first n scratch bytes are the block.
    const std::size_t n = platform::Lz4PackBlock(Body, scratch.data(), scratch.size());
    if (n == 0) throw EQDSException("The answer could not be compressed for the request log");
    // Only as large as the packed bytes: the log keeps many entries.
    Packed.reserve(kLz4Header + n);
    const auto size = static_cast<std::uint32_t>(Body.size());
    // The decoded length is written low byte first, the layout UnpackAnswer reads back.
    for (int i = 0; i < 4; ++i) Packed.push_back(static_cast<char>((size >> (8 * i)) & 0xFF));
    Packed.append(scratch.data(), n);
    return TQDSPackedForm::pfLZ4;
  }
  // compressBound gives the worst-case size, compress2 lowers length to the bytes it actually
  // wrote, and the string is then cut to that length.
  uLongf length = compressBound(static_cast<uLong>(Body.size()));
  Packed.assign(length, '\0');
  if (compress2(reinterpret_cast<Bytef*>(Packed.data()), &length,
                reinterpret_cast<const Bytef*>(Body.data()), static_cast<uLong>(Body.size()),
                Z_BEST_SPEED) != Z_OK)
    throw EQDSException("The answer could not be compressed for the request log");
  Packed.resize(length);
  Packed.shrink_to_fit();
  return TQDSPackedForm::pfZlib;
}

TAnswerDecoding UnpackAnswer(const std::string& Packed, TQDSPackedForm Form, std::size_t Limit,
                             std::string& Out) {
  Out.clear();
  // Every form except LZ4 is a zlib stream and goes to InflateAnswer; its NothingDecoded result is
  // not needed here.
  if (Form != TQDSPackedForm::pfLZ4) {
    bool nothing = true;
    return InflateAnswer(Packed, WindowBitsOf(Form), Limit, Out, nothing);
  }
  // With no more than the 4-byte header there is no block, and that counts as damage.
  if (Packed.size() <= kLz4Header) return TAnswerDecoding::adDamaged;
  const auto* h = reinterpret_cast<const unsigned char*>(Packed.data());
  const std::size_t size = h[0] | (h[1] << 8) | (h[2] << 16) | (std::size_t{h[3]} << 24);
  const std::string_view block(Packed.data() + kLz4Header, Packed.size() - kLz4Header);
  // The declared length is checked before the buffer is made for it.
  if (size > platform::Lz4MaxDecoded(block.size())) return TAnswerDecoding::adDamaged;
  if (size > Limit) return TAnswerDecoding::adTooLarge;
  std::string out(size, '\0');
  // Out is assigned only on success, so every failure leaves it as it was cleared above.
  if (!platform::Lz4UnpackBlock(block, out.data(), out.size())) return TAnswerDecoding::adDamaged;
  Out = std::move(out);
  return TAnswerDecoding::adDone;
}

TAnswerDecoding InflateAnswer(const std::string& Source, int WindowBits, std::size_t Limit,
                              std::string& Out, bool& NothingDecoded) {
  NothingDecoded = true;
  Out.clear();
  z_stream z{};
  if (inflateInit2(&z, WindowBits) != Z_OK) return TAnswerDecoding::adDamaged;
  // Deflate never packs more than 1032 bytes into one.
  const std::size_t most = Source.size() > Limit / 1032 ? Limit : Source.size() * 1032;
  // The first guess is four times the input size, again capped by most without multiplying past
  // it.
  std::size_t guess = Source.size() > most / 4 ? most : Source.size() * 4;
  // A gzip member ends with its length modulo 2^32 in the last 4 bytes. Below 18 bytes there is no
  // room for the 10-byte header and the 8-byte trailer.
  if (WindowBits > MAX_WBITS && Source.size() >= 18) {
    const auto* t = reinterpret_cast<const unsigned char*>(Source.data() + Source.size() - 4);
    const std::size_t size = t[0] | (t[1] << 8) | (t[2] << 16) | (std::size_t{t[3]} << 24);
    if (size > 0) guess = std::min(size, most);
  }
  // A trailer is the sender's word: beyond this the buffer grows only as
  // data really decodes.
  guess = std::min<std::size_t>(guess, std::size_t{64} << 20);
  // The buffer starts at 8 KiB or more, so small inputs do not begin with a tiny buffer.
  Out.resize(std::max<std::size_t>(guess, 8192));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(Source.data()));
  std::size_t inLeft = Source.size(), used = 0;
  TAnswerDecoding result = TAnswerDecoding::adDone;
  for (;;) {
    // The buffer doubles when it is full, but never beyond Limit + 1, since one byte past the
    // limit is enough to see that the answer is too large.
    if (used == Out.size()) Out.resize(std::min(used * 2, Limit + 1));
    // Chunks are capped at 1 GiB because zlib's avail_in and avail_out are uInt counters.
    const auto inChunk = static_cast<uInt>(std::min<std::size_t>(inLeft, 1u << 30));
    const auto outChunk = static_cast<uInt>(std::min<std::size_t>(Out.size() - used, 1u << 30));
    z.avail_in = inChunk;
    z.next_out = reinterpret_cast<Bytef*>(Out.data() + used);
    z.avail_out = outChunk;
    const int rc = inflate(&z, Z_NO_FLUSH);
    // Input consumed and output produced are measured from what inflate left in avail_in and
    // avail_out.
    inLeft -= inChunk - z.avail_in;
    used += outChunk - z.avail_out;
    if (outChunk != z.avail_out) NothingDecoded = false;
    // Decoding past Limit stops at once, and Out is cut back to Limit bytes below.
    if (used > Limit) {
      result = TAnswerDecoding::adTooLarge;
      break;
    }
    if (rc == Z_STREAM_END) {
      // A gzip answer may come in several members; bytes after the end that
      // start no member are not part of the answer.
      const auto* next = reinterpret_cast<const unsigned char*>(z.next_in);
      // 0x1F 0x8B are the gzip magic bytes. inflateReset keeps the window bits, so the next member
      // is read as gzip and appended after the bytes already decoded.
      if (WindowBits > MAX_WBITS && inLeft >= 2 && next[0] == 0x1F && next[1] == 0x8B &&
          inflateReset(&z) == Z_OK)
        continue;
      break;
    }
    // With no input taken and no output given, inflate cannot make progress, and without this
    // check the loop would never end.
    const bool stuck = inChunk == z.avail_in && outChunk == z.avail_out;
    // Z_BUF_ERROR alone is not an error here. Input that is used up while output room is still
    // left means the stream was cut off.
    if ((rc != Z_OK && rc != Z_BUF_ERROR) || (inLeft == 0 && z.avail_out > 0) || stuck) {
      // A decoding error, or the input ended before the stream did.
      result = TAnswerDecoding::adDamaged;
      break;
    }
  }
  inflateEnd(&z);
  // With adTooLarge, used can be larger than Limit, so only Limit bytes are kept; after damage,
  // whatever decoded is kept.
  Out.resize(std::min(used, Limit));
  // The answer is kept (and logged) for a while: not with its growth room.
  if (Out.capacity() - Out.size() > Out.size() / 4) Out.shrink_to_fit();
  return result;
}

}  // namespace tarvo
