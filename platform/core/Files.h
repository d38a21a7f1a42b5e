// The file layer.
//
// Paths use "/". Every operation reports failure through its result and sets
// LastError (Errors.h) to the Windows code of the cause. Operations never follow
// a symbolic link where they create, delete or overwrite a file.
//
// Fault injection: tests make any operation fail with a chosen Windows code for
// paths that match a wildcard pattern (see FaultInjection below). Every
// function here, and FileStream, consults it before touching the disk, with
// these operations:
//
//   FileExists DirectoryExists PathExists FileSize IsReadOnly
//   SetReadOnly SetHidden SetExecutable,              Attributes
//   FileStream::Size
//   ForceDirectories CreateDir                        CreateDir
//   RemoveDir                                         RemoveDir
//   DeleteFile                                        Delete
//   RenameFile (source and target path)               Rename
//   CopyFile CopyFileVia (source and target path)     Copy
//   StatNoFollow                                      Attributes
//   ReadTrustedFile                                   Open, then Read
//   FolderHandle::Open                                Open (CreateDir when creating)
//   ReadFileBytes                                     Open, then Read
//   WriteFileAtomic                                   Create, then Write
//   ListFiles TryListFiles (the folder)               List
//   FileStream::Open Read/ReadWrite/Append            Open
//   FileStream::Open CreateNew                        Create; Delete when a file is there
//   FileStream::Read                                  Read
//   FileStream::Write, FileStream::Flush              Write
//
// A missing file sets ERROR_FILE_NOT_FOUND (2), a missing folder on the way to
// it ERROR_PATH_NOT_FOUND (3), as on Windows. All descriptors are opened
// close-on-exec, so programs the toolkit starts inherit none of them. A path
// through a FolderHandle (AccessPath) is matched by the rules as the path the
// folder was opened by.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::platform {

// --- queries -----------------------------------------------------------------

// Queries follow links (a link to a file is a file); false sets LastError.
bool FileExists(const std::string& path);       // a file (not a folder)
bool DirectoryExists(const std::string& path);  // a folder
bool PathExists(const std::string& path);       // either
std::optional<std::uint64_t> FileSize(const std::string& path);

// Windows attributes. Read-only is the owner's write bit being clear; hidden is
// kept for callers that clear it and has no effect on Linux. SetReadOnly(true)
// clears every write bit; SetReadOnly(false) gives back only the owner's. A
// symbolic link has no bits of its own: it is never read-only and is left as it
// is (the file it points to is not touched).
bool IsReadOnly(const std::string& path);
[[nodiscard]] bool SetReadOnly(const std::string& path, bool readOnly);
bool SetHidden(const std::string& path, bool hidden);  // succeeds when the path exists
// Lets the owner run the file (a program the toolkit wrote and will start).
// Only the owner's execute bit is added: group and others get nothing they did
// not have. A symbolic link is left as it is and fails with ERROR_ACCESS_DENIED
// (5), as does a folder: what would be run must be the file itself.
[[nodiscard]] bool SetExecutable(const std::string& path);

// --- names -------------------------------------------------------------------

std::string ExtractFileName(std::string_view path);  // text after the last '/'
std::string ExtractFilePath(std::string_view path);  // up to and including the last '/'
std::string ExtractFileExt(std::string_view path);   // ".ext" of the name, or empty
std::string ChangeFileExt(std::string_view path, std::string_view ext);
// Adds a "/" unless there is one. An empty path stays empty: it means the
// current folder, never the root.
std::string IncludeTrailingPathDelimiter(std::string_view path);
// Removes trailing "/" but keeps the root "/" as it is.
std::string ExcludeTrailingPathDelimiter(std::string_view path);
// folder + "/" + name, without doubling the "/"; an empty folder gives name.
std::string JoinPath(std::string_view folder, std::string_view name);

// Accepts a relative path that came from a file (a list, a cache): "\" and "/"
// both separate. Returns it with "/" separators, or nullopt when it is empty,
// absolute (leading separator or a drive letter), or climbs out with "..".
// Empty, "." and ".." parts are resolved ("a\.\b/../c" gives "a/c"), so the
// result never holds "..", "." or "//"; a NUL byte makes the path invalid.
std::optional<std::string> SanitizeRelativePath(std::string_view path);

// Full path of the running executable, and its folder with a trailing "/".
std::string ExecutablePath();
std::string ExecutableFolder();

// --- changes -----------------------------------------------------------------

// Creates a folder and every missing parent (mode 0777 less the umask); true
// when it exists afterwards. A file in the way fails with ERROR_ALREADY_EXISTS.
[[nodiscard]] bool ForceDirectories(const std::string& path);
[[nodiscard]] bool CreateDir(const std::string& path);
bool RemoveDir(const std::string& path);  // an empty folder
// A file or a link (the link itself), never a folder (ERROR_ACCESS_DENIED).
// The read-only attribute does not prevent deletion, as on Linux in general.
bool DeleteFile(const std::string& path);
// Creates an empty file exclusively (an entry already at the path, a link
// included, fails with the "exists" error), readable and writable by its
// owner only (mode 0600): for data nobody else may read.
[[nodiscard]] bool CreatePrivateFile(const std::string& path);
// Renames within one file system, replacing the target when replaceExisting;
// otherwise an existing target fails with ERROR_ALREADY_EXISTS, atomically.
[[nodiscard]] bool RenameFile(const std::string& from, const std::string& to,
                              bool replaceExisting = true);
// Copies contents, permission bits (not set-id bits) and the modification
// time of a regular file. Fails with ERROR_FILE_EXISTS when the target exists
// and failIfExists is set; never writes through a link at the target (the link
// is replaced). The copy is written to a temporary file beside the target,
// flushed and renamed over it, so a failure leaves the old target intact.
[[nodiscard]] bool CopyFile(const std::string& from, const std::string& to,
                            bool failIfExists = false);

// Reads or writes a whole file. WriteFileAtomic writes a temporary file in the
// same folder, flushes it and renames it over the target, with exactly the
// given mode (not reduced by the umask). A link at the target is replaced, never
// written through. On failure the target is unchanged and no temporary is left.
// With durable false the data and the folder are not flushed to the disk: the
// rename is still atomic for every reader, but after a power loss the file may
// be empty or torn; only for files whose readers verify them (checksums).
[[nodiscard]] std::optional<std::string> ReadFileBytes(const std::string& path);
[[nodiscard]] bool WriteFileAtomic(const std::string& path, std::string_view data,
                                   unsigned mode = 0644, bool durable = true);

// CopyFile through a temporary of the caller's choosing: the copy is written
// to temporary (an entry already there is removed first, never followed; the
// new one is created exclusively), flushed and renamed over the target. A
// caller that records the temporary's name before the call can remove it after
// a crash. Same results and errors as CopyFile with failIfExists unset, but
// the source is never reached through a link: a link at its last component
// fails with ERROR_ACCESS_DENIED, and below a FolderHandle's AccessPath no
// component is followed (nor may one be ".."), so a copy out of a folder that
// another user can write never reads what that user could not.
[[nodiscard]] bool CopyFileVia(const std::string& from, const std::string& to,
                               const std::string& temporary);

// --- no-follow access for shared folders ------------------------------------------

// What an entry itself is (a link is reported as a link, never followed).
struct EntryStatus {
  enum class Kind { File, Folder, Link, Other };
  Kind kind = Kind::Other;
  std::uint32_t owner = 0;  // user id
  std::uint64_t links = 0;  // hard links
  unsigned mode = 0;        // permission bits (07777)
  std::uint64_t device = 0, inode = 0;
};

// The entry at path; nullopt with LastError when there is none.
std::optional<EntryStatus> StatNoFollow(const std::string& path);

// The user id the process acts as (its effective user).
std::uint32_t CurrentUserId();

// Whether an owner is one the process may trust with its own files: itself or
// the administrator (user id 0).
bool IsTrustedOwner(std::uint32_t owner);

// Reads a file that another user might have planted or replaced. The last
// component of the path is never followed; the file must be a regular file
// with a single link (a hard link could lend it someone else's contents),
// owned by a trusted owner (IsTrustedOwner) and at most maxBytes long.
// Otherwise nullopt with ERROR_ACCESS_DENIED (a link, a folder, a device, a
// second link, another owner) or ERROR_FILE_TOO_LARGE; a missing file gives
// ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND. mode, when given, receives the
// file's permission bits. Fault injection: Open, then Read.
[[nodiscard]] std::optional<std::string> ReadTrustedFile(const std::string& path,
                                                         std::uint64_t maxBytes,
                                                         unsigned* mode = nullptr);

// A folder held open by a descriptor, so that later work reaches the folder
// that was opened and checked, whatever happens to its name afterwards (a
// rename, a link put in its place). Move-only; the descriptor is closed by the
// destructor (close-on-exec, as every descriptor here). Not thread-safe.
class FolderHandle {
 public:
  FolderHandle() = default;
  FolderHandle(FolderHandle&&) noexcept;
  FolderHandle& operator=(FolderHandle&&) noexcept;
  FolderHandle(const FolderHandle&) = delete;
  FolderHandle& operator=(const FolderHandle&) = delete;
  ~FolderHandle();

  // Opens the folder at path; an open handle is closed first. The folders on
  // the way are the caller's to trust; the last component is never followed:
  // a link there, or anything that is not a folder, fails with
  // ERROR_ACCESS_DENIED. With create, a missing last component is made first
  // (mode 0777 less the umask, never through a link); the folders on the way
  // must exist (ERROR_PATH_NOT_FOUND). Fault injection: Open (and CreateDir).
  [[nodiscard]] bool Open(const std::string& path, bool create = false);
  bool IsOpen() const noexcept { return fFd >= 0; }
  void Close();  // idempotent

  // The status of the opened folder itself (not of whatever now has its name).
  std::optional<EntryStatus> Status() const;
  // A path, with a trailing "/", that reaches the opened folder for as long as
  // the handle is open; names joined to it are resolved inside that folder.
  // Empty when the handle is not open.
  std::string AccessPath() const;

 private:
  int fFd = -1;
};

// --- listing -----------------------------------------------------------------

struct FileEntry {
  std::string name;          // name only
  bool isDirectory = false;  // of what a link points to
  bool isLink = false;       // the entry itself is a symbolic link
  std::uint64_t size = 0;
};

// Case-insensitive wildcard match of a file name: "*" any run, "?" one code
// point; letters compare by Unicode simple case folding. A mask ending in ".*"
// also matches names without that extension, as on Windows ("*.*" matches
// names without a dot, "setup.*" matches "setup"). An empty mask matches only
// an empty name.
bool MatchesMask(std::string_view name, std::string_view mask);

// Entries of a folder whose names match the mask ("." and ".." never), sorted
// by name (byte order of the name folded to lower case, then byte order), so
// that every caller sees the same order. Empty when the folder cannot be read
// (LastError tells why). Entries that are links report what they point to.
std::vector<FileEntry> ListFiles(const std::string& folder, std::string_view mask = "*");
// The same, telling an unreadable folder (nullopt, LastError set) from an
// empty one.
std::optional<std::vector<FileEntry>> TryListFiles(const std::string& folder,
                                                   std::string_view mask = "*");

// --- private folders ----------------------------------------------------------
//
// A program the toolkit downloads and then runs must come from a place no
// other user could have written to, or it would run whatever was planted
// there with the rights of whoever runs the toolkit. These checks look at
// each part of a path without following links.

// Why a folder or file is not private. Where names the path it was found at.
enum class PrivacyFault {
  None,
  Invalid,           // not an absolute path, or it holds ".", ".." or a NUL
  Link,              // a symbolic link where a folder or the file should be
  NotFolder,         // a part of the path is not a folder
  NotFile,           // the file is not a regular file
  OtherOwner,        // owned by another user
  WritableByOthers,  // group or others may write to it
  Missing,           // it does not exist
  SystemError,       // an operation failed; error holds the Windows code
};

struct PrivateFolderCheck {
  PrivacyFault fault = PrivacyFault::None;
  std::string where;                 // the path the fault was found at
  std::uint32_t error = 0;           // with SystemError (and Missing)
  std::vector<std::string> created;  // folders this call made, outermost first
  bool Ok() const noexcept { return fault == PrivacyFault::None; }
};

// Checks every part of folder, from "/" down, and with create makes the
// missing ones (mode 0700, one by one, each re-checked once it exists). The
// folder itself must be owned by the current user and writable by nobody
// else. Every folder above it must be owned by the user or by root and be
// writable by nobody else, except a sticky folder (as /tmp) owned by the user
// or root, in which no one can remove or rename what another user made. A
// link is refused unless root owns it (a system's own link, as a /home kept
// elsewhere); root's links are followed, up to 8, and where they lead is
// judged the same way (a target with ".." is refused). Where then names the
// path with links resolved. The created folders are listed even when a later
// part fails, so that the caller can remove them. Consults FaultInjection as
// Attributes (the check) and CreateDir (each creation).
PrivateFolderCheck CheckPrivateFolder(const std::string& folder, bool create);

// The file at path is a regular file (not a link to one), owned by the
// current user and writable by nobody else. Does not look at the folders
// above it (CheckPrivateFolder does). Consults FaultInjection as Attributes.
PrivacyFault CheckPrivateFile(const std::string& path);

// --- fault injection ----------------------------------------------------------

enum class FileOp {
  Any,
  Open,
  Create,
  Read,
  Write,
  Delete,
  Rename,
  Copy,
  CreateDir,
  RemoveDir,
  Attributes,
  List
};

// Process-wide rules that make matching file operations fail with a Windows
// code. A rule matches when its op is Any or equals the operation and its
// pattern (wildcards as MatchesMask, applied to the whole path) matches the
// path. Rules are tried in the order they were added; the first match fails
// the operation (and counts down its count). Thread-safe; Check costs one
// atomic load while there are no rules. Tests add rules and Clear() them (the
// Sandbox does).
class FaultInjection {
 public:
  // count < 0: fail every time; otherwise fail that many times, then pass
  // (count 0 adds nothing).
  static void Add(std::string pathPattern, FileOp op, std::uint32_t code, int count = -1);
  static void Clear();
  // Called by the file layer: the code to fail with, or 0 to go on.
  static std::uint32_t Check(std::string_view path, FileOp op);
};

// --- streams -----------------------------------------------------------------

// A file opened for the toolkit's own reading and writing. Move-only; the
// descriptor is closed by the destructor. Errors set LastError and are
// reported by the result of each call.
class FileStream {
 public:
  enum class Mode {
    Read,       // existing file, reading
    ReadWrite,  // existing file, reading and writing
    Append,     // existing file, writing at the end
    CreateNew,  // the creation rule below
  };

  FileStream() = default;
  FileStream(FileStream&&) noexcept;
  FileStream& operator=(FileStream&&) noexcept;
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;
  ~FileStream();

  // Opens path in mode; an open stream is closed first. Read, ReadWrite and
  // Append open existing regular files only (a folder, pipe or device fails
  // with ERROR_ACCESS_DENIED); ReadWrite and Append do not follow a link at the
  // path (ERROR_ACCESS_DENIED). CreateNew is the creation rule of every file the
  // toolkit makes in shared folders: delete the file if it exists (never
  // following a link), then create it anew exclusively (O_EXCL|O_NOFOLLOW) for
  // reading and writing with mode 0644 regardless of the umask's group and
  // other bits (never world-writable). A folder at the path fails with
  // ERROR_ACCESS_DENIED; a file that appears between the delete and the create
  // fails the call rather than being opened.
  [[nodiscard]] bool Open(const std::string& path, Mode mode);
  bool IsOpen() const noexcept { return fFd >= 0; }
  const std::string& Path() const noexcept { return fPath; }

  // Reads up to size bytes; returns the count read (0 at the end), or -1.
  long long Read(void* buffer, std::size_t size);
  // Writes all bytes or fails.
  [[nodiscard]] bool Write(const void* data, std::size_t size);
  bool Write(std::string_view data) { return Write(data.data(), data.size()); }
  [[nodiscard]] bool Seek(
      std::int64_t offset);  // from the start; negative: ERROR_INVALID_PARAMETER
  std::optional<std::uint64_t> Size() const;
  [[nodiscard]] bool Flush();  // fsync
  // Sets the permission bits of the open file (through the descriptor, so the
  // file that was opened is the one changed); set-id bits are dropped.
  [[nodiscard]] bool SetMode(unsigned mode);
  void Close();  // idempotent

  // Calls on a stream that is not open fail with ERROR_INVALID_HANDLE.

 private:
  int fFd = -1;
  std::string fPath;
};

}  // namespace tarvo::platform
