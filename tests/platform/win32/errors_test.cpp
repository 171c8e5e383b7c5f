#include "platform/win32/errors.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <cerrno>
#include <ostream>
#include <thread>

namespace {

struct ErrnoCase {
  int err;
  DWORD win32;
  DWORD wsa;
};

void PrintTo(const ErrnoCase& c, std::ostream* os) { *os << "errno " << c.err; }

class ErrnoMapping : public ::testing::TestWithParam<ErrnoCase> {};

TEST_P(ErrnoMapping, MapsToWin32AndWinSock) {
  const ErrnoCase& c = GetParam();
  EXPECT_EQ(Win32FromErrno(c.err), c.win32) << "errno " << c.err;
  EXPECT_EQ(WsaFromErrno(c.err), c.wsa) << "errno " << c.err;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ErrnoMapping,
    ::testing::Values(ErrnoCase{0, ERROR_SUCCESS, 0}, ErrnoCase{ENOENT, 2, WSAEINVAL}, ErrnoCase{ENOTDIR, 3, WSAEINVAL},
                      ErrnoCase{EACCES, 5, WSAEACCES}, ErrnoCase{EPERM, 5, WSAEACCES},
                      ErrnoCase{EEXIST, 80, WSAEINVAL}, ErrnoCase{ENOSPC, 112, WSAEINVAL},
                      ErrnoCase{EMFILE, 4, WSAEMFILE}, ErrnoCase{ENOMEM, 8, WSAENOBUFS},
                      ErrnoCase{EBUSY, 170, WSAEINVAL}, ErrnoCase{ETXTBSY, 32, WSAEINVAL},
                      ErrnoCase{ENAMETOOLONG, 206, WSAEINVAL}, ErrnoCase{EXDEV, 17, WSAEINVAL},
                      ErrnoCase{ENOTEMPTY, 145, WSAEINVAL}, ErrnoCase{EINVAL, 87, WSAEINVAL},
                      ErrnoCase{EPIPE, 109, WSAESHUTDOWN}, ErrnoCase{EIO, 1117, WSAEINVAL},
                      ErrnoCase{EBADF, 6, WSAEBADF}, ErrnoCase{ETIMEDOUT, 1460, WSAETIMEDOUT},
                      ErrnoCase{ECONNREFUSED, 1225, 10061}, ErrnoCase{ECONNRESET, 64, 10054},
                      ErrnoCase{ECONNABORTED, 1236, 10053}, ErrnoCase{EADDRINUSE, 1, 10048},
                      ErrnoCase{ENETUNREACH, 1, 10051}, ErrnoCase{EHOSTUNREACH, 1, 10065},
                      ErrnoCase{EAGAIN, 33, 10035}, ErrnoCase{EINPROGRESS, 1, 10036},
                      ErrnoCase{ENOTCONN, 1, 10057}, ErrnoCase{ENOTSOCK, 1, 10038},
                      ErrnoCase{EINTR, 995, 10004}, ErrnoCase{EILSEQ, 1113, WSAEINVAL},
                      ErrnoCase{EROFS, 19, WSAEINVAL}, ErrnoCase{EDOM, 1, WSAEINVAL}));

TEST(ErrnoMappingTest, MoveTargetThatExistsIsAlreadyExists) {
  EXPECT_EQ(Win32FromErrnoOnMove(EEXIST), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(Win32FromErrno(EEXIST), ERROR_FILE_EXISTS);
  EXPECT_EQ(Win32FromErrnoOnMove(ENOENT), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Win32FromErrnoOnMove(EXDEV), ERROR_NOT_SAME_DEVICE);
}

TEST(ErrnoMappingTest, ResolverErrors) {
  EXPECT_EQ(WsaFromGaiError(0), 0u);
  EXPECT_EQ(WsaFromGaiError(EAI_NONAME), WSAHOST_NOT_FOUND);
  EXPECT_EQ(WsaFromGaiError(EAI_AGAIN), WSATRY_AGAIN);
  EXPECT_EQ(WsaFromGaiError(EAI_FAIL), WSANO_RECOVERY);
  EXPECT_EQ(WsaFromGaiError(EAI_FAMILY), WSAEAFNOSUPPORT);
  errno = ECONNREFUSED;
  EXPECT_EQ(WsaFromGaiError(EAI_SYSTEM), WSAECONNREFUSED);
}

TEST(ErrnoMappingTest, OutOfDescriptorsIsTheShortageOfDescriptorsOrBuffers) {
  for (int err : {EMFILE, ENFILE, ENOBUFS, ENOMEM}) EXPECT_TRUE(OutOfDescriptors(err)) << err;
  for (int err : {0, ECONNABORTED, EINTR, EAGAIN, EPERM, EPROTO}) EXPECT_FALSE(OutOfDescriptors(err)) << err;
}

TEST(LastErrorTest, IsPerThread) {
  SetLastError(ERROR_ACCESS_DENIED);
  DWORD seenByOther = 12345;
  std::thread other([&] {
    seenByOther = GetLastError();
    SetLastError(ERROR_DISK_FULL);
  });
  other.join();
  EXPECT_EQ(seenByOther, ERROR_SUCCESS);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  errno = ENOTEMPTY;
  EXPECT_EQ(SetLastErrorFromErrno(), ERROR_DIR_NOT_EMPTY);
  EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
}

struct MessageCase {
  DWORD code;
  const char16_t* text;
};

void PrintTo(const MessageCase& c, std::ostream* os) { *os << "code " << c.code; }

class SystemMessage : public ::testing::TestWithParam<MessageCase> {};

TEST_P(SystemMessage, IsTheEnglishTextWithCrLf) {
  EXPECT_EQ(FormatSystemMessage(GetParam().code), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SystemMessage,
    ::testing::Values(
        MessageCase{0, u"The operation completed successfully.\r\n"},
        MessageCase{2, u"The system cannot find the file specified.\r\n"},
        MessageCase{3, u"The system cannot find the path specified.\r\n"},
        MessageCase{5, u"Access is denied.\r\n"},
        MessageCase{80, u"The file exists.\r\n"},
        MessageCase{183, u"Cannot create a file when that file already exists.\r\n"},
        MessageCase{193, u"%1 is not a valid Win32 application.\r\n"},
        MessageCase{995, u"The I/O operation has been aborted because of either a thread exit or an application "
                         u"request.\r\n"},
        MessageCase{1460, u"This operation returned because the timeout period expired.\r\n"},
        MessageCase{10054, u"An existing connection was forcibly closed by the remote host.\r\n"},
        MessageCase{10061, u"No connection could be made because the target machine actively refused it.\r\n"},
        MessageCase{11001, u"No such host is known.\r\n"},
        MessageCase{0x80070005, u"Access is denied.\r\n"},
        // No system text: empty, as FormatMessage fails for it.
        MessageCase{7, u""}, MessageCase{0xFFFFFFFF, u""}, MessageCase{0x80040263, u""}));

// Every number the header names has a text, so no report reads an empty message.
TEST(SystemMessageTest, EveryNamedCodeHasAText) {
  const DWORD codes[] = {
      ERROR_INVALID_FUNCTION, ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_TOO_MANY_OPEN_FILES,
      ERROR_ACCESS_DENIED, ERROR_INVALID_HANDLE, ERROR_NOT_ENOUGH_MEMORY, ERROR_INVALID_DATA, ERROR_OUTOFMEMORY,
      ERROR_NOT_SAME_DEVICE, ERROR_NO_MORE_FILES, ERROR_WRITE_PROTECT, ERROR_SHARING_VIOLATION,
      ERROR_LOCK_VIOLATION, ERROR_HANDLE_EOF, ERROR_HANDLE_DISK_FULL, ERROR_NOT_SUPPORTED, ERROR_NETNAME_DELETED,
      ERROR_FILE_EXISTS, ERROR_INVALID_PARAMETER, ERROR_BROKEN_PIPE, ERROR_DISK_FULL, ERROR_INSUFFICIENT_BUFFER,
      ERROR_INVALID_NAME, ERROR_MOD_NOT_FOUND, ERROR_PROC_NOT_FOUND, ERROR_DIR_NOT_EMPTY, ERROR_BUSY,
      ERROR_ALREADY_EXISTS, ERROR_FILENAME_EXCED_RANGE, ERROR_BAD_PIPE, ERROR_MORE_DATA, ERROR_WAIT_TIMEOUT,
      ERROR_NO_MORE_ITEMS, ERROR_DIRECTORY, ERROR_OPERATION_ABORTED, ERROR_IO_INCOMPLETE, ERROR_IO_PENDING,
      ERROR_NOACCESS, ERROR_CANTOPEN, ERROR_CANTREAD, ERROR_CANTWRITE, ERROR_SERVICE_DOES_NOT_EXIST,
      ERROR_BAD_EXE_FORMAT, ERROR_FILE_TOO_LARGE, ERROR_IO_DEVICE, ERROR_CANT_RESOLVE_FILENAME,
      ERROR_NO_UNICODE_TRANSLATION, ERROR_DLL_INIT_FAILED, ERROR_INVALID_FLAGS, ERROR_TIMEOUT, ERROR_LOGON_FAILURE,
      ERROR_PRIVILEGE_NOT_HELD, ERROR_BAD_USERNAME, ERROR_CONNECTION_REFUSED, ERROR_CONNECTION_ABORTED,
      ERROR_NOT_FOUND, ERROR_CANCELLED, ERROR_RESOURCE_NAME_NOT_FOUND, WSAEINTR, WSAEBADF, WSAEACCES, WSAEFAULT,
      WSAEINVAL, WSAEMFILE, WSAEWOULDBLOCK, WSAEINPROGRESS, WSAEALREADY, WSAENOTSOCK, WSAEDESTADDRREQ,
      WSAEMSGSIZE, WSAEPROTOTYPE, WSAENOPROTOOPT, WSAEPROTONOSUPPORT, WSAESOCKTNOSUPPORT, WSAEOPNOTSUPP,
      WSAEPFNOSUPPORT, WSAEAFNOSUPPORT, WSAEADDRINUSE, WSAEADDRNOTAVAIL, WSAENETDOWN, WSAENETUNREACH,
      WSAENETRESET, WSAECONNABORTED, WSAECONNRESET, WSAENOBUFS, WSAEISCONN, WSAENOTCONN, WSAESHUTDOWN,
      WSAETIMEDOUT, WSAECONNREFUSED, WSAEHOSTDOWN, WSAEHOSTUNREACH, WSATYPE_NOT_FOUND, WSAHOST_NOT_FOUND,
      WSATRY_AGAIN, WSANO_RECOVERY, WSANO_DATA};
  for (DWORD code : codes) {
    const std::u16string text = FormatSystemMessage(code);
    ASSERT_GE(text.size(), 3u) << code;
    EXPECT_EQ(text.substr(text.size() - 2), u"\r\n") << code;
  }
}

}  // namespace
