/*
 * Tests the error layer that maps POSIX errno values to Windows-style codes, keeps a last error
 * for each thread and gives English texts for codes. ErrorFromErrno only maps a value.
 * SetLastErrorFromErrno maps the value, stores it for the calling thread and returns it, and
 * GetLastError reads that thread's stored value back. SysErrorMessage gives a sentence with no
 * final period or line break, and an unlisted code gives "Unknown error" followed by the code in
 * hexadecimal.
 */
#include "platform/core/Errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "testing/Sandbox.h"

namespace tarvo::platform {
namespace {

// The mapping is many-to-one: EACCES, EPERM and EISDIR all give ERROR_ACCESS_DENIED, and ENOSPC
// and EDQUOT both give ERROR_DISK_FULL, so a code cannot be turned back into one errno.
TEST(Errors, MapsErrnoToTheWindowsCodeOfTheSameMeaning) {
  struct Case {
    int err;
    std::uint32_t code;
  };
  const Case cases[] = {
      {ENOENT, ERROR_FILE_NOT_FOUND},
      {ENOTDIR, ERROR_PATH_NOT_FOUND},
      {EACCES, ERROR_ACCESS_DENIED},
      {EPERM, ERROR_ACCESS_DENIED},
      {EISDIR, ERROR_ACCESS_DENIED},
      {EROFS, ERROR_WRITE_PROTECT},
      {EBUSY, ERROR_SHARING_VIOLATION},
      {ETXTBSY, ERROR_SHARING_VIOLATION},
      {EAGAIN, ERROR_LOCK_VIOLATION},
      {EFBIG, ERROR_HANDLE_DISK_FULL},
      {ENOSPC, ERROR_DISK_FULL},
      {EDQUOT, ERROR_DISK_FULL},
      {EEXIST, ERROR_ALREADY_EXISTS},
      {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
      {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
      {ELOOP, ERROR_CANT_RESOLVE_FILENAME},
      {EXDEV, ERROR_NOT_SAME_DEVICE},
      {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
      {ETIMEDOUT, ERROR_TIMEOUT},
      {EINVAL, ERROR_INVALID_PARAMETER},
      // A failure must never read as success: no errno and unknown values
      // give "a device ... is not functioning".
      {0, ERROR_GEN_FAILURE},
      {-1, ERROR_GEN_FAILURE},
      {987654, ERROR_GEN_FAILURE},
  };
  // The errno is streamed into the failure message so a failing row names its input.
  for (const auto& c : cases) EXPECT_EQ(ErrorFromErrno(c.err), c.code) << "errno " << c.err;
}

// The folder "missing" does not exist either, and fopen reports that as ENOENT, so the plain
// mapping gives ERROR_FILE_NOT_FOUND here, not ERROR_PATH_NOT_FOUND.
TEST(Errors, RealFailureGivesItsCode) {
  tarvo::testing::Sandbox box;
  // errno is cleared first so the value passed on below can only come from the fopen call.
  errno = 0;
  std::FILE* f = std::fopen(box.Path("missing/file.txt").c_str(), "rb");
  ASSERT_EQ(f, nullptr);
  // The return value and the stored last error are checked separately, because
  // SetLastErrorFromErrno both returns the code and stores it.
  EXPECT_EQ(SetLastErrorFromErrno(errno), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// Codes are given as raw numbers, so each text is tied to the number itself and not to a
// constant's name; an unlisted code prints in uppercase hexadecimal, for example 12345 gives
// 0x3039.
TEST(Errors, EnglishSystemTexts) {
  struct Case {
    std::uint32_t code;
    const char* text;
  };
  const Case cases[] = {
      {0, "The operation completed successfully"},
      {2, "The system cannot find the file specified"},
      {3, "The system cannot find the path specified"},
      {5, "Access is denied"},
      {19, "The media is write protected"},
      {32, "The process cannot access the file because it is being used by another process"},
      {33,
       "The process cannot access the file because another process has locked a portion of the "
       "file"},
      {39, "The disk is full"},
      {80, "The file exists"},
      {112, "There is not enough space on the disk"},
      {145, "The directory is not empty"},
      {183, "Cannot create a file when that file already exists"},
      {1460, "This operation returned because the timeout period expired"},
      {12345, "Unknown error 0x3039"},
      {0xFFFFFFFFu, "Unknown error 0xFFFFFFFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(SysErrorMessage(c.code), c.text) << c.code;
}

// Every declared constant must have a real entry in the text table, with no trailing period and no
// carriage return or line feed, so that a caller can place it inside its own sentence.
TEST(Errors, EveryDeclaredCodeHasATextWithoutFinalPunctuation) {
  const std::uint32_t declared[] = {
      ERROR_SUCCESS,
      ERROR_INVALID_FUNCTION,
      ERROR_FILE_NOT_FOUND,
      ERROR_PATH_NOT_FOUND,
      ERROR_TOO_MANY_OPEN_FILES,
      ERROR_ACCESS_DENIED,
      ERROR_INVALID_HANDLE,
      ERROR_NOT_ENOUGH_MEMORY,
      ERROR_INVALID_DATA,
      ERROR_OUTOFMEMORY,
      ERROR_NOT_SAME_DEVICE,
      ERROR_WRITE_PROTECT,
      ERROR_NOT_READY,
      ERROR_CRC,
      ERROR_SEEK,
      ERROR_WRITE_FAULT,
      ERROR_READ_FAULT,
      ERROR_GEN_FAILURE,
      ERROR_SHARING_VIOLATION,
      ERROR_LOCK_VIOLATION,
      ERROR_HANDLE_EOF,
      ERROR_HANDLE_DISK_FULL,
      ERROR_NOT_SUPPORTED,
      ERROR_FILE_EXISTS,
      ERROR_CANNOT_MAKE,
      ERROR_INVALID_PARAMETER,
      ERROR_BROKEN_PIPE,
      ERROR_DISK_FULL,
      ERROR_CALL_NOT_IMPLEMENTED,
      ERROR_INSUFFICIENT_BUFFER,
      ERROR_INVALID_NAME,
      ERROR_MOD_NOT_FOUND,
      ERROR_PROC_NOT_FOUND,
      ERROR_DIR_NOT_EMPTY,
      ERROR_BUSY,
      ERROR_ALREADY_EXISTS,
      ERROR_FILENAME_EXCED_RANGE,
      ERROR_BAD_EXE_FORMAT,
      ERROR_NO_MORE_ITEMS,
      ERROR_DIRECTORY,
      ERROR_NOT_OWNER,
      ERROR_TOO_MANY_POSTS,
      ERROR_ABANDONED_WAIT_0,
      ERROR_OPERATION_ABORTED,
      ERROR_IO_DEVICE,
      ERROR_NO_ASSOCIATION,
      ERROR_CANCELLED,
      ERROR_PRIVILEGE_NOT_HELD,
      ERROR_TIMEOUT,
      ERROR_CANT_RESOLVE_FILENAME,
      ERROR_FILE_READ_ONLY,
  };
  for (std::uint32_t code : declared) {
    const std::string text = SysErrorMessage(code);
    EXPECT_FALSE(text.empty()) << code;
    // rfind with position 0 can only match at the start, so it returns 0 exactly when the text
    // falls back to "Unknown error".
    EXPECT_NE(text.rfind("Unknown error", 0), 0u) << code;
    EXPECT_NE(text.back(), '.') << code;
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << code;
  }
}

// The second thread must see ERROR_SUCCESS, not the ERROR_ACCESS_DENIED stored here, and the value
// it stores must not reach this thread.
TEST(Errors, LastErrorIsPerThread) {
  SetLastError(ERROR_ACCESS_DENIED);
  // It starts at a nonzero value, so the check below shows that the thread really read
  // ERROR_SUCCESS and did not leave the initial value in place.
  std::uint32_t seenByOther = 12345;
  std::uint32_t setByOther = 0;
  std::thread other([&] {
    seenByOther = GetLastError();
    setByOther = SetLastErrorFromErrno(ENOSPC);
  });
  // join makes the thread's writes to the captured variables visible before they are checked.
  other.join();
  EXPECT_EQ(seenByOther, ERROR_SUCCESS);
  EXPECT_EQ(setByOther, ERROR_DISK_FULL);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // This thread's last error is reset so that later tests on it start from success.
  SetLastError(ERROR_SUCCESS);
}

}  // namespace
}  // namespace tarvo::platform
