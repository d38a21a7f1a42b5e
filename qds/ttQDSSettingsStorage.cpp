/*
 * Keeps one XML settings document in memory and moves it between memory and a single file. Load
 * fills the document or leaves it empty. Callers reach elements through Root, EnsureRoot and
 * Child, and Save writes the whole document back. When the file cannot be read or parsed,
 * fProtectFile and fKeptAs make sure Save never replaces the user's only copy. The free functions
 * read and write typed attribute values on any node.
 */
#include "qds/ttQDSSettingsStorage.h"

#include <charconv>
#include <sstream>

#include "platform/core/Errors.h"
#include "platform/core/Files.h"
#include "platform/core/Format.h"
#include "platform/core/Text.h"
#include "qds/ttQDSPrimitives.h"

namespace tarvo {

TSettingsStorage::TSettingsStorage(std::string aFileName, std::string aRootName)
    : fFileName(std::move(aFileName)), fRootName(std::move(aRootName)) {}

bool TSettingsStorage::Load() {
  // Each Load starts from an empty document and clears the error text, the set-aside name and the
  // protection flag left by an earlier Load.
  fDocument.reset();
  fLastError.clear();
  fKeptAs.clear();
  fProtectFile = false;
  if (!platform::FileExists(fFileName)) return true;
  const std::optional<std::string> bytes = platform::ReadFileBytes(fFileName);
  if (!bytes) {
    fLastError = platform::SysErrorMessage(platform::GetLastError());
    // The file exists but cannot be read, so Save must not replace it with an empty document.
    fProtectFile = true;
    return false;
  }
  const pugi::xml_parse_result parsed = fDocument.load_buffer(bytes->data(), bytes->size());
  if (!parsed) {
    fDocument.reset();
    fLastError = platform::Format("%s at byte %d",
                                  {parsed.description(), static_cast<long long>(parsed.offset)});
    // Keep the user's file for whoever can mend it; the next save starts afresh.
    for (int n = 0; n < 100 && fKeptAs.empty(); ++n) {
      // The names tried are ".bad", then ".bad1" up to ".bad99". The loop stops at the first
      // rename that succeeds, or after 100 names.
      const std::string aside = fFileName + ".bad" + (n ? std::to_string(n) : "");
      if (platform::PathExists(aside)) continue;
      if (platform::RenameFile(fFileName, aside, false)) fKeptAs = aside;
    }
    if (fKeptAs.empty()) {
      fProtectFile = true;
      fLastError += "; the file could not be set aside and will not be overwritten";
    } else {
      fLastError += platform::Format("; the file was kept as \"%s\"", {fKeptAs});
    }
    return false;
  }
  return true;
}

void TSettingsStorage::Save() {
  // The protection counts only while the file is still there. Once it has been removed or renamed,
  // Save writes a new file.
  if (fProtectFile && platform::PathExists(fFileName))
    throw EQDSException(
        platform::Format("The settings file \"%s\" could not be read; it was not overwritten",
                         {fFileName}),
        fLastError);
  std::ostringstream out;
  fDocument.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
  if (!platform::WriteFileAtomic(fFileName, out.str(), 0600))
    throw EQDSException(platform::Format("The settings could not be saved to \"%s\"", {fFileName}),
                        platform::SysErrorMessage(platform::GetLastError()));
}

pugi::xml_node TSettingsStorage::Root() const {
  const pugi::xml_node root = fDocument.document_element();
  // A root element of another name counts as no root, so callers see none of these settings in
  // such a file.
  return root && fRootName == root.name() ? root : pugi::xml_node();
}

pugi::xml_node TSettingsStorage::EnsureRoot() {
  if (const pugi::xml_node root = Root()) return root;
  // The reset drops any root of another name and the old declaration before a fresh document is
  // built.
  fDocument.reset();
  pugi::xml_node decl = fDocument.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  return fDocument.append_child(fRootName.c_str());
}

pugi::xml_node TSettingsStorage::Child(pugi::xml_node Node, const char* Name) {
  pugi::xml_node child = Node.child(Name);
  return child ? child : Node.append_child(Name);
}

std::optional<std::string> ReadXmlString(pugi::xml_node Node, const char* Name) {
  const pugi::xml_attribute a = Node.attribute(Name);
  if (!a) return std::nullopt;
  return std::string(a.value());
}

std::optional<bool> ReadXmlBool(pugi::xml_node Node, const char* Name) {
  const auto text = ReadXmlString(Node, Name);
  if (!text) return std::nullopt;
  const std::string v = platform::Trim(*text);
  // Besides the spellings listed in the header, "-1" also reads as true.
  if (platform::SameTextAscii(v, "true") || v == "1" || platform::SameTextAscii(v, "yes") ||
      v == "-1")
    return true;
  if (platform::SameTextAscii(v, "false") || v == "0" || platform::SameTextAscii(v, "no"))
    return false;
  return std::nullopt;
}

std::optional<std::int64_t> ReadXmlInt(pugi::xml_node Node, const char* Name) {
  const auto text = ReadXmlString(Node, Name);
  if (!text) return std::nullopt;
  std::string v = platform::Trim(*text);
  // std::from_chars does not accept a leading '+', so one is removed first. A text such as "+-5"
  // then still fails.
  if (!v.empty() && v.front() == '+') v.erase(0, 1);
  std::int64_t n = 0;
  const auto r = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole trimmed text must be consumed and must fit in 64 bits. For example, " +42 " gives
  // 42, while "12abc" and a number out of range give nullopt.
  if (v.empty() || r.ec != std::errc() || r.ptr != v.data() + v.size()) return std::nullopt;
  return n;
}

void WriteXmlString(pugi::xml_node Node, const char* Name, std::string_view Value) {
  pugi::xml_attribute a = Node.attribute(Name);
  if (!a) a = Node.append_attribute(Name);
  // The copy supplies the NUL terminator that a string_view need not carry.
  a.set_value(std::string(Value).c_str());
}

void WriteXmlBool(pugi::xml_node Node, const char* Name, bool Value) {
  WriteXmlString(Node, Name, Value ? "true" : "false");
}

void WriteXmlInt(pugi::xml_node Node, const char* Name, std::int64_t Value) {
  WriteXmlString(Node, Name, std::to_string(Value));
}

}  // namespace tarvo
