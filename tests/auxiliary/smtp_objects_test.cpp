// The mail objects: property rules, composition results, and messages that
// Python's email package reads back (Save) and that a real SMTP server
// (aiosmtpd) receives (Send), plainly and over STARTTLS with AUTH LOGIN, with
// a test CA made here by openssl; the address test against dnsmasq.
#include "auxiliary/mail/velk_smtp.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>

// Selects the 8-bit form of the pcre2_* names the reference matcher below uses. pcre2.h needs this
// set before it is included.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "auxiliary/mail/mail_address.h"
#include "auxiliary/mail/mime_message_writer.h"
#include "platform/com/ptr.h"
#include "platform/com/runtime.h"
#include "platform/win32/codepage.h"
#include "platform/win32/errors.h"
#include "platform/win32/registry.h"
#include "shared/client_openssl.h"
#include "tests/auxiliary/mail_test_support.h"
#include "tests/support/registry_folder.h"

namespace {

using mail_test::Hex;
using mail_test::Rows;
using mail_test::Summary;
using mail_test::TempFolder;
using mail_test::Utf8;

using Smtp = velk::ComPtr<velk::ComObject<CVelkSmtp>>;

// Uses EXPECT rather than ASSERT, so a creation failure is recorded without ending the test at
// this point.
Smtp NewSmtp() {
  Smtp smtp;
  EXPECT_EQ(velk::NewObject<CVelkSmtp>(&smtp), S_OK);
  return smtp;
}

// Widens each byte to one UTF-16 unit, which is correct only for ASCII. Paths with Korean names
// are built from folder_.wpath() instead.
std::u16string Wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// The -1 defaults mark a result that was never filled, for example when the VARIANT did not hold a
// dispatch pointer.
struct Result {
  LONG type = -1, code = -1;
  std::u16string description;
};

// Casts the IDispatch in the VARIANT down to CVelkSmtpError so Type, Code and Description can be
// read directly. The description is copied by SysStringLen, so characters after an embedded zero
// are kept.
Result ResultOf(const VARIANT& v) {
  Result r;
  EXPECT_EQ(v.vt, VT_DISPATCH);
  if (v.vt != VT_DISPATCH || v.pdispVal == nullptr) return r;
  auto* error = static_cast<CVelkSmtpError*>(static_cast<IVelkSmtpError*>(v.pdispVal));
  error->get_Type(&r.type);
  error->get_Code(&r.code);
  velk::Bstr text;
  error->get_Description(text.Receive());
  if (text.get() != nullptr) r.description = std::u16string(text.get(), SysStringLen(text.get()));
  return r;
}

// Send returns S_OK even when delivery fails; the outcome travels in the result object, which this
// unpacks. SaveOf below works the same way.
Result SendOf(CVelkSmtp* smtp) {
  velk::Variant result;
  EXPECT_EQ(smtp->Send(result.Receive()), S_OK);
  return ResultOf(result.get());
}

Result SaveOf(CVelkSmtp* smtp, const std::string& path) {
  velk::Variant result;
  EXPECT_EQ(smtp->Save(velk::Bstr(Wide(path)).get(), result.Receive()), S_OK);
  return ResultOf(result.get());
}

// Calls any BSTR getter through a member pointer. A null BSTR reads as an empty string, so an
// unset property compares equal to u"".
std::u16string Text(HRESULT (CVelkSmtp::*get)(BSTR*), CVelkSmtp* smtp) {
  velk::Bstr text;
  (smtp->*get)(text.Receive());
  return text.get() == nullptr ? std::u16string() : std::u16string(text.get(), SysStringLen(text.get()));
}

void Put(HRESULT (CVelkSmtp::*put)(BSTR), CVelkSmtp* smtp, std::u16string_view value) {
  (smtp->*put)(velk::Bstr(value).get());
}

// Membership regardless of order, because the rows the Python summary prints for headers and parts
// may come in any sequence.
bool HasRow(const Summary& summary, const std::vector<std::string>& row) {
  for (const auto& r : summary)
    if (r == row) return true;
  return false;
}

std::string Dump(const Summary& summary) {
  std::string out;
  for (const auto& row : summary) {
    for (const auto& f : row) out += f + " | ";
    out += "\n";
  }
  return out;
}

// Nearly every test reads its message back with Python's email package, so the whole fixture is
// skipped without it. folder_ holds each test's files.
class MailObjects : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!mail_test::HavePython("email")) GTEST_SKIP() << "python3 is needed";
  }
  TempFolder folder_;
};

TEST_F(MailObjects, NewObjectDefaultsAndPropertyRules) {
  Smtp smtp = NewSmtp();
  LONG port = 0, timeout = 0;
  VARIANT_BOOL tls = 1;
  smtp->get_ServerPort(&port);
  smtp->get_TimeoutSec(&timeout);
  smtp->get_UseTLS(&tls);
  EXPECT_EQ(port, 25);
  EXPECT_EQ(timeout, 10);
  EXPECT_EQ(tls, 0);
  EXPECT_EQ(Text(&CVelkSmtp::get_Charset, smtp.get()), u"ks_c_5601-1987");
  EXPECT_EQ(Text(&CVelkSmtp::get_Encoding, smtp.get()), u"base64");
  EXPECT_EQ(Text(&CVelkSmtp::get_Priority, smtp.get()), u"3");
  const std::u16string id = Text(&CVelkSmtp::get_ID, smtp.get());
  EXPECT_TRUE(std::regex_match(Utf8(id), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"))) << Utf8(id);

  // A time-out of 0 is not kept; it is stored as 3.
  smtp->put_TimeoutSec(0);
  smtp->get_TimeoutSec(&timeout);
  EXPECT_EQ(timeout, 3);
  EXPECT_EQ(smtp->put_Encoding(velk::Bstr(u"QP").get()), S_OK);
  EXPECT_EQ(Text(&CVelkSmtp::get_Encoding, smtp.get()), u"qp");
  // An encoding name the object does not accept returns this error HRESULT. The lowercased name is
  // still stored, as the next line shows.
  EXPECT_EQ(smtp->put_Encoding(velk::Bstr(u"UUEncode").get()), static_cast<HRESULT>(0x80040000 + 901));
  EXPECT_EQ(Text(&CVelkSmtp::get_Encoding, smtp.get()), u"uuencode");
  // Priority "2" is not taken and 3 remains, while "5" is taken.
  Put(&CVelkSmtp::put_Priority, smtp.get(), u"2");
  EXPECT_EQ(Text(&CVelkSmtp::get_Priority, smtp.get()), u"3");
  Put(&CVelkSmtp::put_Priority, smtp.get(), u"5");
  EXPECT_EQ(Text(&CVelkSmtp::get_Priority, smtp.get()), u"5");
}

// Each Save here fails during composition with Type 1 and its own code. The clear call before each
// step removes the previous cause, so every code comes from exactly one problem.
TEST_F(MailObjects, SaveResultsForBadInput) {
  Smtp smtp = NewSmtp();
  smtp->AddToAddr(velk::Bstr(u"to@velk.test").get(), nullptr);
  smtp->AddHeader(velk::Bstr(u"Bcc").get(), velk::Bstr(u"x@velk.test").get());
  Result r = SaveOf(smtp.get(), folder_ / "a.eml");
  EXPECT_EQ(r.type, 1);
  EXPECT_EQ(r.code, 3);
  smtp->ClearHeaders();
  smtp->AddAttachFile(velk::Bstr(Wide(folder_ / "missing.bin")).get());
  r = SaveOf(smtp.get(), folder_ / "a.eml");
  EXPECT_EQ(r.type, 1);
  EXPECT_EQ(r.code, 5);
  smtp->ClearAttachFile();
  // A target file inside a folder that does not exist gives code 8.
  r = SaveOf(smtp.get(), folder_ / "no-such-folder/a.eml");
  EXPECT_EQ(r.type, 1);
  EXPECT_EQ(r.code, 8);
  // A Bcc address carrying CR LF and a second SMTP command is refused as a bad address and never
  // written into the message.
  smtp->AddBccAddr(velk::Bstr(u"hidden@velk.test\r\nRCPT TO:<evil@velk.test>").get(), nullptr);
  r = SaveOf(smtp.get(), folder_ / "a.eml");
  EXPECT_EQ(r.type, 1);
  EXPECT_EQ(r.code, kSmtpComposeBadAddress);
  smtp->ClearRecipients();
  // After ClearRecipients a message without any recipient still saves with Type 0, so Save does
  // not require a recipient.
  r = SaveOf(smtp.get(), folder_ / "a.eml");
  EXPECT_EQ(r.type, 0);
  EXPECT_EQ(r.code, 0);
}

TEST_F(MailObjects, PythonReadsBackKoreanMessageWithAlternativeAttachmentsAndRelatedFiles) {
  // A real PNG signature followed by filler, so the related part is expected as image/png.
  const std::string image = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(3000, '\x07');
  const std::string report = std::string(5000, 'r') + "\n.dot line\n";
  mail_test::WriteFileBytes(folder_ / "로고.png", image);
  mail_test::WriteFileBytes(folder_ / "보고서 2024.txt", report);
  // The length 4 keeps the literal from being cut short at its first zero byte.
  mail_test::WriteFileBytes(folder_ / "data.bin", std::string("\0\1\2\3", 4));

  // The same message is built with both body encodings; the decoded summary must be identical
  // either way.
  for (const char16_t* encoding : {u"base64", u"qp"}) {
    Smtp smtp = NewSmtp();
    Put(&CVelkSmtp::put_FromName, smtp.get(), u"홍길동 \"관리자\"");
    Put(&CVelkSmtp::put_FromAddress, smtp.get(), u"hong@velk.test");
    Put(&CVelkSmtp::put_Subject, smtp.get(), u"안녕하세요, 업로드 결과 보고서를 보내 드립니다 (2024년)");
    Put(&CVelkSmtp::put_Encoding, smtp.get(), encoding);
    Put(&CVelkSmtp::put_ReplyTo, smtp.get(), u"reply@velk.test");
    Put(&CVelkSmtp::put_ReplyToName, smtp.get(), u"답장 받는 곳");
    Put(&CVelkSmtp::put_Priority, smtp.get(), u"1");
    smtp->AddToAddr(velk::Bstr(u"kim@velk.test").get(), velk::Bstr(u"김철수").get());
    smtp->AddToAddr(velk::Bstr(u"lee@velk.test").get(), velk::Bstr(u"Lee, Young").get());
    smtp->AddCcAddr(velk::Bstr(u"park@velk.test").get(), velk::Bstr(u"").get());
    smtp->AddBccAddr(velk::Bstr(u"secret@velk.test").get(), velk::Bstr(u"Hidden").get());
    // Covers a line starting with a dot, 200 Hangul syllables in one long line, and "end = 끝 "
    // with an equals sign and a trailing blank. Quoted-printable has to escape both of these.
    const std::u16string plain = u"첫 줄입니다.\n.점으로 시작하는 줄\n" + std::u16string(200, u'가') + u"\nend = 끝 \n";
    // The img points at a local file that is also added with AddRelateFile. Save rewrites it to a
    // cid: reference, which is what expectedHtml is built to show.
    const std::u16string html = u"<html><body><p>안녕 <img src=\"" + folder_.wpath() + u"/로고.png\"></p></body></html>";
    Put(&CVelkSmtp::put_BodyText, smtp.get(), plain);
    Put(&CVelkSmtp::put_BodyHtml, smtp.get(), html);
    smtp->AddAttachFile(velk::Bstr(folder_.wpath() + u"/보고서 2024.txt").get());
    smtp->AddAttachFile(velk::Bstr(folder_.wpath() + u"/data.bin").get());
    smtp->AddRelateFile(velk::Bstr(folder_.wpath() + u"/로고.png").get());
    const std::u16string id = Text(&CVelkSmtp::get_ID, smtp.get());

    const std::string path = folder_ / "message.eml";
    const Result r = SaveOf(smtp.get(), path);
    ASSERT_EQ(r.type, 0);
    // The ID read before Save is the one used in Message-ID and the cid; Save then gives the
    // object a new ID for the next composition.
    EXPECT_NE(Text(&CVelkSmtp::get_ID, smtp.get()), id);

    const Summary s = mail_test::PeerSummary(path);
    SCOPED_TRACE(Dump(s));
    EXPECT_TRUE(HasRow(s, {"defects", "0"}));
    EXPECT_TRUE(HasRow(s, {"header", "Subject", Hex(Utf8(u"안녕하세요, 업로드 결과 보고서를 보내 드립니다 (2024년)"))}));
    EXPECT_TRUE(HasRow(s, {"header", "Message-ID", Hex("<" + Utf8(id) + "@velkupload4>")}));
    EXPECT_TRUE(HasRow(s, {"header", "X-Priority", Hex("1")}));
    EXPECT_TRUE(HasRow(s, {"from", Hex(Utf8(u"홍길동 \"관리자\"")), "hong@velk.test"}));
    EXPECT_TRUE(HasRow(s, {"reply", Hex(Utf8(u"답장 받는 곳")), "reply@velk.test"}));
    EXPECT_EQ(Rows(s, "to"), (Summary{{"to", Hex(Utf8(u"김철수")), "kim@velk.test"}, {"to", Hex("Lee, Young"), "lee@velk.test"}}));
    EXPECT_EQ(Rows(s, "cc"), (Summary{{"cc", "", "park@velk.test"}}));
    // The parts nest as mixed, then related, then alternative: attachments sit beside a related
    // part whose first part holds the text and HTML alternatives.
    EXPECT_EQ(Rows(s, "multipart"),
              (Summary{{"multipart", "multipart/mixed"}, {"multipart", "multipart/related"}, {"multipart", "multipart/alternative"}}));
    std::u16string expectedPlain = plain;
    EXPECT_TRUE(HasRow(s, {"text", "text/plain", Hex(Utf8(expectedPlain))}));
    // The related file's content ID is "related1." plus the message ID plus "@velkupload4".
    const std::string cid = "related1." + Utf8(id) + "@velkupload4";
    std::u16string expectedHtml = html;
    // Replaces the folder path plus "/로고.png" in the HTML with "cid:" and the content ID,
    // mirroring what Save writes.
    expectedHtml.replace(expectedHtml.find(folder_.wpath()), folder_.wpath().size() + std::u16string(u"/로고.png").size(),
                         Wide("cid:" + cid));
    EXPECT_TRUE(HasRow(s, {"text", "text/html", Hex(Utf8(expectedHtml))}));
    EXPECT_TRUE(HasRow(s, {"related", "<" + cid + ">", "image/png", mail_test::Sha256(image, folder_)}));
    EXPECT_TRUE(HasRow(s, {"attachment", Hex(Utf8(u"보고서 2024.txt")), "text/plain", mail_test::Sha256(report, folder_)}));
    EXPECT_TRUE(HasRow(s, {"attachment", Hex("data.bin"), "application/octet-stream",
                           mail_test::Sha256(std::string("\0\1\2\3", 4), folder_)}));
    // Neither the Bcc address nor its display name may appear anywhere in the saved file.
    const std::string raw = mail_test::ReadFileBytes(path);
    EXPECT_EQ(raw.find("secret@velk.test"), std::string::npos);
    EXPECT_EQ(raw.find("Hidden"), std::string::npos);
  }
}

TEST_F(MailObjects, PlainSinglePartMessagesInOtherCharsets) {
  struct Case {
    const char16_t* charset;
    const char16_t* subject;
    const char16_t* body;
    bool html;
  } cases[] = {
      {u"utf-8", u"Grüße – 你好 – 안녕", u"Zeile 1\nZeile 2 ÄÖÜ\n", false},
      {u"euc-kr", u"한글 제목", u"<b>굵게</b>", true},
      {u"iso-8859-1", u"Café", u"crème brûlée", false},
  };
  for (const Case& c : cases) {
    Smtp smtp = NewSmtp();
    Put(&CVelkSmtp::put_Charset, smtp.get(), c.charset);
    Put(&CVelkSmtp::put_Subject, smtp.get(), c.subject);
    Put(&CVelkSmtp::put_FromAddress, smtp.get(), u"a@velk.test");
    // The euc-kr case sends HTML instead of plain text, so a single-part text/html message is
    // covered too.
    Put(c.html ? &CVelkSmtp::put_BodyHtml : &CVelkSmtp::put_BodyText, smtp.get(), c.body);
    smtp->AddToAddr(velk::Bstr(u"b@velk.test").get(), nullptr);
    const std::string path = folder_ / "single.eml";
    ASSERT_EQ(SaveOf(smtp.get(), path).type, 0);
    const Summary s = mail_test::PeerSummary(path);
    SCOPED_TRACE(Dump(s));
    EXPECT_TRUE(HasRow(s, {"defects", "0"}));
    EXPECT_TRUE(HasRow(s, {"header", "Subject", Hex(Utf8(c.subject))}));
    EXPECT_TRUE(HasRow(s, {"text", c.html ? "text/html" : "text/plain", Hex(Utf8(c.body))}));
  }
}

// Every charset of the table: a short text it can hold goes into the
// subject and the body, and comes back from the message file through the
// charset's codec (Python's, or glibc's iconv for EUC-TW, which Python
// lacks). Charsets no converter here knows fail with code 7: a message under
// such a name would carry question marks.
TEST_F(MailObjects, EveryCharsetOfTheTableRoundTripsOrFails) {
  struct Case {
    const char16_t* charset;
    const char16_t* text;
    // Either a Python codec name or "iconv:" followed by an iconv charset name. The script uses
    // that prefix to choose which decoder runs.
    const char* codec;  // empty: refused with code 7
  } cases[] = {
      {u"utf-7", u"Grüße 안녕 你好", "utf_7"},
      {u"utf-8", u"Grüße 안녕 你好", "utf_8"},
      {u"iso-2022-jp", u"日本語のテキスト", "iso2022_jp"},
      {u"euc-jp", u"日本語のテキスト", "euc_jp"},
      {u"shift_jis", u"日本語のテキスト", "shift_jis"},
      {u"x-mac-japanese", u"日本語のテキスト", ""},
      {u"iso-2022-kr", u"한글 메일", "iso2022_kr"},
      {u"euc-kr", u"한글 메일", "euc_kr"},
      {u"ks_c_5601-1987", u"한글 메일", "cp949"},
      {u"x-mac-korean", u"한글 메일", ""},
      {u"euc-cn", u"简体中文 ~", "gb2312"},
      {u"gb2312", u"简体中文 ~", "gb2312"},
      {u"koi8-r", u"Привет", "koi8_r"},
      {u"koi8-u", u"Привіт", "koi8_u"},
      {u"hz-gb-2312", u"简体中文 ~ 和 ~{ x", "hz"},
      {u"x-mac-chinesesimp", u"简体中文", ""},
      {u"big5", u"繁體中文", "big5"},
      {u"x-Chinese-CNS", u"繁體中文", "iconv:EUC-TW"},
      {u"x-Chinese-Eten", u"繁體中文", "big5"},
      {u"x-mac-chinesetrad", u"繁體中文", ""},
      {u"iso-8859-6", u"مرحبا", "iso8859_6"},
      {u"windows-1256", u"مرحبا", "cp1256"},
      {u"iso-8859-4", u"Ąčėįšųū", "iso8859_4"},
      {u"windows-1257", u"Ąčėįšųū", "cp1257"},
      {u"iso-8859-2", u"Žluťoučký kůň", "iso8859_2"},
      {u"windows-1250", u"Žluťoučký kůň", "cp1250"},
      {u"iso-8859-5", u"Привет", "iso8859_5"},
      {u"windows-1251", u"Привет", "cp1251"},
      {u"iso-8859-7", u"Καλημέρα", "iso8859_7"},
      {u"windows-1253", u"Καλημέρα", "cp1253"},
      {u"windows-1255", u"שלום", "cp1255"},
      {u"iso-8859-3", u"Ħġż", "iso8859_3"},
      {u"iso-8859-15", u"€ œ Ÿ", "iso8859_15"},
      {u"windows-874", u"สวัสดี", "cp874"},
      {u"iso-8859-9", u"Şğıİ", "iso8859_9"},
      {u"windows-1254", u"Şğıİ", "cp1254"},
      {u"windows-1258", u"Đàn ông", "cp1258"},
      {u"iso-8859-1", u"Café crème", "latin_1"},
      {u"windows-1252", u"Café crème", "cp1252"},
      {u"us-ascii", u"plain text", "ascii"},
      {u"ascii", u"plain text", "ascii"},
      {u"us", u"plain text", "ascii"},
  };
  // Prints the hex of the UTF-8 forms of the subject's and the body's bytes
  // decoded with the codec given.
  const std::string script = folder_ / "decode.py";
  // decode_header returns pairs of a chunk and its charset. Encoded chunks are decoded with the
  // codec given; chunks without a charset are plain text. Both outputs are printed as hex so they
  // compare exactly.
  mail_test::WriteFileBytes(script,
                            "import email, email.header, subprocess, sys\n"
                            "m = email.message_from_binary_file(open(sys.argv[1], 'rb'))\n"
                            "def dec(b):\n"
                            "    if sys.argv[2].startswith('iconv:'):\n"
                            "        return subprocess.run(['iconv', '-f', sys.argv[2][6:], '-t', 'UTF-8'], input=b,\n"
                            "                              capture_output=True, check=True).stdout.decode()\n"
                            "    return b.decode(sys.argv[2])\n"
                            "words = email.header.decode_header(m['Subject'])\n"
                            "subject = ''.join(dec(w) if isinstance(w, bytes) and c else (w.decode() if isinstance(w, bytes) else w)\n"
                            "                  for w, c in words)\n"
                            "print(subject.encode().hex())\n"
                            "print(dec(m.get_payload(decode=True)).encode().hex())\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(c.charset));
    const std::string path = folder_ / "charset.eml";
    // An ASCII subject is written without encoded words, so both header forms are checked. For
    // refused charsets the body alone must still cause the refusal.
    for (const bool asciiSubject : {false, true}) {
      Smtp smtp = NewSmtp();
      Put(&CVelkSmtp::put_Charset, smtp.get(), c.charset);
      Put(&CVelkSmtp::put_Subject, smtp.get(), asciiSubject ? u"subject" : c.text);
      Put(&CVelkSmtp::put_FromAddress, smtp.get(), u"a@velk.test");
      Put(&CVelkSmtp::put_BodyText, smtp.get(), c.text);
      smtp->AddToAddr(velk::Bstr(u"b@velk.test").get(), nullptr);
      const Result r = SaveOf(smtp.get(), path);
      // An empty codec string marks a charset that must be refused.
      if (*c.codec == '\0') {
        EXPECT_EQ(r.type, 1) << asciiSubject;  // no question marks under this name
        EXPECT_EQ(r.code, kMimeErrorEncoding) << asciiSubject;
        continue;
      }
      ASSERT_EQ(r.type, 0);
      // 2>&1 folds any Python traceback into out, so it appears in the failure message instead of
      // being lost.
      const std::string out = mail_test::RunCommand(std::string(mail_test::Python()) + " '" + script + "' '" + path +
                                                    "' '" + c.codec + "' 2>&1");
      const std::string subject = asciiSubject ? std::string("subject") : Utf8(c.text);
      EXPECT_EQ(out, Hex(subject) + "\n" + Hex(Utf8(c.text)) + "\n") << out << mail_test::ReadFileBytes(path);
    }
  }
}

// The Mac CJK charsets, which no converter here knows: plain ASCII is what
// they and ASCII write alike, so a message of ASCII text goes out under their
// name; a text with anything else fails with code 7 (see the table above).
TEST_F(MailObjects, MacCjkCharsetsCarryPlainAscii) {
  for (const char16_t* charset : {u"x-mac-japanese", u"x-mac-korean", u"x-mac-chinesesimp", u"x-mac-chinesetrad"}) {
    SCOPED_TRACE(Utf8(charset));
    const std::string path = folder_ / "mac.eml";
    Smtp smtp = NewSmtp();
    Put(&CVelkSmtp::put_Charset, smtp.get(), charset);
    Put(&CVelkSmtp::put_Subject, smtp.get(), u"Monthly report ~ 100% \\ done");
    Put(&CVelkSmtp::put_FromName, smtp.get(), u"Kim");
    Put(&CVelkSmtp::put_FromAddress, smtp.get(), u"a@velk.test");
    Put(&CVelkSmtp::put_BodyText, smtp.get(), u"Plain ASCII text, line one.\r\nLine two: {}[]~\\.");
    smtp->AddToAddr(velk::Bstr(u"b@velk.test").get(), velk::Bstr(u"Lee").get());
    const Result r = SaveOf(smtp.get(), path);
    ASSERT_EQ(r.type, 0) << r.code;
    // Python has no codec of these names: the message is read with ASCII,
    // which is what they and ASCII share.
    const std::string script = folder_ / "mac.py";
    mail_test::WriteFileBytes(script,
                              "import email, email.header, sys\n"
                              "m = email.message_from_binary_file(open(sys.argv[1], 'rb'))\n"
                              "print(m.defects, m.get_content_type(), m.get_param('charset'))\n"
                              "print(''.join(w.decode('ascii') if isinstance(w, bytes) else w\n"
                              "              for w, c in email.header.decode_header(m['Subject'])))\n"
                              "print(m.get_payload(decode=True).decode('ascii'))\n");
    const std::string out =
        mail_test::RunCommand(std::string(mail_test::Python()) + " '" + script + "' '" + path + "' 2>&1");
    // Expects no defects, a text/plain part whose charset parameter is the Mac name itself, and
    // subject and body unchanged, including the body's CR LF.
    EXPECT_EQ(out, "[] text/plain " + Utf8(charset) +
                       "\nMonthly report ~ 100% \\ done\nPlain ASCII text, line one.\r\nLine two: {}[]~\\.\n")
        << mail_test::ReadFileBytes(path);
    // One character past ASCII, and the message is refused.
    Smtp other = NewSmtp();
    Put(&CVelkSmtp::put_Charset, other.get(), charset);
    Put(&CVelkSmtp::put_FromAddress, other.get(), u"a@velk.test");
    // é (U+00E9) is the one character outside ASCII here.
    Put(&CVelkSmtp::put_BodyText, other.get(), u"caf\u00E9");
    other->AddToAddr(velk::Bstr(u"b@velk.test").get(), nullptr);
    const Result refused = SaveOf(other.get(), path);
    EXPECT_EQ(refused.type, 1);
    EXPECT_EQ(refused.code, kMimeErrorEncoding);
  }
}

// Attachments, related files and body files that are not regular files are
// refused with code 5 (903 for a body file), a FIFO without waiting for a
// writer, and no call leaves a descriptor open. An empty file is content.
TEST_F(MailObjects, FilesThatAreNotRegularAreRefusedAndEveryDescriptorIsClosed) {
  const std::string fifo = folder_ / "fifo";
  // Opening a FIFO for reading would wait for a writer. The refusal must come without that wait,
  // or this test would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  mail_test::WriteFileBytes(folder_ / "empty.txt", "");
  ::mkdir((folder_ / "folder.txt").c_str(), 0700);
  // Counts the entries in /proc/self/fd. The iterator's own descriptor is counted both before and
  // after, so it cancels out of the comparison.
  const auto openDescriptors = [] {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) count += entry.is_symlink() ? 1 : 0;
    return count;
  };
  struct Case {
    std::string path;
    bool refused;
  } cases[] = {
      {folder_ / "missing.txt", true}, {folder_ / "folder.txt", true}, {fifo, true},
      {"/dev/zero", true},             {folder_ / "empty.txt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    for (const char* how : {"attachment", "related", "body"}) {
      SCOPED_TRACE(how);
      Smtp smtp = NewSmtp();
      Put(&CVelkSmtp::put_FromAddress, smtp.get(), u"a@velk.test");
      Put(&CVelkSmtp::put_BodyHtml, smtp.get(), u"<p>text</p>");
      smtp->AddToAddr(velk::Bstr(u"b@velk.test").get(), nullptr);
      smtp->put_ServerName(velk::Bstr(u"127.0.0.1").get());
      smtp->put_ServerPort(1);  // nothing listens: a composed message fails to connect (Type 3)
      const int before = openDescriptors();
      // LoadBodyText reports a refused file as DISP_E_EXCEPTION from the call, not through a
      // result object.
      if (std::string_view(how) == "body") {
        const HRESULT hr = smtp->LoadBodyText(velk::Bstr(Wide(c.path)).get());
        EXPECT_EQ(hr, c.refused ? DISP_E_EXCEPTION : S_OK);
        EXPECT_EQ(openDescriptors(), before);
        continue;
      }
      if (std::string_view(how) == "attachment")
        smtp->AddAttachFile(velk::Bstr(Wide(c.path)).get());
      else
        smtp->AddRelateFile(velk::Bstr(Wide(c.path)).get());
      const Result saved = SaveOf(smtp.get(), folder_ / "out.eml");
      EXPECT_EQ(saved.type, c.refused ? 1 : 0);
      EXPECT_EQ(saved.code, c.refused ? kMimeErrorFileNotFound : 0);
      // Send composes first, so a refused file gives the same Type 1 and code as Save. An accepted
      // file gets as far as connecting and fails there with Type 3.
      const Result sent = SendOf(smtp.get());
      EXPECT_EQ(sent.type, c.refused ? 1 : 3);
      if (c.refused) {
        EXPECT_EQ(sent.code, kMimeErrorFileNotFound);
      }
      // Save and Send must leave no descriptor open, whichever way they end.
      EXPECT_EQ(openDescriptors(), before);
    }
  }
}

TEST_F(MailObjects, LoadBodyReadsUtf8WithMarkAndAcpWithout) {
  Smtp smtp = NewSmtp();
  mail_test::WriteFileBytes(folder_ / "utf8.txt", "\xEF\xBB\xBF" + Utf8(u"본문 텍스트"));
  // A file without a byte-order mark is read in the ANSI code page. The expected "café" assumes
  // that code page maps byte 0xE9 to é.
  mail_test::WriteFileBytes(folder_ / "acp.txt", "caf\xE9");
  EXPECT_EQ(smtp->LoadBodyText(velk::Bstr(Wide(folder_ / "utf8.txt")).get()), S_OK);
  EXPECT_EQ(Text(&CVelkSmtp::get_BodyText, smtp.get()), u"본문 텍스트");
  EXPECT_EQ(smtp->LoadBodyHtml(velk::Bstr(Wide(folder_ / "acp.txt")).get()), S_OK);
  EXPECT_EQ(Text(&CVelkSmtp::get_BodyHtml, smtp.get()), u"café");
  // A failed load leaves the earlier body in place.
  EXPECT_EQ(smtp->LoadBodyText(velk::Bstr(Wide(folder_ / "none.txt")).get()), DISP_E_EXCEPTION);
  EXPECT_EQ(Text(&CVelkSmtp::get_BodyText, smtp.get()), u"본문 텍스트");
}

// Step 1 is the syntax test alone. Blanks at either end are trimmed, and an address embedded among
// other words still passes, as the third case shows.
TEST_F(MailObjects, IsValidEmailSyntaxStep) {
  struct Case {
    const char16_t* address;
    bool valid;
  } cases[] = {
      {u"  user.name+tag@mail.velk.test  ", true},
      {u"o'brien@velk-mail.example.co.kr", true},
      {u"words before a@b.cd and after", true},
      {u"USER@EXAMPLE.COM", true},
      {u"nodot@localhost", false},
      {u"@velk.test", false},
      {u"user@", false},
      {u"", false},
      {u"한글@도메인.한국", false},
  };
  Smtp smtp = NewSmtp();
  for (const Case& c : cases) {
    velk::Variant error;
    VARIANT_BOOL valid = 7;
    EXPECT_EQ(smtp->IsValidEmail(velk::Bstr(c.address).get(), 1, error.Receive(), &valid), S_OK);
    EXPECT_EQ(valid, c.valid ? VARIANT_TRUE : VARIANT_FALSE) << Utf8(c.address);
    EXPECT_EQ(ResultOf(error.get()).type, 0);
  }
  velk::Variant error;
  VARIANT_BOOL valid = 7;
  // Step 0 returns false even for a well-formed address.
  EXPECT_EQ(smtp->IsValidEmail(velk::Bstr(u"a@b.cd").get(), 0, error.Receive(), &valid), S_OK);
  EXPECT_EQ(valid, VARIANT_FALSE);
}

// The syntax test decides as the pattern does (PCRE2 is the reference, on
// every short text over the letters that matter), and a text longer than an
// address can be does not pass, however it is built.
TEST(MailAddress, SyntaxTestAgreesWithThePatternAndBoundsTheLength) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(R"(\w+([-+.']\w+)*@\w+([-.]\w+)*\.\w+([-.]\w+)*)"),
                                   PCRE2_ZERO_TERMINATED, PCRE2_CASELESS, &error, &offset, nullptr);
  ASSERT_NE(code, nullptr);
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
  const auto reference = [&](const std::string& text) {
    return pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data, nullptr) >= 0;
  };
  // Every text of up to 6 characters over a, Z, 5, _, @, ., -, +, ' and a blank.
  const std::string alphabet = "aZ5_@.-+' ";
  // Each pass extends every text of the previous length by each of the 10 characters. That gives
  // 10 + 100 + ... + 10^6 = 1,111,110 comparisons, hence the check for more than a million.
  std::vector<std::string> texts{""};
  int compared = 0;
  for (int length = 1; length <= 6; ++length) {
    std::vector<std::string> longer;
    for (const std::string& t : texts)
      for (char c : alphabet) longer.push_back(t + c);
    texts.swap(longer);
    for (const std::string& t : texts) {
      ASSERT_EQ(MatchesEmailPattern(Wide(t)), reference(t)) << "[" << t << "]";
      ++compared;
    }
  }
  EXPECT_GT(compared, 1000000);
  // Longer texts aimed at the hyphen, dot and at-sign rules that six characters cannot reach.
  for (const char* t : {"x a.b@c-d.e.f y", "a@b-c.d", "a@b.-c", "a@-b.c", "a-@b.c", "a@b..c", "_@_._", "a@@b.c"})
    EXPECT_EQ(MatchesEmailPattern(Wide(t)), reference(t)) << t;
  pcre2_match_data_free(data);
  pcre2_code_free(code);

  // Exactly kMaxEmailAddressLength characters pass. One more character fails, even though the
  // pattern itself would still match.
  const std::u16string fits = std::u16string(kMaxEmailAddressLength - 6, u'a') + u"@b.com";
  ASSERT_EQ(fits.size(), kMaxEmailAddressLength);
  EXPECT_TRUE(MatchesEmailPattern(fits));
  EXPECT_FALSE(MatchesEmailPattern(u"a" + fits));
  // The crafted text that held a worker past the script time-out.
  std::u16string crafted;
  while (crafted.size() < 160000) crafted += u"a.a-a@a-a.";
  // The repeated text runs to about 160,000 characters, far past the length bound, so it must be
  // refused.
  EXPECT_FALSE(MatchesEmailPattern(crafted + u"a.b"));
  Smtp smtp = NewSmtp();
  velk::Variant result;
  VARIANT_BOOL valid = 7;
  EXPECT_EQ(smtp->IsValidEmail(velk::Bstr(u"  " + fits + u"  ").get(), 1, result.Receive(), &valid), S_OK);
  EXPECT_EQ(valid, VARIANT_TRUE);  // measured after the blanks are trimmed
}

// ---- Delivery to a real SMTP server ------------------------------------

class MailDelivery : public MailObjects {
 protected:
  // Points VELK_REGISTRY_DIR at a folder inside the test folder so SetSetting writes stay there,
  // and clears any extra CA file. TearDown undoes both so later tests see neither.
  void SetUp() override {
    MailObjects::SetUp();
    if (IsSkipped()) return;
    if (!mail_test::HavePython("aiosmtpd")) GTEST_SKIP() << "python3-aiosmtpd is needed";
    registry_ = folder_ / "registry";
    std::filesystem::create_directories(registry_);
    setenv("VELK_REGISTRY_DIR", registry_.c_str(), 1);
    CClientOpenSSL::SetExtraCaFile(nullptr);
  }
  void TearDown() override {
    unsetenv("VELK_REGISTRY_DIR");
    CClientOpenSSL::SetExtraCaFile(nullptr);
  }
  // With VELK_REGISTRY_DIR set in SetUp, these HKLM writes go to that folder.
  static void SetSetting(const char16_t* name, const std::u16string& value) {
    ASSERT_EQ(velk::test::SetString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Velk\\VELKUpload4", name, value), ERROR_SUCCESS);
  }
  // Every delivery test starts from this message: a quoted-printable body with lines that begin
  // with one and two dots, plus one To, one Cc and one Bcc recipient.
  Smtp Prepared(unsigned short port, const char16_t* server = u"127.0.0.1") {
    Smtp smtp = NewSmtp();
    Put(&CVelkSmtp::put_ServerName, smtp.get(), server);
    smtp->put_ServerPort(port);
    Put(&CVelkSmtp::put_FromAddress, smtp.get(), u"sender@velk.test");
    Put(&CVelkSmtp::put_FromName, smtp.get(), u"보내는 사람");
    Put(&CVelkSmtp::put_Subject, smtp.get(), u"배달 시험");
    Put(&CVelkSmtp::put_BodyText, smtp.get(), u"본문\n.첫 글자가 점\n..두 점\n");
    Put(&CVelkSmtp::put_Encoding, smtp.get(), u"qp");
    smtp->AddToAddr(velk::Bstr(u"to@velk.test").get(), velk::Bstr(u"받는 사람").get());
    smtp->AddCcAddr(velk::Bstr(u"cc@velk.test").get(), nullptr);
    smtp->AddBccAddr(velk::Bstr(u"bcc@velk.test").get(), nullptr);
    return smtp;
  }
  std::string registry_;
};

// The message text without what differs between two compositions.
std::string Normalised(std::string text) {
  // Removes the boundary numbers, the Date and the Message-ID, which differ between the Send and
  // the Save of the same message.
  text = std::regex_replace(text, std::regex("NextPart__\\d+\\.\\d+\\.-?\\d+"), "BOUNDARY");
  text = std::regex_replace(text, std::regex("Date: [^\r]*\r\n"), "Date: X\r\n");
  text = std::regex_replace(text, std::regex("Message-ID: [^\r]*\r\n"), "Message-ID: X\r\n");
  return text;
}

TEST_F(MailDelivery, SendsWhatSaveWritesToEveryRecipient) {
  mail_test::SmtpPeer peer(folder_, {});
  ASSERT_NE(peer.Port(), 0) << peer.Log();
  mail_test::WriteFileBytes(folder_ / "a.txt", ".leading dot\nline\n");
  Smtp smtp = Prepared(peer.Port());
  smtp->AddAttachFile(velk::Bstr(Wide(folder_ / "a.txt")).get());
  const std::u16string id = Text(&CVelkSmtp::get_ID, smtp.get());
  const Result sent = SendOf(smtp.get());
  ASSERT_EQ(sent.type, 0) << Utf8(sent.description);
  const Result saved = SaveOf(smtp.get(), folder_ / "saved.eml");
  ASSERT_EQ(saved.type, 0);

  const auto messages = peer.Messages();
  ASSERT_EQ(messages.size(), 1u) << peer.Log();
  EXPECT_NE(messages[0].second.find("\"from\": \"sender@velk.test\""), std::string::npos);
  // The envelope lists To, then Cc, then Bcc. The Bcc address goes to the server but must not
  // appear in the message text, as checked below.
  EXPECT_NE(messages[0].second.find("\"rcpt\": [\"to@velk.test\", \"cc@velk.test\", \"bcc@velk.test\"]"),
            std::string::npos)
      << messages[0].second;
  const std::string received = mail_test::ReadFileBytes(messages[0].first);
  EXPECT_NE(received.find("Message-ID: <" + Utf8(id) + "@velkupload4>"), std::string::npos);
  // The server took the dots off again: what it holds is what Save wrote,
  // with the empty line before the end of the data.
  const std::string savedText = mail_test::ReadFileBytes(folder_ / "saved.eml");
  EXPECT_EQ(Normalised(received), Normalised(savedText) + "\r\n");
  const Summary s = mail_test::PeerSummary(messages[0].first);
  EXPECT_TRUE(HasRow(s, {"text", "text/plain", Hex(Utf8(u"본문\n.첫 글자가 점\n..두 점\n"))})) << Dump(s);
  EXPECT_TRUE(HasRow(s, {"defects", "0"}));
  EXPECT_EQ(received.find("bcc@velk.test"), std::string::npos);
}

TEST_F(MailDelivery, TwoSendsGiveTwoMessageIds) {
  mail_test::SmtpPeer peer(folder_, {});
  ASSERT_NE(peer.Port(), 0) << peer.Log();
  Smtp smtp = Prepared(peer.Port());
  ASSERT_EQ(SendOf(smtp.get()).type, 0);
  ASSERT_EQ(SendOf(smtp.get()).type, 0);
  const auto messages = peer.Messages();
  ASSERT_EQ(messages.size(), 2u);
  std::smatch a, b;
  const std::string first = mail_test::ReadFileBytes(messages[0].first), second = mail_test::ReadFileBytes(messages[1].first);
  ASSERT_TRUE(std::regex_search(first, a, std::regex("Message-ID: (<[^>]+>)")));
  ASSERT_TRUE(std::regex_search(second, b, std::regex("Message-ID: (<[^>]+>)")));
  EXPECT_NE(a[1].str(), b[1].str());
  // The generated headers are in the list once each.
  EXPECT_EQ(std::regex_replace(second, std::regex("Message-ID"), "").size() + 10, second.size());
}

TEST_F(MailDelivery, StartTlsWithAuthLoginAgainstATestCa) {
  client_test::TestCertificates certs(folder_.path());
  ASSERT_TRUE(certs.Ok() && certs.MakeServer("localhost", "DNS:localhost"));
  // The peer gets the certificate, its key and the "login:password" pair it accepts.
  mail_test::SmtpPeer peer(folder_, {certs.Cert("localhost"), certs.Key("localhost"), "mailer:s3cret pass"});
  ASSERT_NE(peer.Port(), 0) << peer.Log();

  Smtp smtp = Prepared(peer.Port(), u"localhost");
  smtp->put_UseTLS(VARIANT_TRUE);
  Put(&CVelkSmtp::put_SmtpAuthID, smtp.get(), u"mailer");
  Put(&CVelkSmtp::put_SmtpAuthPassword, smtp.get(), u"s3cret pass");

  // Without the test CA the server's certificate is refused.
  Result r = SendOf(smtp.get());
  EXPECT_EQ(r.type, 3);
  EXPECT_EQ(r.description, u"STARTTLS: TLS Negotiation failed");
  EXPECT_TRUE(peer.Messages().empty());

  // Once the test CA is set, the same object connects, so the setting is read at each Send.
  SetSetting(u"MailTlsCaFile", Wide(certs.CaFile()));
  r = SendOf(smtp.get());
  ASSERT_EQ(r.type, 0) << Utf8(r.description) << peer.Log();
  auto messages = peer.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].second.find("\"tls\": true"), std::string::npos) << messages[0].second;
  EXPECT_NE(messages[0].second.find("\"login\": \"mailer\""), std::string::npos) << messages[0].second;

  Put(&CVelkSmtp::put_SmtpAuthPassword, smtp.get(), u"wrong");
  r = SendOf(smtp.get());
  // A wrong password gives Type 4 with the server's 535, and the description starts with "AUTH:
  // 535".
  EXPECT_EQ(r.type, 4);
  EXPECT_EQ(r.code, 535);
  EXPECT_EQ(Utf8(r.description).rfind("AUTH: 535", 0), 0u) << Utf8(r.description);
}

TEST_F(MailDelivery, NoPasswordInClearUnlessThePageAllowsIt) {
  mail_test::SmtpPeer peer(folder_, {"", "", "mailer:pw", true});
  ASSERT_NE(peer.Port(), 0) << peer.Log();
  Smtp smtp = Prepared(peer.Port());
  Put(&CVelkSmtp::put_SmtpAuthID, smtp.get(), u"mailer");
  Put(&CVelkSmtp::put_SmtpAuthPassword, smtp.get(), u"pw");
  Result r = SendOf(smtp.get());
  // Type 4 with code 538. The description names the AllowPlainAuth property, and no message
  // arrives; after the property is set, the login goes through on the plain connection.
  EXPECT_EQ(r.type, 4);  // the AUTH step refused, not a TCP/IP or TLS failure
  EXPECT_EQ(r.code, 538);
  EXPECT_EQ(Utf8(r.description).rfind("AUTH: 538 encryption required", 0), 0u) << Utf8(r.description);
  EXPECT_NE(Utf8(r.description).find("AllowPlainAuth"), std::string::npos) << Utf8(r.description);
  EXPECT_TRUE(peer.Messages().empty());
  smtp->put_AllowPlainAuth(VARIANT_TRUE);
  r = SendOf(smtp.get());
  ASSERT_EQ(r.type, 0) << Utf8(r.description);
  ASSERT_EQ(peer.Messages().size(), 1u);
  EXPECT_NE(peer.Messages()[0].second.find("\"login\": \"mailer\""), std::string::npos);
}

// Against a server that greets without ESMTP, the client sends HELO and skips AUTH even though
// credentials are set. The peer logs the login as null.
TEST_F(MailDelivery, GreetingWithoutEsmtpUsesHeloAndNoAuth) {
  mail_test::SmtpPeer peer(folder_, {"", "", "", false, false});
  ASSERT_NE(peer.Port(), 0) << peer.Log();
  Smtp smtp = Prepared(peer.Port());
  Put(&CVelkSmtp::put_SmtpAuthID, smtp.get(), u"mailer");
  Put(&CVelkSmtp::put_SmtpAuthPassword, smtp.get(), u"pw");
  const Result r = SendOf(smtp.get());
  ASSERT_EQ(r.type, 0) << Utf8(r.description);
  ASSERT_EQ(peer.Messages().size(), 1u);
  EXPECT_NE(peer.Messages()[0].second.find("\"login\": null"), std::string::npos) << peer.Messages()[0].second;
}

TEST_F(MailDelivery, ServerNameAndAddressTestThroughTheDnsSetting) {
  mail_test::SmtpPeer peer(folder_, {});
  ASSERT_NE(peer.Port(), 0) << peer.Log();
  mail_test::DnsPeer dns(folder_, {"--host-record=smtp.velk.test,127.0.0.1", "--mx-host=velk.test,mx.velk.test,10",
                                   "--host-record=mx.velk.test,127.0.0.1", "--host-record=nomx.test,127.0.0.1"});
  ASSERT_NE(dns.Port(), 0) << dns.Log();
  // Points the object's name lookups at the dnsmasq peer, which knows only the records given
  // above.
  SetSetting(u"MailDnsServer", Wide(dns.Address()));

  Smtp smtp = Prepared(peer.Port(), u"smtp.velk.test");
  Result r = SendOf(smtp.get());
  ASSERT_EQ(r.type, 0) << Utf8(r.description);
  Put(&CVelkSmtp::put_ServerName, smtp.get(), u"unknown.velk.test");
  r = SendOf(smtp.get());
  // A host name with no record gives Type 2, code 9003, and a description naming the host.
  EXPECT_EQ(r.type, 2);
  EXPECT_EQ(r.code, 9003);
  EXPECT_EQ(r.description, u"DNS lookup failure for unknown.velk.test.");

  struct Case {
    const char16_t* address;
    LONG steps;
    bool valid;
  } cases[] = {
      {u"user@velk.test", 2, true},
      {u"user@nomx.test", 2, false},
      {u"user@missing.test", 2, false},
      {u"user@velk.test", 3, true},
  };
  // Sends the step-3 check to the test server's port.
  smtp->SetVerifyPort(peer.Port());
  // At step 2, velk.test has an MX record and passes. nomx.test has only an address record and
  // fails, as does missing.test, which has no record at all.
  for (const Case& c : cases) {
    velk::Variant error;
    VARIANT_BOOL valid = 7;
    EXPECT_EQ(smtp->IsValidEmail(velk::Bstr(c.address).get(), c.steps, error.Receive(), &valid), S_OK);
    EXPECT_EQ(valid, c.valid ? VARIANT_TRUE : VARIANT_FALSE) << Utf8(c.address) << " " << c.steps;
    EXPECT_EQ(ResultOf(error.get()).type, 0);
  }
  Put(&CVelkSmtp::put_FromAddress, smtp.get(), u"");
  velk::Variant error;
  VARIANT_BOOL valid = 7;
  // With an empty FromAddress, step 3 on a domain that passes returns this error HRESULT.
  EXPECT_EQ(smtp->IsValidEmail(velk::Bstr(u"user@velk.test").get(), 3, error.Receive(), &valid),
            static_cast<HRESULT>(0x80040000 + 902));
  velk::Variant second;
  // A domain that already fails the lookup still returns S_OK and false, even without a sender.
  EXPECT_EQ(smtp->IsValidEmail(velk::Bstr(u"user@nomx.test").get(), 3, second.Receive(), &valid), S_OK);
  EXPECT_EQ(valid, VARIANT_FALSE);
}

}  // namespace
