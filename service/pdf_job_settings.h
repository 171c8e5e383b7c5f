// CPdfJobSettings: one "create" request of the PDF server, read from the XML
// body that the PDF document component writes: the page set-up, converter
// options, encryption, header and footer, and the cover, body and
// table-of-contents parts (HTML text or web addresses).
//
// ParseXml reads with velk::XmlReader (no DTD, no entities, a DOCTYPE stops
// the reading). Settings count only as text inside `setting` (header and
// footer fields inside `header` / `footer` there); the parts count only as
// CDATA (`cover`, `body`, and `toc` inside `toclist`). Element names match in
// any letter case; a later value replaces an earlier one; adjacent CDATA
// sections of one element are one text (the writer splits a text holding
// "]]>" that way). A malformed document keeps what was read before the fault.
//
// One record per request, on the command's stack; the job id comes from a
// process-wide counter (atomic), so parallel jobs never share a file name.
#pragma once

#include <string>
#include <vector>

#include "platform/win32/types.h"

namespace PdfServer {

struct CPdfHeaderSettings {
  std::u16string centerText;
  std::u16string leftText;
  std::u16string rightText;
  bool showLine = false;
  std::u16string fontName;
  std::u16string fontSize;
  std::u16string spacing;
};

class CPdfJobSettings {
 public:
  // Takes the next job id (1 for the first job of the process).
  CPdfJobSettings();

  // False only when no reader can be made.
  bool ParseXml(const BYTE* body, LONG length);

  LONG jobId;
  std::u16string pageSize = u"A4";
  std::u16string pageWidth;
  std::u16string pageHeight;
  std::u16string marginBottom;
  std::u16string marginLeft;
  std::u16string marginRight;
  std::u16string marginTop;
  std::u16string title;
  std::u16string orientation = u"Portrait";
  bool outline = false;
  std::u16string tocHeaderText;
  std::u16string cover;
  std::u16string body;
  std::vector<std::u16string> tocParts;
  std::u16string globalOptions;
  std::u16string bodyOptions;
  std::u16string coverOptions;
  std::u16string tocOptions;
  std::u16string encryptionKey = u"128 AES";
  std::u16string ownerPassword;
  std::u16string userPassword;
  std::u16string encryptionOptions;
  bool allowExtract = true;
  bool allowPrint = true;
  bool allowModify = true;
  CPdfHeaderSettings header;
  CPdfHeaderSettings footer;
  bool ignorePdfError = false;
  // The PDF made by the build.
  std::string pdf;

 private:
  void SetText(const std::string& element, const std::u16string& value);
};

}  // namespace PdfServer
