// The classes of the component library libvelkupload.so, one table per area
// and per auxiliary product. Each lists its own scriptable classes in its own
// file; the library's module (module/module.cpp) joins them into the one
// table it registers and serves. A new class is added to its own table only.
#pragma once

#include <span>

#include "platform/com/module.h"

std::span<const velk::ClassEntry> UploadClasses();      // upload/upload_classes.cpp
std::span<const velk::ClassEntry> ImageClasses();       // image/image_classes.cpp
std::span<const velk::ClassEntry> EncryptorClasses();   // auxiliary/encryptor/encryptor_classes.cpp
std::span<const velk::ClassEntry> MailClasses();        // auxiliary/mail/mail_classes.cpp
std::span<const velk::ClassEntry> JsonClasses();        // auxiliary/json/json_classes.cpp
std::span<const velk::ClassEntry> OtpClasses();         // auxiliary/otp/otp_classes.cpp
std::span<const velk::ClassEntry> WebStringsClasses();  // auxiliary/webstrings/webstrings_classes.cpp
std::span<const velk::ClassEntry> ZipClasses();         // auxiliary/zip/zip_classes.cpp
std::span<const velk::ClassEntry> DataCacheClasses();   // auxiliary/datacache/datacache_classes.cpp
