// The numbered save of the upload objects: a file moved into a folder under
// a name that, when taken, becomes "name[1].ext", "name[2].ext" and so on,
// and readable by others as any file the process makes once it is saved.
// The file layer itself (FileHandle, the moves and deletions with Win32
// errors) is the platform's, platform/win32/file_system.h.
//
// Paths are UTF-16 and reach the system as UTF-8. Thread-safe.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/win32/types.h"

namespace UploadUtil {

// Gives a file created private (the upload objects' FileHandle opens create
// with 0600) the mode any new file of the process gets (0666 minus the
// umask), once its content is final and it is about to become a saved file;
// 0 or the Win32 error.
DWORD OpenToReaders(std::u16string_view path);
// Makes a file under the first free name of the series stem + extension,
// stem + "[1]" + extension, stem + "[2]" + extension, ... without an upper
// bound. claim makes the file under the name it is given and must refuse a
// taken name atomically (a move or link without replacing); its "already
// exists" (ERROR_ALREADY_EXISTS or ERROR_FILE_EXISTS) leads to the next free
// name, any other answer ends the series. Once the plain name is taken, the
// numbers in use are read from one listing of the stem's folder, and only
// numbers not among them are claimed, the smallest first: a folder with
// thousands of copies costs one listing and one or two claims, not one claim
// per copy. A saver that takes a number between the listing and the claim
// only moves this one on to the next free number. *name receives the last
// name tried (the saved name on success); 0, the claim's error, or
// ERROR_FILENAME_EXCED_RANGE for a name longer than MAX_PATH.
using NameClaim = std::function<DWORD(const std::u16string& name)>;
DWORD ClaimNumberedName(std::u16string_view stem, std::u16string_view extension, const NameClaim& claim,
                        std::u16string* name);

// Moves from to folder + "/" + name. With overwrite an existing target is
// replaced; without, a taken name becomes the first free one of base + "[n]" +
// extension for n = 1, 2, ... (ClaimNumberedName: only "already exists" leads
// to the next name; any other error ends the moves). *target receives the last name tried (the saved
// name on success); 0 or the Win32 error. The file first gets the mode of
// OpenToReaders.
DWORD MoveFileNumbered(std::u16string_view from, std::u16string_view folder, std::u16string_view name, bool overwrite,
                       std::u16string* target);

// 32 bits from the system's random source, for the part of a temporary
// file's name that nobody can foresee: names that follow only the thread id
// and a counter can all be taken in advance by another account, and every
// upload would then fail with "The file exists.".
unsigned TempNameNonce();

}  // namespace UploadUtil
