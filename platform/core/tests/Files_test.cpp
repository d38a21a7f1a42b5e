/*
 * Tests the portable file layer: path-name helpers, existence and attribute queries, folder
 * creation and removal, delete, rename and copy, atomic whole-file writes, sorted folder listing,
 * FileStream, and no-follow calls for folders that other users may change. Each test works inside
 * a Sandbox folder, and after a call fails it reads GetLastError to check for the Windows code of
 * the same meaning, telling a missing file apart from a missing folder on the way. FaultInjection
 * rules match a path pattern, ignoring case, together with an operation kind, and make calls fail
 * before they touch the disk; threads share these rules. Symbolic links are planted again and
 * again to check that writes replace a link and do not write through it.
 */
#include "platform/core/Files.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <map>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/core/Errors.h"
#include "testing/Sandbox.h"

namespace tarvo::platform {
namespace {

using tarvo::testing::Sandbox;

// lstat reports on the entry itself, so a link gives its own bits; the mask keeps the set-id and
// sticky bits, and a failed lstat gives 0xFFFFFFFF, which no masked mode can equal, so any
// comparison with a real mode fails.
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0xFFFFFFFF;
  return st.st_mode & 07777;
}

// lstat is used so the answer is about the entry, not its target; a path that cannot be examined
// gives false.
bool IsLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Names of the entries of a folder, hidden ones included: to see that no
// temporary file was left behind.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> out;
  // ListFiles returns entries in folded-name order, so these vectors can be compared directly with
  // sorted lists.
  for (const auto& e : ListFiles(folder)) out.push_back(e.name);
  return out;
}

// Sets the umask for one scope.
class ScopedUmask {
 public:
  // umask returns the mask that was in force before, and the destructor puts it back, even when an
  // ASSERT leaves the test early.
  explicit ScopedUmask(mode_t mask) : fOld(::umask(mask)) {}
  ~ScopedUmask() { ::umask(fOld); }

 private:
  // The mask that was in force before this object was made.
  mode_t fOld;
};

// --- names ---------------------------------------------------------------------

TEST(FileNames, SplitAndJoin) {
  struct Case {
    const char* path;
    const char* name;
    const char* folder;
    const char* ext;
  };
  // Only the last dot of the name part counts ("archive.tar.gz" gives ".gz"), the folder part
  // keeps its trailing slash, and a path ending in "/" has an empty name.
  const Case cases[] = {
      {"/opt/tarvo/TarvoUpdater", "TarvoUpdater", "/opt/tarvo/", ""},
      {"/opt/tarvo/update.log", "update.log", "/opt/tarvo/", ".log"},
      {"a.b/c", "c", "a.b/", ""},  // a dot in the folder is no extension
      {"archive.tar.gz", "archive.tar.gz", "", ".gz"},
      {"folder/", "", "folder/", ""},
      {"Russian.tvu.lng", "Russian.tvu.lng", "", ".lng"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ExtractFileName(c.path), c.name);
    EXPECT_EQ(ExtractFilePath(c.path), c.folder);
    EXPECT_EQ(ExtractFileExt(c.path), c.ext);
  }
  // ChangeFileExt works on the name part only: it replaces an existing extension, appends one when
  // there is none, and an empty new extension removes the old one.
  EXPECT_EQ(ChangeFileExt("/a.b/file.txt", ".bak"), "/a.b/file.bak");
  EXPECT_EQ(ChangeFileExt("/a.b/file", ".bak"), "/a.b/file.bak");
  EXPECT_EQ(ChangeFileExt("file.txt", ""), "file");

  EXPECT_EQ(IncludeTrailingPathDelimiter("/opt"), "/opt/");
  EXPECT_EQ(IncludeTrailingPathDelimiter("/opt/"), "/opt/");
  EXPECT_EQ(IncludeTrailingPathDelimiter(""), "");  // never the root by accident
  // Every trailing slash is removed, so "/opt//" gives "/opt", but a lone "/" stays because
  // removing it would leave no root.
  EXPECT_EQ(ExcludeTrailingPathDelimiter("/opt//"), "/opt");
  EXPECT_EQ(ExcludeTrailingPathDelimiter("/"), "/");
  // JoinPath leaves exactly one slash between the parts, and an empty folder gives the name
  // unchanged.
  EXPECT_EQ(JoinPath("/opt/", "/x"), "/opt/x");
  EXPECT_EQ(JoinPath("/opt", "x"), "/opt/x");
  EXPECT_EQ(JoinPath("", "x"), "x");
}

// Backslashes become slashes, "." and empty components are dropped, and ".." removes the component
// before it. For "a/../../b", "a" is removed by the first "..", and the second would climb above
// the start, so the result is nullopt. An empty result, an absolute path, a UNC path or a path
// with a drive letter is refused too.
TEST(FileNames, SanitizeRelativePath) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"bin\\TarvoTrade", "bin/TarvoTrade"},
      {"lib/x/y.so", "lib/x/y.so"},
      {"a\\.\\b//c", "a/b/c"},
      {"a/../b", "b"},  // stays inside: allowed, resolved
      {"a/b/", "a/b"},
      {"", std::nullopt},
      {".", std::nullopt},
      {"a/..", std::nullopt},
      {"..", std::nullopt},
      {"../etc/passwd", std::nullopt},
      {"a/../../b", std::nullopt},
      {"a\\..\\..\\b", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"\\\\server\\share\\x", std::nullopt},
      {"C:\\Windows", std::nullopt},
      {"c:relative", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SanitizeRelativePath(c.in), c.out);
  }
  // The string_view with an explicit length keeps the embedded NUL, which a C string literal would
  // cut at "a".
  EXPECT_EQ(SanitizeRelativePath(std::string_view("a\0b", 3)), std::nullopt);
}

// Case is folded letter by letter, Cyrillic included, "?" takes one code point, and a mask ending
// in ".*" also takes names with no dot, so "setup.*" matches "setup". The "*abd" row can only
// match if the matcher backtracks after the first "ab". The long last row has many stars and no
// possible match, so it must end with false.
TEST(FileNames, MatchesMask) {
  struct Case {
    const char* name;
    const char* mask;
    bool match;
  };
  const Case cases[] = {
      {"Russian.tvu.lng", "*.*.lng", true},
      {"Russian.LNG", "*.*.lng", false},  // one dot only
      {"RUSSIAN.TVU.LNG", "*.*.lng", true},
      {"README", "*.*", true},  // "*.*" takes names without a dot, as on Windows
      {"setup", "setup.*", true},
      {"setup.exe", "setup.*", true},
      {"setup", "setup.exe", false},
      {"abc", "a?c", true},
      {"ac", "a?c", false},
      {"aЖc", "a?c", true},                  // "?" is one code point, not one byte
      {"ОТЧЁТ.txt", "отчёт.*", true},        // Cyrillic folds too
      {"Straße.txt", "STRASSE.txt", false},  // simple folding only: ß is one letter
      {"a*b", "a*b", true},
      {"anything", "*", true},
      {"", "*", true},
      {"x", "", false},
      {"abcabcabd", "*abd", true},  // needs backtracking
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*a*c", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " ~ " + c.mask);
    EXPECT_EQ(MatchesMask(c.name, c.mask), c.match);
  }
  // Bytes that are not UTF-8 count as one character each and match only themselves.
  EXPECT_TRUE(
      MatchesMask("a\xFF"
                  "b",
                  "a?b"));
  // The invalid byte must match itself exactly while the ASCII letter after it still folds, "b"
  // against "B".
  EXPECT_TRUE(
      MatchesMask("a\xFF"
                  "b",
                  "a\xFF"
                  "B"));
  // Two different invalid bytes never match each other.
  EXPECT_FALSE(
      MatchesMask("a\xFF"
                  "b",
                  "a\xFE"
                  "b"));
}

TEST(FileNames, ExecutablePath) {
  // This only holds when the test binary is named platform_tests; ExecutableFolder equals the
  // folder part of ExecutablePath, trailing slash included.
  EXPECT_EQ(ExtractFileName(ExecutablePath()), "platform_tests");
  EXPECT_EQ(ExecutableFolder(), ExtractFilePath(ExecutablePath()));
  EXPECT_TRUE(DirectoryExists(ExecutableFolder()));
}

// --- queries and attributes ----------------------------------------------------------

TEST(FileQueries, ExistenceAndErrors) {
  Sandbox box;
  const std::string file = box.WriteFile("d/f.txt", "12345");
  const std::string dir = box.Path("d");

  EXPECT_TRUE(FileExists(file));
  EXPECT_FALSE(DirectoryExists(file));
  EXPECT_TRUE(PathExists(file));
  // FileSize gives the byte count of a file and nullopt for a folder.
  EXPECT_EQ(FileSize(file), 5u);

  EXPECT_TRUE(DirectoryExists(dir));
  EXPECT_FALSE(FileExists(dir));
  EXPECT_TRUE(PathExists(dir));
  EXPECT_EQ(FileSize(dir), std::nullopt);

  // A missing file and a missing folder on the way are told apart, as on Windows.
  EXPECT_FALSE(FileExists(box.Path("d/missing")));
  // "d" exists but "d/missing" does not, which gives ERROR_FILE_NOT_FOUND; for "nowhere/missing"
  // the folder itself is missing, so the checks below expect ERROR_PATH_NOT_FOUND.
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(PathExists(box.Path("nowhere/missing")));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(FileSize(box.Path("nowhere/missing")), std::nullopt);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

  // A link to a file is a file.
  ASSERT_EQ(::symlink(file.c_str(), box.Path("link").c_str()), 0);
  // FileExists follows the link and answers for its target.
  EXPECT_TRUE(FileExists(box.Path("link")));
}

TEST(FileQueries, ReadOnlyIsTheWriteBit) {
  Sandbox box;
  const std::string file = box.WriteFile("f.txt", "x");
  ASSERT_EQ(::chmod(file.c_str(), 0664), 0);
  EXPECT_FALSE(IsReadOnly(file));

  // Starting from 0664, all three write bits go and leave 0444; clearing the flag then gives 0644,
  // so the group write bit removed here does not come back.
  ASSERT_TRUE(SetReadOnly(file, true));
  EXPECT_TRUE(IsReadOnly(file));
  EXPECT_EQ(ModeOf(file), 0444u);  // nobody writes a read-only file

  ASSERT_TRUE(SetReadOnly(file, false));
  EXPECT_FALSE(IsReadOnly(file));
  EXPECT_EQ(ModeOf(file), 0644u);  // only the owner gets write back

  EXPECT_FALSE(SetReadOnly(box.Path("missing"), true));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(FileQueries, AttributesOfALinkLeaveItsTargetAlone) {
  Sandbox box;
  const std::string target = box.WriteFile("outside/secret", "x");
  ASSERT_EQ(::chmod(target.c_str(), 0444), 0);
  const std::string link = box.Path("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);

  // IsReadOnly answers for the link entry, not for its 0444 target, and SetReadOnly on the link
  // succeeds without changing the target's mode, which the last check confirms.
  EXPECT_FALSE(IsReadOnly(link));
  EXPECT_TRUE(SetReadOnly(link, false));
  EXPECT_EQ(ModeOf(target), 0444u);
}

TEST(FileQueries, SetExecutableAddsOnlyTheOwnersBit) {
  Sandbox box;
  const std::string file = box.WriteFile("setup.sh", "#!/bin/sh\n");
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  ASSERT_TRUE(SetExecutable(file));
  // Only the owner's execute bit is added, so 0640 becomes 0740.
  EXPECT_EQ(ModeOf(file), 0740u);  // group and others gain nothing

  const std::string target = box.WriteFile("outside/tool", "x");
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  const std::string link = box.Path("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  struct Case {
    std::string path;
    std::uint32_t code;
  } refused[] = {
      {link, ERROR_ACCESS_DENIED},  // never through a link
      {box.MakeDir("folder"), ERROR_ACCESS_DENIED},
      {box.Path("missing"), ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : refused) {
    // The last error is zeroed before each call so the code checked afterwards can only come from
    // that call.
    SetLastError(0);
    EXPECT_FALSE(SetExecutable(c.path)) << c.path;
    EXPECT_EQ(GetLastError(), c.code) << c.path;
  }
  // The refused call through the link left the target at 0644.
  EXPECT_EQ(ModeOf(target), 0644u);
}

TEST(FileQueries, SetHiddenNeedsAnExistingPath) {
  Sandbox box;
  const std::string file = box.WriteFile("f", "x");
  const unsigned mode = ModeOf(file);
  // Hiding changes neither the mode nor the name here; the call only needs an existing path and
  // fails with ERROR_FILE_NOT_FOUND otherwise.
  EXPECT_TRUE(SetHidden(file, true));
  EXPECT_TRUE(SetHidden(file, false));
  EXPECT_EQ(ModeOf(file), mode);
  EXPECT_EQ(Names(box.Root()), std::vector<std::string>{"f"});  // no rename to a dot name
  EXPECT_FALSE(SetHidden(box.Path("missing"), false));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// --- folders --------------------------------------------------------------------------

TEST(Folders, ForceDirectoriesCreatesEveryParent) {
  Sandbox box;
  const std::string deep = box.Path("a/b/c/d");
  // A trailing slash is accepted, and a second call on a folder that already exists returns true.
  ASSERT_TRUE(ForceDirectories(deep + "/"));
  EXPECT_TRUE(DirectoryExists(deep));
  EXPECT_TRUE(ForceDirectories(deep));  // already there

  box.WriteFile("file", "x");
  // A file in the way gives ERROR_ALREADY_EXISTS, and nothing can be created below a file.
  EXPECT_FALSE(ForceDirectories(box.Path("file")));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(ForceDirectories(box.Path("file/sub")));
  EXPECT_FALSE(DirectoryExists(box.Path("file/sub")));
  // An empty path is refused.
  EXPECT_FALSE(ForceDirectories(""));
}

TEST(Folders, CreateAndRemove) {
  Sandbox box;
  const std::string dir = box.Path("d");
  // CreateDir makes one level only: an existing folder gives ERROR_ALREADY_EXISTS, and a missing
  // parent gives ERROR_PATH_NOT_FOUND without any parent being made.
  EXPECT_TRUE(CreateDir(dir));
  EXPECT_FALSE(CreateDir(dir));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(CreateDir(box.Path("x/y")));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

  box.WriteFile("d/f", "x");
  // RemoveDir refuses a folder that still has entries, with ERROR_DIR_NOT_EMPTY, and leaves those
  // entries in place.
  EXPECT_FALSE(RemoveDir(dir));
  EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
  EXPECT_TRUE(FileExists(box.Path("d/f")));
  ASSERT_TRUE(DeleteFile(box.Path("d/f")));
  EXPECT_TRUE(RemoveDir(dir));
  EXPECT_FALSE(DirectoryExists(dir));
}

// --- delete, rename, copy ------------------------------------------------------------

TEST(FileChanges, DeleteFileNeverTakesAFolderOrALinkTarget) {
  Sandbox box;
  const std::string file = box.WriteFile("f", "x");
  ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
  EXPECT_TRUE(DeleteFile(file));  // read-only does not stop it on Linux
  EXPECT_FALSE(PathExists(file));

  box.MakeDir("dir");
  // DeleteFile never removes a folder; it reports ERROR_ACCESS_DENIED and the folder remains.
  EXPECT_FALSE(DeleteFile(box.Path("dir")));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(DirectoryExists(box.Path("dir")));

  const std::string target = box.WriteFile("target", "keep");
  ASSERT_EQ(::symlink(target.c_str(), box.Path("link").c_str()), 0);
  // Only the link entry goes; its target keeps its content.
  EXPECT_TRUE(DeleteFile(box.Path("link")));
  EXPECT_FALSE(IsLink(box.Path("link")));
  EXPECT_EQ(box.ReadFile("target"), "keep");

  // As in the queries, a missing last component and a missing parent give different codes.
  EXPECT_FALSE(DeleteFile(box.Path("missing")));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(DeleteFile(box.Path("nowhere/missing")));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST(FileChanges, RenameReplacesOnlyWhenAsked) {
  Sandbox box;
  const std::string a = box.WriteFile("a", "A");
  const std::string b = box.WriteFile("b", "B");

  // With the third argument false, an existing target stops the rename with ERROR_ALREADY_EXISTS
  // and both files keep their content; the call without that argument replaces the target.
  EXPECT_FALSE(RenameFile(a, b, false));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(box.ReadFile("a"), "A");
  EXPECT_EQ(box.ReadFile("b"), "B");

  EXPECT_TRUE(RenameFile(a, b));
  EXPECT_FALSE(PathExists(a));
  EXPECT_EQ(box.ReadFile("b"), "A");

  EXPECT_TRUE(RenameFile(b, box.Path("c"), false));
  EXPECT_EQ(box.ReadFile("c"), "A");

  EXPECT_FALSE(RenameFile(box.Path("missing"), box.Path("d")));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // A missing destination folder gives ERROR_PATH_NOT_FOUND and leaves the source where it was.
  EXPECT_FALSE(RenameFile(box.Path("c"), box.Path("nowhere/d")));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(box.ReadFile("c"), "A");
}

TEST(FileChanges, CopyKeepsContentPermissionsAndTime) {
  Sandbox box;
  ScopedUmask umask(077);  // the copy's bits must come from the source, not the umask
  std::string bytes(300000, '\0');
  // The bytes vary along the file, so a copy that drops, repeats or reorders a block does not
  // compare equal.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  const std::string from = box.WriteFile("src/prog", bytes);
  // 04755 includes the set-user-id bit, which the copy must leave off.
  ASSERT_EQ(::chmod(from.c_str(), 04755), 0);
  // The first entry sets the access time and the second the modification time; only the second is
  // checked on the copy, and only to the whole second.
  const struct timespec times[2] = {{1000000000, 0}, {1200000000, 500}};
  ASSERT_EQ(::utimensat(AT_FDCWD, from.c_str(), times, 0), 0);
  box.MakeDir("dst");

  ASSERT_TRUE(CopyFile(from, box.Path("dst/prog")));
  EXPECT_EQ(box.ReadFile("dst/prog"), bytes);
  EXPECT_EQ(ModeOf(box.Path("dst/prog")), 0755u);  // set-id bits are not copied
  struct stat st {};
  ASSERT_EQ(::stat(box.Path("dst/prog").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
  // The destination folder holds only the copy, so no temporary file is left beside it.
  EXPECT_EQ(Names(box.Path("dst")), std::vector<std::string>{"prog"});

  // A read-only target is replaced too.
  ASSERT_EQ(::chmod(box.Path("dst/prog").c_str(), 0444), 0);
  box.WriteFile("src/other", "other");
  ASSERT_TRUE(CopyFile(box.Path("src/other"), box.Path("dst/prog")));
  EXPECT_EQ(box.ReadFile("dst/prog"), "other");
}

TEST(FileChanges, CopyFailIfExistsLeavesTheTarget) {
  Sandbox box;
  const std::string from = box.WriteFile("a", "new");
  const std::string to = box.WriteFile("b", "old");
  // With failIfExists true an existing target gives ERROR_FILE_EXISTS, not the
  // ERROR_ALREADY_EXISTS that RenameFile reports, and the target keeps its old content.
  EXPECT_FALSE(CopyFile(from, to, true));
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  EXPECT_EQ(box.ReadFile("b"), "old");
  EXPECT_TRUE(CopyFile(from, box.Path("c"), true));
  EXPECT_EQ(box.ReadFile("c"), "new");
  // No temporary file is left from either the refused call or the successful one.
  EXPECT_EQ(Names(box.Root()), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(FileChanges, CopyReplacesALinkAtTheTargetInsteadOfWritingThroughIt) {
  Sandbox box;
  const std::string victim = box.WriteFile("victim", "precious");
  const std::string link = box.Path("dst/file");
  box.MakeDir("dst");
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  const std::string from = box.WriteFile("src", "payload");

  // Afterwards dst/file is a regular file holding the payload, and the file the link pointed at
  // keeps its content.
  ASSERT_TRUE(CopyFile(from, link));
  EXPECT_FALSE(IsLink(link));
  EXPECT_EQ(box.ReadFile("dst/file"), "payload");
  EXPECT_EQ(box.ReadFile("victim"), "precious");

  // With failIfExists a link (even a dangling one) counts as an existing target.
  ASSERT_EQ(::symlink(box.Path("nowhere").c_str(), box.Path("dst/dangling").c_str()), 0);
  EXPECT_FALSE(CopyFile(from, box.Path("dst/dangling"), true));
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  // The refused copy did not create the dangling link's target either.
  EXPECT_FALSE(PathExists(box.Path("nowhere")));
}

TEST(FileChanges, CopyErrors) {
  Sandbox box;
  const std::string from = box.WriteFile("a", "x");
  box.MakeDir("dir");
  struct Case {
    std::string from, to;
    std::uint32_t code;
  };
  // A source that is a folder gives ERROR_ACCESS_DENIED; a missing folder gives
  // ERROR_PATH_NOT_FOUND on either side.
  const Case cases[] = {
      {box.Path("missing"), box.Path("b"), ERROR_FILE_NOT_FOUND},
      {box.Path("nowhere/missing"), box.Path("b"), ERROR_PATH_NOT_FOUND},
      {box.Path("dir"), box.Path("b"), ERROR_ACCESS_DENIED},
      {from, box.Path("nowhere/b"), ERROR_PATH_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    EXPECT_FALSE(CopyFile(c.from, c.to));
    EXPECT_EQ(GetLastError(), c.code);
  }
  // After every failure the sandbox holds only what it held before, with no partial target and no
  // temporary file.
  EXPECT_EQ(Names(box.Root()), (std::vector<std::string>{"a", "dir"}));
}

// --- whole files ---------------------------------------------------------------------

TEST(WholeFiles, AtomicWriteAndRead) {
  Sandbox box;
  ScopedUmask umask(077);  // exactly the mode asked for, not what the umask leaves
  const std::string path = box.Path("data.bin");
  // The explicit length keeps the leading NUL byte, which would otherwise end the string at once;
  // the CR and LF show that line endings are not translated.
  const std::string bytes("\0\xFF\r\n\x01", 5);

  ASSERT_TRUE(WriteFileAtomic(path, bytes));
  EXPECT_EQ(ReadFileBytes(path), bytes);
  // Even under umask 077 the default mode comes out as 0644, so the mode cannot have been left to
  // the umask.
  EXPECT_EQ(ModeOf(path), 0644u);

  // The third argument sets the mode, and rewriting an existing file also changes its mode.
  ASSERT_TRUE(WriteFileAtomic(path, "second", 0600));
  EXPECT_EQ(ReadFileBytes(path), "second");
  EXPECT_EQ(ModeOf(path), 0600u);

  // Empty content leaves an empty file, not a missing one.
  ASSERT_TRUE(WriteFileAtomic(path, ""));
  EXPECT_EQ(ReadFileBytes(path), "");
  EXPECT_EQ(Names(box.Root()), std::vector<std::string>{"data.bin"});
}

TEST(WholeFiles, AtomicWriteReplacesALinkAndFailsCleanly) {
  Sandbox box;
  const std::string victim = box.WriteFile("victim", "precious");
  ASSERT_EQ(::symlink(victim.c_str(), box.Path("link").c_str()), 0);
  // The link is replaced by a regular file holding "new", and its target is untouched.
  ASSERT_TRUE(WriteFileAtomic(box.Path("link"), "new"));
  EXPECT_FALSE(IsLink(box.Path("link")));
  EXPECT_EQ(box.ReadFile("victim"), "precious");

  EXPECT_FALSE(WriteFileAtomic(box.Path("nowhere/f"), "x"));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

  box.MakeDir("dir");
  // A folder at the target path is refused with ERROR_ACCESS_DENIED and is still there afterwards.
  EXPECT_FALSE(WriteFileAtomic(box.Path("dir"), "x"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(DirectoryExists(box.Path("dir")));

  // A failed write leaves the old content and no temporary file.
  box.WriteFile("kept", "old");
  // From here on, every Write step on a path ending in "/kept" fails with ERROR_DISK_FULL.
  FaultInjection::Add("*/kept", FileOp::Write, ERROR_DISK_FULL);
  EXPECT_FALSE(WriteFileAtomic(box.Path("kept"), "new"));
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
  EXPECT_EQ(box.ReadFile("kept"), "old");
  // The sorted listing has no temporary file beside "kept".
  EXPECT_EQ(Names(box.Root()), (std::vector<std::string>{"dir", "kept", "link", "victim"}));
}

TEST(WholeFiles, ReadErrors) {
  Sandbox box;
  box.MakeDir("dir");
  EXPECT_EQ(ReadFileBytes(box.Path("missing")), std::nullopt);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // A folder gives ERROR_ACCESS_DENIED instead of content.
  EXPECT_EQ(ReadFileBytes(box.Path("dir")), std::nullopt);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // A pipe would block a reader for ever; it is refused instead.
  ASSERT_EQ(::mkfifo(box.Path("fifo").c_str(), 0600), 0);
  // The call returns with ERROR_ACCESS_DENIED and does not wait for a writer on the pipe.
  EXPECT_EQ(ReadFileBytes(box.Path("fifo")), std::nullopt);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

// --- listing -------------------------------------------------------------------------

TEST(Listing, SortedByFoldedNameWithMask) {
  Sandbox box;
  for (const char* name :
       {"b.lng", "A.lng", "a.lng", "C.txt", "Ёж.lng", "ёж.lng", "ж.lng", ".hidden.lng"})
    box.WriteFile(name, name);
  // A folder whose name ends in .lng is listed and matched by a mask just like a file.
  box.MakeDir("Sub.lng");

  std::vector<std::string> names;
  // "A.lng" and "a.lng" fold alike, so byte order puts "A" first. The dot sorts before letters, so
  // ".hidden.lng" comes first. The Cyrillic names follow the Latin ones, and "ж.lng" comes before
  // "Ёж.lng" because folded ж (U+0436) comes before ё (U+0451).
  for (const auto& e : ListFiles(box.Root())) names.push_back(e.name);
  // Case-folded order first, then byte order between names that fold alike.
  EXPECT_EQ(names, (std::vector<std::string>{".hidden.lng", "A.lng", "a.lng", "b.lng", "C.txt",
                                             "Sub.lng", "ж.lng", "Ёж.lng", "ёж.lng"}));

  // The mask ignores case, so "*.LNG" takes the seven .lng files plus the folder Sub.lng, 8 in
  // all, and leaves out C.txt.
  const auto lng = ListFiles(box.Root(), "*.LNG");
  ASSERT_EQ(lng.size(), 8u);
  for (const auto& e : lng) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.isDirectory, e.name == "Sub.lng");
    // Each file was written with its own name as content, so its size equals the byte length of
    // its name; folders report 0.
    EXPECT_EQ(e.size, e.isDirectory ? 0u : e.name.size());
  }
  EXPECT_TRUE(ListFiles(box.Root(), "*.none").empty());
}

TEST(Listing, LinksReportTheirTargetAndThemselves) {
  Sandbox box;
  box.MakeDir("dir");
  box.WriteFile("file", "12345");
  ASSERT_EQ(::symlink(box.Path("dir").c_str(), box.Path("to-dir").c_str()), 0);
  ASSERT_EQ(::symlink(box.Path("file").c_str(), box.Path("to-file").c_str()), 0);
  ASSERT_EQ(::symlink(box.Path("nowhere").c_str(), box.Path("dangling").c_str()), 0);
  std::map<std::string, FileEntry> byName;
  // operator[] would add a missing name with default values, so the size check comes first to make
  // sure all five names were listed.
  for (const auto& e : ListFiles(box.Root())) byName[e.name] = e;
  ASSERT_EQ(byName.size(), 5u);
  // isDirectory and size describe the link's target, while isLink describes the entry itself; a
  // dangling link is listed as a link that is not a folder, not as an error.
  EXPECT_TRUE(byName["to-dir"].isDirectory && byName["to-dir"].isLink);
  EXPECT_TRUE(!byName["to-file"].isDirectory && byName["to-file"].isLink);
  EXPECT_EQ(byName["to-file"].size, 5u);
  EXPECT_TRUE(!byName["dangling"].isDirectory && byName["dangling"].isLink);
  EXPECT_TRUE(byName["dir"].isDirectory && !byName["dir"].isLink);
  EXPECT_FALSE(byName["file"].isLink);
}

TEST(Listing, UnreadableFolders) {
  Sandbox box;
  box.MakeDir("empty");
  box.WriteFile("file", "x");
  // TryListFiles tells an empty folder, an empty vector, from a failure, nullopt with the last
  // error set; a file instead of a folder gives ERROR_DIRECTORY.
  const auto empty = TryListFiles(box.Path("empty"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  EXPECT_EQ(TryListFiles(box.Path("missing")), std::nullopt);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(TryListFiles(box.Path("file")), std::nullopt);
  EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
  // ListFiles gives an empty list on failure but still sets the last error.
  EXPECT_TRUE(ListFiles(box.Path("nowhere/missing")).empty());
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

// --- fault injection ------------------------------------------------------------------

TEST(FaultInjection, EveryOperationConsultsIt) {
  Sandbox box;
  const std::string file = box.WriteFile("dir/file", "content");
  const std::string dir = box.Path("dir");
  struct Case {
    const char* what;
    FileOp op;
    std::function<bool()> call;
  };
  // Each row names a call, the FileOp it must consult and a lambda that returns true on success.
  // Rows with the same call but different ops show that each step is consulted: ReadFileBytes
  // checks Open and Read, WriteFileAtomic checks Write and Create, and FileStream CreateNew checks
  // Create and Delete.
  const Case cases[] = {
      {"FileExists", FileOp::Attributes, [&] { return FileExists(file); }},
      {"DirectoryExists", FileOp::Attributes, [&] { return DirectoryExists(dir); }},
      {"PathExists", FileOp::Attributes, [&] { return PathExists(file); }},
      {"FileSize", FileOp::Attributes, [&] { return FileSize(file).has_value(); }},
      {"SetReadOnly", FileOp::Attributes, [&] { return SetReadOnly(file, false); }},
      {"SetHidden", FileOp::Attributes, [&] { return SetHidden(file, false); }},
      {"SetExecutable", FileOp::Attributes, [&] { return SetExecutable(file); }},
      {"ForceDirectories", FileOp::CreateDir,
       [&] { return ForceDirectories(box.Path("dir/new/deep")); }},
      {"CreateDir", FileOp::CreateDir, [&] { return CreateDir(box.Path("dir/new")); }},
      {"RemoveDir", FileOp::RemoveDir, [&] { return RemoveDir(box.Path("dir/empty")); }},
      {"DeleteFile", FileOp::Delete, [&] { return DeleteFile(file); }},
      {"RenameFile", FileOp::Rename, [&] { return RenameFile(file, box.Path("dir/renamed")); }},
      {"CopyFile", FileOp::Copy, [&] { return CopyFile(file, box.Path("dir/copy")); }},
      {"ReadFileBytes/Open", FileOp::Open, [&] { return ReadFileBytes(file).has_value(); }},
      {"ReadFileBytes/Read", FileOp::Read, [&] { return ReadFileBytes(file).has_value(); }},
      {"WriteFileAtomic", FileOp::Write, [&] { return WriteFileAtomic(file, "changed"); }},
      {"WriteFileAtomic/Create", FileOp::Create, [&] { return WriteFileAtomic(file, "changed"); }},
      {"TryListFiles", FileOp::List, [&] { return TryListFiles(dir).has_value(); }},
      {"FileStream Read", FileOp::Open,
       [&] {
         FileStream s;
         return s.Open(file, FileStream::Mode::Read);
       }},
      {"FileStream CreateNew", FileOp::Create,
       [&] {
         FileStream s;
         return s.Open(file, FileStream::Mode::CreateNew);
       }},
      {"FileStream CreateNew/Delete", FileOp::Delete,
       [&] {
         FileStream s;
         return s.Open(file, FileStream::Mode::CreateNew);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // dir/empty is made again for each row because the RemoveDir row removes it.
    box.MakeDir("dir/empty");
    // A rule for another operation does not disturb this one.
    FaultInjection::Add("*", c.op == FileOp::Copy ? FileOp::Rename : FileOp::Copy, ERROR_CRC);
    FaultInjection::Add("*/DIR/*", c.op, ERROR_WRITE_PROTECT);  // the pattern ignores case
    FaultInjection::Add(box.Path("dir"), c.op, ERROR_WRITE_PROTECT);
    SetLastError(0);
    EXPECT_FALSE(c.call());
    EXPECT_EQ(GetLastError(), ERROR_WRITE_PROTECT);
    // Clear removes every rule, so the retry below runs without them.
    FaultInjection::Clear();
    // Nothing happened on disk.
    EXPECT_EQ(box.ReadFile("dir/file"), "content");
    EXPECT_EQ(Names(dir), (std::vector<std::string>{"empty", "file"}));
    // Success once the rules are gone shows that the failure came only from the rules.
    EXPECT_TRUE(c.call()) << "passes again once the rules are cleared";
    // The file's content is restored and anything the successful call made is removed, so every
    // row starts from the same state.
    box.WriteFile("dir/file", "content");
    for (const char* extra : {"dir/renamed", "dir/copy"}) DeleteFile(box.Path(extra));
    // "deep" goes before "new" because RemoveDir only takes an empty folder; failures on entries
    // that were never made are ignored.
    for (const char* extra : {"dir/new/deep", "dir/new"}) RemoveDir(box.Path(extra));
  }
}

TEST(FaultInjection, CountsAndOrder) {
  Sandbox box;
  const std::string file = box.WriteFile("f", "x");
  FaultInjection::Add("*/F", FileOp::Read, ERROR_READ_FAULT, 2);
  FaultInjection::Add("*", FileOp::Any, ERROR_SHARING_VIOLATION, 1);

  EXPECT_EQ(FaultInjection::Check(file, FileOp::Read), ERROR_READ_FAULT);
  EXPECT_EQ(FaultInjection::Check(file, FileOp::Read), ERROR_READ_FAULT);
  EXPECT_EQ(FaultInjection::Check(file, FileOp::Read),
            ERROR_SHARING_VIOLATION);  // "Any" covers Read
  EXPECT_EQ(FaultInjection::Check(file, FileOp::Read), 0u);
  // With both counts used up, the real read goes through.
  EXPECT_EQ(ReadFileBytes(file), "x");

  FaultInjection::Add("*", FileOp::Delete, ERROR_ACCESS_DENIED, 0);  // adds nothing
  EXPECT_TRUE(DeleteFile(file));
}

TEST(FaultInjection, OneShotRulesFireOnceUnderConcurrency) {
  Sandbox box;
  std::atomic<bool> stop{false};
  // hits is atomic because all three checker threads and the main thread increment it.
  std::atomic<int> hits{0};
  std::vector<std::thread> checkers;
  for (int t = 0; t < 3; ++t)
    checkers.emplace_back([&] {
      while (!stop.load())
        if (FaultInjection::Check("/x/file", FileOp::Write) == ERROR_DISK_FULL) ++hits;
    });
  // Each of the 200 one-shot rules must fire exactly once, whichever thread consumes it, so the
  // hits must add up to exactly 200.
  for (int i = 0; i < 200; ++i) FaultInjection::Add("/x/*", FileOp::Write, ERROR_DISK_FULL, 1);
  stop = true;
  // After the threads stop, the rules they did not consume are drained here on the main thread and
  // counted too.
  for (auto& t : checkers) t.join();
  while (FaultInjection::Check("/x/file", FileOp::Write) != 0) ++hits;
  EXPECT_EQ(hits.load(), 200);
}

// --- streams --------------------------------------------------------------------------

TEST(FileStream, CreateNewReplacesTheFileWithMode0644) {
  Sandbox box;
  // Umasks 0, 022 and 077 must all give the same 0644.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    ScopedUmask umask(mask);
    // The file is written again each round with longer content and mode 0666, so CreateNew must
    // both truncate the file and reset its mode.
    const std::string path = box.WriteFile("update.log", "old content that is longer");
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    FileStream s;
    ASSERT_TRUE(s.Open(path, FileStream::Mode::CreateNew));
    EXPECT_EQ(ModeOf(path), 0644u);
    // A size of 0 straight after opening shows the old content is gone.
    EXPECT_EQ(s.Size(), 0u);
    ASSERT_TRUE(s.Write("new"));
    // A CreateNew stream can also read: seeking back to 0 and reading up to 16 bytes gives the 3
    // just written.
    ASSERT_TRUE(s.Seek(0));
    char buf[16] = {};
    EXPECT_EQ(s.Read(buf, sizeof buf), 3);
    EXPECT_EQ(std::string(buf, 3), "new");
    EXPECT_TRUE(s.Flush());
    s.Close();
    EXPECT_EQ(box.ReadFile("update.log"), "new");
  }
}

TEST(FileStream, CreateNewNeverFollowsALink) {
  Sandbox box;
  const std::string victim = box.WriteFile("victim", "precious");
  ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
  const std::string path = box.Path("shared/update.log");
  box.MakeDir("shared");
  ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);

  FileStream s;
  // CreateNew over a link puts a new regular file in place of the link; the file the link pointed
  // at keeps its content and its mode 0600.
  ASSERT_TRUE(s.Open(path, FileStream::Mode::CreateNew));
  ASSERT_TRUE(s.Write("log"));
  s.Close();
  EXPECT_FALSE(IsLink(path));
  EXPECT_EQ(box.ReadFile("shared/update.log"), "log");
  EXPECT_EQ(box.ReadFile("victim"), "precious");
  EXPECT_EQ(ModeOf(victim), 0600u);

  box.MakeDir("shared/folder");
  // The same stream object can be opened again after Close.
  EXPECT_FALSE(s.Open(box.Path("shared/folder"), FileStream::Mode::CreateNew));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(DirectoryExists(box.Path("shared/folder")));
  EXPECT_FALSE(s.Open(box.Path("nowhere/x"), FileStream::Mode::CreateNew));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST(FileStream, OpenExistingFiles) {
  Sandbox box;
  const std::string path = box.WriteFile("f", "0123456789");
  {
    FileStream s;
    // Append writes after the existing 10 bytes, which makes 12.
    ASSERT_TRUE(s.Open(path, FileStream::Mode::Append));
    ASSERT_TRUE(s.Write("AB"));
  }
  EXPECT_EQ(box.ReadFile("f"), "0123456789AB");
  {
    FileStream s;
    ASSERT_TRUE(s.Open(path, FileStream::Mode::ReadWrite));
    // ReadWrite keeps the content and overwrites it in place: "xy" at offset 2 replaces bytes 2
    // and 3, so the size stays 12.
    ASSERT_TRUE(s.Seek(2));
    ASSERT_TRUE(s.Write("xy"));
    EXPECT_EQ(s.Size(), 12u);
    // A negative offset is refused with ERROR_INVALID_PARAMETER.
    EXPECT_FALSE(s.Seek(-1));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  EXPECT_EQ(box.ReadFile("f"), "01xy456789AB");
  {
    FileStream s;
    ASSERT_TRUE(s.Open(path, FileStream::Mode::Read));
    std::string all;
    char buf[5];
    // Read returns the number of bytes read, 0 at end of file and -1 on error, hence a signed
    // type; with a 5-byte buffer the 12 bytes come as 5, 5 and 2, then 0.
    long long n;
    while ((n = s.Read(buf, sizeof buf)) > 0) all.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(n, 0);
    EXPECT_EQ(all, "01xy456789AB");
    EXPECT_FALSE(s.Write("no"));  // opened for reading only
  }
  FileStream s;
  EXPECT_FALSE(s.Open(box.Path("missing"), FileStream::Mode::Read));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(s.Open(box.Path("missing"), FileStream::Mode::ReadWrite));  // never creates
  EXPECT_FALSE(PathExists(box.Path("missing")));
  box.MakeDir("dir");
  // Every mode that opens an existing file refuses a folder.
  for (auto mode :
       {FileStream::Mode::Read, FileStream::Mode::ReadWrite, FileStream::Mode::Append}) {
    EXPECT_FALSE(s.Open(box.Path("dir"), mode));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  }
  ASSERT_EQ(::mkfifo(box.Path("fifo").c_str(), 0600), 0);
  EXPECT_FALSE(s.Open(box.Path("fifo"), FileStream::Mode::Read));  // returns at once
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(FileStream, WritingNeverFollowsALink) {
  Sandbox box;
  const std::string victim = box.WriteFile("victim", "precious");
  ASSERT_EQ(::symlink(victim.c_str(), box.Path("link").c_str()), 0);
  FileStream s;
  for (auto mode : {FileStream::Mode::ReadWrite, FileStream::Mode::Append}) {
    // The modes that write refuse a link with ERROR_ACCESS_DENIED, while CreateNew replaces it and
    // Read follows it.
    EXPECT_FALSE(s.Open(box.Path("link"), mode));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  }
  EXPECT_EQ(box.ReadFile("victim"), "precious");
  EXPECT_TRUE(s.Open(box.Path("link"), FileStream::Mode::Read));  // reading through a link is fine
}

TEST(FileStream, ClosedStreamsAndMoves) {
  Sandbox box;
  FileStream closed;
  char c;
  // A default-constructed stream is closed: Read gives -1 with ERROR_INVALID_HANDLE, the other
  // calls fail, Size is nullopt, and Close does nothing.
  EXPECT_EQ(closed.Read(&c, 1), -1);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(closed.Write("x"));
  EXPECT_FALSE(closed.Seek(0));
  EXPECT_FALSE(closed.Flush());
  EXPECT_EQ(closed.Size(), std::nullopt);
  closed.Close();

  const std::string path = box.Path("f");
  FileStream a;
  ASSERT_TRUE(a.Open(path, FileStream::Mode::CreateNew));
  // The moved-from stream is closed with an empty Path, and the file stays open in the new object.
  FileStream b(std::move(a));
  EXPECT_FALSE(a.IsOpen());
  EXPECT_EQ(a.Path(), "");
  EXPECT_TRUE(b.IsOpen());
  EXPECT_EQ(b.Path(), path);
  FileStream d;
  ASSERT_TRUE(d.Open(box.WriteFile("other", "o"), FileStream::Mode::Read));
  // Move assignment onto a stream that already holds another open file; the moved-in file is then
  // written.
  d = std::move(b);
  EXPECT_EQ(d.Path(), path);
  ASSERT_TRUE(d.Write("moved"));
  d.Close();
  EXPECT_EQ(box.ReadFile("f"), "moved");
}

TEST(FileStream, InjectedWriteFailure) {
  Sandbox box;
  FileStream s;
  ASSERT_TRUE(s.Open(box.Path("log"), FileStream::Mode::CreateNew));
  ASSERT_TRUE(s.Write("first "));
  // A count of 1 makes only the next Write fail, so the file ends up as "first second" without
  // "lost".
  FaultInjection::Add("*/log", FileOp::Write, ERROR_DISK_FULL, 1);
  EXPECT_FALSE(s.Write("lost"));
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
  EXPECT_TRUE(s.Write("second"));
  FaultInjection::Add("*/log", FileOp::Read, ERROR_READ_FAULT, 1);
  ASSERT_TRUE(s.Seek(0));
  char buf[4];
  // The injected read fault gives -1 and the stored code.
  EXPECT_EQ(s.Read(buf, sizeof buf), -1);
  EXPECT_EQ(GetLastError(), ERROR_READ_FAULT);
  s.Close();
  EXPECT_EQ(box.ReadFile("log"), "first second");
}

// --- no-follow access for shared folders ----------------------------------------------

TEST(NoFollow, StatReportsTheEntryItself) {
  Sandbox box;
  const std::string file = box.WriteFile("f", "x");
  const std::string folder = box.MakeDir("d");
  ASSERT_EQ(::symlink(file.c_str(), box.Path("l").c_str()), 0);
  // StatNoFollow reports the entry's own kind, so a link to a file is Link.
  EXPECT_EQ(StatNoFollow(file)->kind, EntryStatus::Kind::File);
  EXPECT_EQ(StatNoFollow(folder)->kind, EntryStatus::Kind::Folder);
  EXPECT_EQ(StatNoFollow(box.Path("l"))->kind, EntryStatus::Kind::Link);
  EXPECT_EQ(StatNoFollow(file)->owner, CurrentUserId());
  // A missing entry gives an empty result and ERROR_FILE_NOT_FOUND.
  EXPECT_FALSE(StatNoFollow(box.Path("none")));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // IsTrustedOwner accepts user id 0 and the current user and refuses any other id.
  EXPECT_TRUE(IsTrustedOwner(0));
  EXPECT_TRUE(IsTrustedOwner(CurrentUserId()));
  EXPECT_FALSE(IsTrustedOwner(CurrentUserId() + 4242));
}

// Whatever is not a plain, singly linked file of a trusted owner within the
// bound is refused, and what is refused is not read.
TEST(NoFollow, ReadTrustedFileRefusesWhatCouldBeSomeoneElses) {
  Sandbox box;
  const std::string file = box.WriteFile("own.txt", "mine");
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  unsigned mode = 0;
  // The size bound is inclusive: 4 bytes with a bound of 4 are read, while a bound of 3 gives
  // ERROR_FILE_TOO_LARGE; the mode comes back through the optional pointer.
  EXPECT_EQ(ReadTrustedFile(file, 4, &mode), "mine");
  EXPECT_EQ(mode, 0640u);
  EXPECT_FALSE(ReadTrustedFile(file, 3));
  EXPECT_EQ(GetLastError(), ERROR_FILE_TOO_LARGE);

  const std::string secret = box.WriteFile("secret.txt", "private");
  ASSERT_EQ(::symlink(secret.c_str(), box.Path("link").c_str()), 0);
  // The hard link gives secret.txt a link count of 2, so both of its names are refused.
  ASSERT_EQ(::link(secret.c_str(), box.Path("hard").c_str()), 0);
  ASSERT_EQ(::mkfifo(box.Path("fifo").c_str(), 0600), 0);
  const std::string foreign = box.WriteFile("foreign.txt", "theirs");
  // The owner is only changed when running as user 0; otherwise the foreign-owner row is left out.
  const bool canChown = CurrentUserId() == 0 && ::chown(foreign.c_str(), 65534, 65534) == 0;
  struct Case {
    std::string path;
    std::uint32_t code;
  };
  std::vector<Case> cases = {{box.Path("link"), ERROR_ACCESS_DENIED},
                             {box.Path("hard"), ERROR_ACCESS_DENIED},
                             {secret, ERROR_ACCESS_DENIED},  // it has a second link now
                             {box.Path("fifo"), ERROR_ACCESS_DENIED},
                             {box.Root(), ERROR_ACCESS_DENIED},
                             {box.Path("none"), ERROR_FILE_NOT_FOUND},
                             {box.Path("none/x"), ERROR_PATH_NOT_FOUND}};
  if (canChown) cases.push_back({foreign, ERROR_ACCESS_DENIED});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The out value starts at 0777, so each refusal is shown to leave it unwritten.
    unsigned untouched = 0777;
    EXPECT_FALSE(ReadTrustedFile(c.path, 1024, &untouched));
    EXPECT_EQ(GetLastError(), c.code);
    EXPECT_EQ(untouched, 0777u);
  }
  // The leading "*" also covers the folder part, so the rule matches the full path of own.txt.
  FaultInjection::Add("*own.txt", FileOp::Read, ERROR_READ_FAULT, 1);
  EXPECT_FALSE(ReadTrustedFile(file, 1024));
  EXPECT_EQ(GetLastError(), ERROR_READ_FAULT);
  FaultInjection::Clear();
}

// A held folder is reached by its handle after its name was taken over by a
// link: the work goes on in the folder that was opened.
TEST(NoFollow, AFolderHandleKeepsReachingTheOpenedFolder) {
  Sandbox box;
  const std::string work = box.MakeDir("data/Work");
  const std::string elsewhere = box.MakeDir("elsewhere");
  FolderHandle handle;
  // A trailing slash is accepted.
  ASSERT_TRUE(handle.Open(work + "/"));
  ASSERT_TRUE(handle.IsOpen());
  const auto status = handle.Status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->kind, EntryStatus::Kind::Folder);
  // The matching inode shows that the handle refers to the folder that was opened.
  EXPECT_EQ(status->inode, StatNoFollow(work)->inode);

  // The folder is renamed and a link to another folder takes its old name; paths built from
  // AccessPath still lead to the renamed folder, and elsewhere stays empty.
  ASSERT_EQ(::rename(work.c_str(), box.Path("data/Moved").c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), work.c_str()), 0);
  // AccessPath ends with a separator, so a name is appended directly.
  ASSERT_TRUE(WriteFileAtomic(handle.AccessPath() + "f.txt", "inside"));
  EXPECT_EQ(box.ReadFile("data/Moved/f.txt"), "inside");
  EXPECT_TRUE(ListFiles(elsewhere).empty());

  // Fault rules still name the folder by the path it was opened by.
  FaultInjection::Add("*/data/Work/f.txt", FileOp::Delete, ERROR_ACCESS_DENIED);
  // The rule matches even though the file is reached through AccessPath.
  EXPECT_FALSE(DeleteFile(handle.AccessPath() + "f.txt"));
  FaultInjection::Clear();

  // Moving leaves the source closed with an empty AccessPath, and the new handle goes on reaching
  // the folder.
  FolderHandle moved = std::move(handle);
  EXPECT_FALSE(handle.IsOpen());
  EXPECT_TRUE(handle.AccessPath().empty());
  EXPECT_TRUE(DeleteFile(moved.AccessPath() + "f.txt"));
  moved.Close();
  // Status is empty once the handle is closed.
  EXPECT_FALSE(moved.Status());
}

TEST(NoFollow, AFolderHandleNeverOpensOrCreatesThroughALink) {
  Sandbox box;
  const std::string target = box.MakeDir("target");
  ASSERT_EQ(::symlink(target.c_str(), box.Path("link").c_str()), 0);
  box.WriteFile("file", "x");
  FolderHandle handle;
  // With or without create, a link or a file at the path is refused with ERROR_ACCESS_DENIED.
  for (const bool create : {false, true}) {
    SCOPED_TRACE(create);
    EXPECT_FALSE(handle.Open(box.Path("link"), create));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(handle.Open(box.Path("file"), create));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  }
  // Nothing was created inside the folder the link points at.
  EXPECT_TRUE(ListFiles(target).empty());
  EXPECT_FALSE(handle.Open(box.Path("none")));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // Even with create, only the last level is made; a missing parent gives ERROR_PATH_NOT_FOUND.
  EXPECT_FALSE(handle.Open(box.Path("none/deeper"), true));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  ASSERT_TRUE(handle.Open(box.Path("made/"), true));
  EXPECT_EQ(StatNoFollow(box.Path("made"))->kind, EntryStatus::Kind::Folder);
}

// The named temporary: a leftover (even a link) is removed, never written
// through, and nothing but the target remains.
TEST(NoFollow, CopyFileViaANamedTemporary) {
  Sandbox box;
  const std::string from = box.WriteFile("src/a.bin", "new contents");
  ASSERT_EQ(::chmod(from.c_str(), 0750), 0);
  const std::string outside = box.WriteFile("outside.txt", "keep");
  box.WriteFile("dst/a.bin", "old");
  const std::string temp = box.Path("dst/.a.bin.tmp");
  // A link to a file outside dst already sits at the temporary name.
  ASSERT_EQ(::symlink(outside.c_str(), temp.c_str()), 0);
  // The copy replaces the target and takes mode 0750 from the source; the link at the temporary
  // name is removed, not written through, and the file it pointed at keeps its content.
  ASSERT_TRUE(CopyFileVia(from, box.Path("dst/a.bin"), temp));
  EXPECT_EQ(box.ReadFile("dst/a.bin"), "new contents");
  EXPECT_EQ(ModeOf(box.Path("dst/a.bin")), 0750u);
  EXPECT_EQ(box.ReadFile("outside.txt"), "keep");
  EXPECT_EQ(Names(box.Path("dst")), std::vector<std::string>{"a.bin"});
  EXPECT_FALSE(CopyFileVia(box.Path("src/none"), box.Path("dst/a.bin"), temp));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // A temporary name equal to the target is refused with ERROR_INVALID_PARAMETER, and dst is left
  // as it was.
  EXPECT_FALSE(CopyFileVia(from, box.Path("dst/a.bin"), box.Path("dst/a.bin")));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Names(box.Path("dst")), std::vector<std::string>{"a.bin"});
}

// The source is never reached through a link: not at its last component, and
// below a held folder at no component, nor by climbing out with "..".
TEST(NoFollow, CopyFileViaNeverReadsThroughALink) {
  Sandbox box;
  const std::string secret = box.WriteFile("private/secret.txt", "secret");
  box.WriteFile("shared/sub/plain.bin", "plain");
  ASSERT_EQ(::symlink(secret.c_str(), box.Path("shared/file-link").c_str()), 0);
  ASSERT_EQ(::symlink(box.Path("private").c_str(), box.Path("shared/folder-link").c_str()), 0);
  FolderHandle shared;
  ASSERT_TRUE(shared.Open(box.Path("shared")));
  const std::string target = box.Path("out.bin"), temp = box.Path(".out.bin.tmp");
  // The two accepted paths differ only by "." and a doubled slash. The refused ones reach
  // secret.txt through a link at the last component, through a link in the middle, or through ".."
  // leading out of the held folder.
  struct Case {
    std::string from;
    bool copies;
  } cases[] = {
      {shared.AccessPath() + "sub/plain.bin", true},
      {shared.AccessPath() + "./sub//plain.bin", true},
      {box.Path("shared/file-link"), false},
      {shared.AccessPath() + "file-link", false},
      {shared.AccessPath() + "folder-link/secret.txt", false},
      {shared.AccessPath() + "sub/../../private/secret.txt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    // The target is reset to "before" each round, so a refused copy shows that it left the target
    // alone, and the last check shows no temporary file remains.
    ASSERT_TRUE(WriteFileAtomic(target, "before"));
    EXPECT_EQ(CopyFileVia(c.from, target, temp), c.copies);
    EXPECT_EQ(box.ReadFile("out.bin"), c.copies ? "plain" : "before");
    if (!c.copies) {
      EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    }
    EXPECT_FALSE(PathExists(temp));
  }
  // A plain CopyFile still follows links, as the desktop's does.
  EXPECT_TRUE(CopyFile(box.Path("shared/file-link"), target));
  EXPECT_EQ(box.ReadFile("out.bin"), "secret");
}

TEST(FileStream, SetModeChangesTheOpenFile) {
  Sandbox box;
  FileStream stream;
  ASSERT_TRUE(stream.Open(box.Path("f"), FileStream::Mode::CreateNew));
  // SetMode acts on the open file and drops the set-id bit, so 04600 gives 0600; after Close it
  // fails with ERROR_INVALID_HANDLE.
  ASSERT_TRUE(stream.SetMode(04600));
  EXPECT_EQ(ModeOf(box.Path("f")), 0600u);  // no set-id bit
  stream.Close();
  EXPECT_FALSE(stream.SetMode(0644));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
}  // namespace tarvo::platform
