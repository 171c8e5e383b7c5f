// The SMTP client against a scripted loopback server (every step's 4xx and
// 5xx replies, a server that drops the connection in the middle of DATA or
// never answers, refused connections, multi-line replies, dot-stuffing on the
// wire) and the DNS look-ups against dnsmasq.
#include "auxiliary/mail/smtp_session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auxiliary/mail/dns_resolver.h"
#include "library/credential/string_encryptor.h"
#include "platform/win32/errors.h"
#include "tests/auxiliary/mail_test_support.h"

namespace {

using SmtpSender::CSmtpSession;
using SmtpSender::TSmtpError;

// Two lines start with dots, one with a single dot and one with two. The delivery test expects
// each of them to gain one more dot on the wire. The text ends in CRLF, yet the expected wire
// still shows a further "\r\n.\r\n" after it.
const std::string kMessage = "Subject: t\r\n\r\nline one\r\n.starts with a dot\r\n..two dots\r\nend\r\n";

TSmtpError SendTo(unsigned short port, const std::vector<std::string>& recipients = {"a@velk.test"},
                  const std::string& user = "", const std::string& password = "", LONG timeout = 3,
                  bool allowPlain = true, const std::string& message = kMessage) {
  CSmtpSession session;
  session.SetTimeout(timeout);
  session.SetAllowPlainAuth(allowPlain);
  TSmtpError result;
  session.Send("127.0.0.1", port, false, user, password, "me@sender.test", recipients, message, result);
  return result;
}

// Per these cases, a reply is complete only when the buffer ends in CRLF and its last line has a
// space as its fourth byte. The first three bytes need not be digits ("abc \r\n" passes). A hyphen
// marks a line that must be followed by more, and a bare "250\r\n" is incomplete.
TEST(SmtpReply, CompletenessTest) {
  struct Case {
    std::string bytes;
    bool complete;
  } cases[] = {
      {"220 ready\r\n", true},
      {"220 ready", false},
      {"220-first\r\n", false},
      {"250-a\r\n250-b\r\n250 c\r\n", true},
      {"250-a\r\n250-b\r\n", false},
      {"250-a\r\n250 ", false},
      {"250\r\n", false},
      {"\r\n", false},
      {"25 x\r\n", false},
      {"abc \r\n", true},
      {"250-a\r\nxyz\r\n", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SmtpSender::IsSmtpReplyComplete(reinterpret_cast<const BYTE*>(c.bytes.data()), static_cast<DWORD>(c.bytes.size())),
              c.complete)
        << c.bytes;
  // Only three leading digits give a code. A non-digit or fewer than three bytes yields 0.
  EXPECT_EQ(SmtpSender::SmtpReplyCode("550 no"), 550);
  EXPECT_EQ(SmtpSender::SmtpReplyCode("5x0 no"), 0);
  EXPECT_EQ(SmtpSender::SmtpReplyCode("55"), 0);
  std::string domain, local;
  // The domain comes back lower-cased while the local part keeps its case. Text without '@' leaves
  // both outputs empty.
  SmtpSender::SplitAddress("Some.One@Mail.VELK.test", &domain, &local);
  EXPECT_EQ(domain, "mail.velk.test");
  EXPECT_EQ(local, "Some.One");
  SmtpSender::SplitAddress("nobody", &domain, &local);
  EXPECT_TRUE(domain.empty() && local.empty());
}

TEST(SmtpSession, DeliversWithDotStuffingAndMultiLineReplies) {
  mail_test::ScriptedSmtp script;
  // This is a four-line EHLO reply, so the client must read through to the final "250 " line
  // before it sends AUTH LOGIN.
  script.replies["EHLO"] = "250-scripted hello\r\n250-SIZE 1000\r\n250-8BITMIME\r\n250 AUTH LOGIN\r\n";
  client_test::LoopbackServer server(script.Handler());
  const TSmtpError result = SendTo(server.Port(), {"a@velk.test", "b@velk.test"}, "user", "pa ss");
  EXPECT_EQ(result.kind, 0) << result.text;
  const std::string wire = script.Received();
  // The domain for EHLO is taken from the sender address. After AUTH LOGIN come the user name and
  // the password, each base64-encoded on its own line. Each recipient gets its own RCPT. The
  // message is dot-stuffed and then closed by CRLF "." CRLF.
  const std::string expected =
      "EHLO sender.test\r\nAUTH LOGIN\r\ndXNlcg==\r\ncGEgc3M=\r\nMAIL FROM: <me@sender.test>\r\n"
      "RCPT TO: <a@velk.test>\r\nRCPT TO: <b@velk.test>\r\nDATA\r\n"
      "Subject: t\r\n\r\nline one\r\n..starts with a dot\r\n...two dots\r\nend\r\n\r\n.\r\nQUIT\r\n";
  EXPECT_EQ(wire, expected);
}

// The message goes out in pieces, some straight from the caller's text:
// dots that start a line are doubled wherever they fall (first byte, piece
// edges, runs of dot lines), and the text ends at a zero byte.
TEST(SmtpSession, DotStuffingHoldsAcrossPieces) {
  // The cases below are sized around the session's chunk size so that dots land exactly on piece
  // edges.
  const std::size_t piece = CSmtpSession::kChunkSize;
  // This is the reference model of the wire form. It cuts the text at the first zero byte, then
  // doubles a dot at the very start and after every LF. A bare LF counts as a line end too, as
  // case "a\n.b\n\n.c" shows.
  auto stuffed = [](std::string text) {
    if (const std::size_t nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
    std::string out;
    bool lineStart = true;
    for (char c : text) {
      if (lineStart && c == '.') out.push_back('.');
      out.push_back(c);
      lineStart = c == '\n';
    }
    return out;
  };
  std::string lines;
  // Builds more than three pieces of 70 to 76 character lines, with letters cycling a to z. Every
  // 97th line starts with a dot, so dot lines fall at many offsets relative to the piece edges.
  for (int i = 0; lines.size() < 3 * piece + 100; ++i)
    lines += (i % 97 == 0 ? "." : "") + std::string(70 + i % 7, static_cast<char>('a' + i % 26)) + "\r\n";
  // With piece - 2 'x' plus CRLF, or piece - 1 'x' plus LF, the dot sits at offset piece, the
  // first byte of the second piece. With piece 'x' plus CRLF, the lone final dot sits at piece + 2
  // with no line end after it. The last case gives its length, 14, explicitly so the zero byte and
  // ".gone" stay in the string.
  const std::vector<std::string> cases = {
      "",
      ".",
      ".first\r\nsecond\r\n",
      "a\r\n.\r\n.\r\n..\r\nb",
      "a\n.b\n\n.c",
      std::string(piece - 2, 'x') + "\r\n.y\r\n",
      std::string(piece - 1, 'x') + "\n.y\r\n",
      std::string(piece, 'x') + "\r\n.",
      std::string(3 * piece + 5, 'z'),
      lines,
      "." + lines + ".end",
      std::string("kept\r\n\0.gone\r\n", 14),
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    mail_test::ScriptedSmtp script;
    client_test::LoopbackServer server(script.Handler());
    // Empty credentials, so no AUTH exchange takes place. Only the DATA part of the wire is
    // compared.
    const TSmtpError result = SendTo(server.Port(), {"a@velk.test"}, "", "", 3, true, cases[i]);
    ASSERT_EQ(result.kind, 0) << i << ": " << result.text;
    const std::string wire = script.Received();
    // The offset + 6 skips "DATA\r\n" itself, leaving the stuffed body, the terminator and QUIT.
    const std::size_t data = wire.find("DATA\r\n");
    ASSERT_NE(data, std::string::npos) << i;
    EXPECT_TRUE(wire.substr(data + 6) == stuffed(cases[i]) + "\r\n.\r\nQUIT\r\n") << "case " << i;
  }
}

TEST(SmtpSession, LongCredentialsAreSentWhole) {
  mail_test::ScriptedSmtp script;
  client_test::LoopbackServer server(script.Handler());
  // A 120-byte name encodes to 160 base64 characters. The search needs the whole encoded line
  // right after AUTH LOGIN, so a split or cut name fails.
  const std::string user(120, 'u');
  EXPECT_EQ(SendTo(server.Port(), {"a@velk.test"}, user, "pw").kind, 0);
  const std::string encoded = credential_base64::Encode(reinterpret_cast<const std::uint8_t*>(user.data()), user.size());
  EXPECT_NE(script.Received().find("AUTH LOGIN\r\n" + encoded + "\r\n"), std::string::npos) << script.Received();
}

// Each case overrides one scripted reply and expects the step name plus the reply, without its
// final CRLF. A multi-line reply keeps its inner CRLF. The script's keys differ from the reported
// steps: "AUTHLINE" (the reply to a credential line) is reported as AUTH, and "." (the end of
// data) as DATATRAN.
TEST(SmtpSession, EveryStepReportsItsUnexpectedReply) {
  struct Case {
    std::string rule;
    std::string reply;
    LONG code;
    std::string text;
  } cases[] = {
      {"GREETING", "554 go away\r\n", 554, "GREETING: 554 go away"},
      {"EHLO", "421 busy\r\n", 421, "EHLO: 421 busy"},
      {"AUTH", "504 no LOGIN\r\n", 504, "AUTH: 504 no LOGIN"},
      {"AUTHLINE", "535 bad\r\n", 535, "AUTH: 535 bad"},
      {"MAIL", "451 try later\r\n", 451, "MAIL: 451 try later"},
      {"RCPT", "550 no such user\r\n", 550, "RCPT: 550 no such user"},
      {"DATA", "452 no room\r\n", 452, "DATA: 452 no room"},
      {".", "552-too big\r\n552 really\r\n", 552, "DATATRAN: 552-too big\r\n552 really"},
  };
  for (const Case& c : cases) {
    mail_test::ScriptedSmtp script;
    script.replies[c.rule] = c.reply;
    client_test::LoopbackServer server(script.Handler());
    // Credentials are given so that the two AUTH steps are reached at all.
    const TSmtpError result = SendTo(server.Port(), {"a@velk.test"}, "user", "pw");
    EXPECT_EQ(result.kind, SmtpSender::kSmtpErrorReply) << c.rule;
    EXPECT_EQ(result.code, c.code) << c.rule;
    EXPECT_EQ(std::string(result.text), c.text) << c.rule;
  }
}

// With this greeting the client sends HELO instead of EHLO. It skips AUTH despite the credentials
// and goes straight to MAIL FROM. A 500 reply to QUIT still counts as success.
TEST(SmtpSession, QuitFailureIsIgnoredAndHeloWithoutEsmtp) {
  mail_test::ScriptedSmtp script;
  script.greeting = "220 plain server\r\n";
  script.replies["QUIT"] = "500 what\r\n";
  client_test::LoopbackServer server(script.Handler());
  EXPECT_EQ(SendTo(server.Port(), {"a@velk.test"}, "user", "pw").kind, 0);
  // rfind with position 0 equal to 0 checks that the wire starts with this text.
  EXPECT_EQ(script.Received().rfind("HELO sender.test\r\nMAIL FROM: <me@sender.test>\r\n", 0), 0u) << script.Received();
  EXPECT_EQ(script.Received().find("AUTH"), std::string::npos);
}

TEST(SmtpSession, HeloRefused) {
  mail_test::ScriptedSmtp script;
  script.greeting = "220 plain server\r\n";
  script.replies["HELO"] = "501 say who you are\r\n";
  client_test::LoopbackServer server(script.Handler());
  const TSmtpError result = SendTo(server.Port());
  EXPECT_EQ(result.kind, SmtpSender::kSmtpErrorReply);
  EXPECT_EQ(result.code, 501);
  EXPECT_EQ(std::string(result.text), "HELO: 501 say who you are");
}

// The rule key is the full command line, so only the second recipient is refused. The 551 does not
// end the send: the third RCPT follows and DATA comes directly after it.
TEST(SmtpSession, RecipientRefusedWith551IsSkipped) {
  mail_test::ScriptedSmtp script;
  script.replies["RCPT TO: <moved@velk.test>"] = "551 user not local\r\n";
  client_test::LoopbackServer server(script.Handler());
  EXPECT_EQ(SendTo(server.Port(), {"a@velk.test", "moved@velk.test", "c@velk.test"}).kind, 0);
  EXPECT_NE(script.Received().find("RCPT TO: <c@velk.test>\r\nDATA\r\n"), std::string::npos);
}

TEST(SmtpSession, ConnectionFailures) {
  {
    // A refused connect reports the socket error as the code, and the text names the address.
    client_test::RefusingPort port;
    const TSmtpError result = SendTo(port.Port());
    EXPECT_EQ(result.kind, SmtpSender::kSmtpErrorTcp);
    EXPECT_EQ(result.code, static_cast<LONG>(WSAECONNREFUSED));
    EXPECT_EQ(std::string(result.text), "Connect failure to 127.0.0.1.");
  }
  {
    // A connect that never completes runs into the time-out.
    client_test::FullBacklogPort port;
    // The check runs only when the helper could set up a port whose connects stay pending. A
    // time-out of 1 keeps it short.
    if (port.Ok()) {
      const TSmtpError result = SendTo(port.Port(), {"a@velk.test"}, "", "", 1);
      EXPECT_EQ(result.kind, SmtpSender::kSmtpErrorTcp);
      EXPECT_EQ(result.code, static_cast<LONG>(ERROR_TIMEOUT));
      EXPECT_EQ(std::string(result.text), "Connect failure to 127.0.0.1.");
    }
  }
  {
    mail_test::ScriptedSmtp script;
    // "<drop>" makes the server close at MAIL, which the session reports as WSAESHUTDOWN, with
    // 10058 shown in the text.
    script.replies["MAIL"] = "<drop>";
    client_test::LoopbackServer server(script.Handler());
    const TSmtpError result = SendTo(server.Port());
    EXPECT_EQ(result.kind, SmtpSender::kSmtpErrorTcp);
    EXPECT_EQ(result.code, static_cast<LONG>(WSAESHUTDOWN));
    EXPECT_EQ(std::string(result.text), "MAIL: TCP/IP Error(10058)");
  }
  {
    // A server that never answers runs into the time-out.
    mail_test::ScriptedSmtp script;
    // "<silent>" leaves RCPT unanswered, which reports ERROR_TIMEOUT with 1460 in the text.
    script.replies["RCPT"] = "<silent>";
    client_test::LoopbackServer server(script.Handler());
    const TSmtpError result = SendTo(server.Port(), {"a@velk.test"}, "", "", 1);
    EXPECT_EQ(result.kind, SmtpSender::kSmtpErrorTcp);
    EXPECT_EQ(result.code, static_cast<LONG>(ERROR_TIMEOUT));
    EXPECT_EQ(std::string(result.text), "RCPT: TCP/IP Error(1460)");
  }
}

TEST(SmtpSession, ServerDroppingMidDataIsAFailure) {
  mail_test::ScriptedSmtp script;
  // The server stops after 1000 bytes while the body is about 400000, so the failure happens while
  // the data is being written. Only the "DATATRAN: TCP/IP Error(" prefix is fixed here.
  script.dropAfterBytes = 1000;
  client_test::LoopbackServer server(script.Handler());
  const std::string big = "Subject: big\r\n\r\n" + std::string(400000, 'x') + "\r\n";
  const TSmtpError result = SendTo(server.Port(), {"a@velk.test"}, "", "", 3, true, big);
  EXPECT_EQ(result.kind, SmtpSender::kSmtpErrorTcp);
  EXPECT_EQ(std::string(result.text).rfind("DATATRAN: TCP/IP Error(", 0), 0u) << result.text;
}

TEST(SmtpSession, AddressesWithLineBreaksSendNothing) {
  mail_test::ScriptedSmtp script;
  client_test::LoopbackServer server(script.Handler());
  std::string overlong(300, 'l');
  overlong += "@velk.test";
  // Covers CRLF, a bare LF and a 300-character local part. In each case the first recipient is
  // valid, and the result is still ERROR_INVALID_PARAMETER reported under RCPT.
  for (const std::string& bad : {std::string("a@velk.test\r\nRCPT TO:<evil@velk.test>"), std::string("a@b\nDATA"), overlong}) {
    const TSmtpError result = SendTo(server.Port(), {"ok@velk.test", bad});
    EXPECT_EQ(result.kind, SmtpSender::kSmtpErrorTcp);
    EXPECT_EQ(result.code, static_cast<LONG>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(std::string(result.text), "RCPT: invalid address");
  }
  // The wire stays empty across all three sends, so an invalid address stops the send before
  // anything is written.
  EXPECT_EQ(script.Received(), "");
}

TEST(SmtpSession, PasswordNotSentInClearWithoutPermission) {
  mail_test::ScriptedSmtp script;
  client_test::LoopbackServer server(script.Handler());
  // Credentials are given with plain AUTH forbidden, over a connection without TLS.
  const TSmtpError result = SendTo(server.Port(), {"a@velk.test"}, "user", "secret", 3, false);
  // The AUTH step refused with RFC 4954's "encryption required", not a
  // TCP/IP failure.
  EXPECT_EQ(result.kind, SmtpSender::kSmtpErrorReply);
  // The error is expected to carry the encryption-required code (538, per the text prefix) even
  // though no AUTH was sent.
  EXPECT_EQ(result.code, SmtpSender::kSmtpEncryptionRequired);
  EXPECT_EQ(std::string(result.text).rfind("AUTH: 538 ", 0), 0u) << result.text;
  EXPECT_EQ(script.Received().find("AUTH"), std::string::npos);
  EXPECT_EQ(script.Received().find("c2VjcmV0"), std::string::npos);
}

TEST(SmtpSession, StartTlsRefusedByTheServer) {
  mail_test::ScriptedSmtp script;
  client_test::LoopbackServer server(script.Handler());
  CSmtpSession session;
  session.SetTimeout(3);
  TSmtpError result;
  // The third argument, true, asks for STARTTLS. The scripted server answers it with 454, which is
  // reported as a reply error.
  session.Send("127.0.0.1", server.Port(), true, "", "", "me@sender.test", {"a@velk.test"}, kMessage, result);
  EXPECT_EQ(result.kind, SmtpSender::kSmtpErrorReply);
  EXPECT_EQ(result.code, 454);
  EXPECT_EQ(std::string(result.text), "STARTTLS: 454 not here");
}

// ---- DNS against dnsmasq -----------------------------------------------

class DnsLookups : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture skips rather than fails when dnsmasq is not executable. It then starts dnsmasq
    // with six MX hosts for six.test at preferences 50 down to 5, each with a 10.0.0.x address.
    // two.test gets two addresses, and plain.test gets an address but no MX.
    if (access("/usr/sbin/dnsmasq", X_OK) != 0) GTEST_SKIP() << "dnsmasq is needed";
    dns_ = std::make_unique<mail_test::DnsPeer>(
        folder_, std::vector<std::string>{
                     "--mx-host=six.test,mx1.six.test,50", "--mx-host=six.test,mx2.six.test,40",
                     "--mx-host=six.test,mx3.six.test,30", "--mx-host=six.test,mx4.six.test,20",
                     "--mx-host=six.test,mx5.six.test,10", "--mx-host=six.test,mx6.six.test,5",
                     "--host-record=mx1.six.test,10.0.0.1", "--host-record=mx2.six.test,10.0.0.2",
                     "--host-record=mx3.six.test,10.0.0.3", "--host-record=mx4.six.test,10.0.0.4",
                     "--host-record=mx5.six.test,10.0.0.5", "--host-record=mx6.six.test,10.0.0.6",
                     "--address=/multi.test/127.0.0.1", "--host-record=two.test,127.0.0.2",
                     "--host-record=two.test,127.0.0.1", "--host-record=plain.test,127.0.0.9",
                     "--host-record=smtp.velk.test,127.0.0.1"});
    // A zero port means dnsmasq did not start; its log is printed in that case.
    ASSERT_NE(dns_->Port(), 0) << dns_->Log();
    velk::DnsServer server;
    ASSERT_TRUE(velk::ParseDnsServer(dns_->Address(), &server));
    resolver_.SetServers({server});
  }
  // folder_ is declared before dns_, so it is destroyed after the peer that was built in it.
  mail_test::TempFolder folder_;
  std::unique_ptr<mail_test::DnsPeer> dns_;
  CDnsResolver resolver_;
};

TEST_F(DnsLookups, MxTakesTheFirstFourReceivedByPreference) {
  std::vector<CDnsAddressEntry> entries;
  // Asks for at most 4 of the 6 exchangers. The test checks the count, non-decreasing preferences
  // and 10.0.0.x addresses, not which four are returned.
  ASSERT_EQ(resolver_.QueryMx(u"six.test", &entries, 4), 0);
  ASSERT_EQ(entries.size(), 4u);
  for (std::size_t i = 1; i < entries.size(); ++i) EXPECT_LE(entries[i - 1].preference, entries[i].preference);
  for (const CDnsAddressEntry& e : entries) EXPECT_EQ(std::string(e.text).rfind("10.0.0.", 0), 0u);
}

TEST_F(DnsLookups, StatusesOfFailedLookups) {
  std::vector<CDnsAddressEntry> entries;
  // A name with no records gives the NXDOMAIN status. A name with an address but no MX gives
  // DNS_INFO_NO_RECORDS and leaves the vector empty.
  EXPECT_EQ(resolver_.QueryA(u"missing.test.", &entries), DNS_ERROR_RCODE_NAME_ERROR);
  EXPECT_EQ(resolver_.QueryMx(u"plain.test", &entries, 4), DNS_INFO_NO_RECORDS);
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(resolver_.QueryA(u"plain.test.", &entries), 0);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_STREQ(entries[0].text, "127.0.0.9");
  // A server that does not answer.
  client_test::RefusingPort silent;
  // The refusing port serves as a DNS server that never answers, so the lookup ends in
  // ERROR_TIMEOUT.
  velk::DnsServer nobody;
  ASSERT_TRUE(velk::ParseDnsServer("127.0.0.1:" + std::to_string(silent.Port()), &nobody));
  CDnsResolver lost;
  lost.SetServers({nobody});
  EXPECT_EQ(lost.QueryA(u"plain.test.", &entries), static_cast<DNS_STATUS>(ERROR_TIMEOUT));
}

TEST_F(DnsLookups, ServerSettingsAreParsed) {
  // Whitespace is trimmed, "bad" and the port-0 entry are dropped, and a missing port defaults to
  // 53.
  const auto servers = CDnsResolver::ParseServerList(" 127.0.0.1:5353, bad, 10.1.2.3 ,1.2.3.4:0");
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0].port, 5353);
  EXPECT_EQ(servers[1].port, 53);
}

TEST_F(DnsLookups, SessionTriesEveryAddressOfTheName) {
  mail_test::ScriptedSmtp script;
  client_test::LoopbackServer server(script.Handler());
  CSmtpSession session;
  session.SetTimeout(3);
  // The session's own resolver is pointed at the fixture's dnsmasq.
  session.Resolver().SetServers(resolver_.GetServers());
  TSmtpError result;
  std::string connected;
  bool esmtp = false;
  // two.test answers 127.0.0.2 (nothing listens there on that port) and 127.0.0.1.
  ASSERT_TRUE(session.Connect(false, "two.test", server.Port(), result, &connected, &esmtp)) << result.text;
  EXPECT_TRUE(esmtp);
  EXPECT_EQ(connected, "127.0.0.1");
  // A failed lookup is a DNS error carrying the resolver status. The text names the host as given.
  ASSERT_FALSE(session.Connect(false, "missing.test", server.Port(), result, &connected, &esmtp));
  EXPECT_EQ(result.kind, SmtpSender::kSmtpErrorDns);
  EXPECT_EQ(result.code, DNS_ERROR_RCODE_NAME_ERROR);
  EXPECT_EQ(std::string(result.text), "DNS lookup failure for missing.test.");
  client_test::RefusingPort refusing;
  // When connects fail for a name, the text shows both the name and the address that was tried.
  ASSERT_FALSE(session.Connect(false, "plain.test", refusing.Port(), result, &connected, &esmtp));
  EXPECT_EQ(result.kind, SmtpSender::kSmtpErrorTcp);
  EXPECT_EQ(std::string(result.text), "Connect failure to plain.test(127.0.0.9).");
}

TEST_F(DnsLookups, VerifyAddressAsksTheExchanger) {
  mail_test::ScriptedSmtp script;
  script.replies["RCPT TO: <nobody@velk.test>"] = "550 unknown\r\n";
  client_test::LoopbackServer server(script.Handler());
  // A second dnsmasq in the same folder, serving an MX for velk.test that points at the loopback
  // server.
  mail_test::DnsPeer dns(folder_, {"--mx-host=velk.test,smtp.velk.test,10", "--host-record=smtp.velk.test,127.0.0.1"});
  ASSERT_NE(dns.Port(), 0);
  velk::DnsServer address;
  ASSERT_TRUE(velk::ParseDnsServer(dns.Address(), &address));
  CSmtpSession session;
  session.SetTimeout(3);
  // VerifyAddress connects on this port instead of the default one.
  session.SetVerifyPort(server.Port());
  session.Resolver().SetServers({address});
  TSmtpError result;
  session.VerifyAddress("me@Sender.test", "someone@velk.test", result);
  EXPECT_EQ(result.kind, 0) << result.text;
  session.VerifyAddress("me@sender.test", "nobody@velk.test", result);
  EXPECT_EQ(result.kind, SmtpSender::kSmtpErrorReply);
  EXPECT_EQ(result.code, 550);
  // The verify exchange sends HELO with the sender's domain lower-cased but MAIL FROM with its
  // case kept. It then sends one RCPT and goes straight to QUIT, without DATA.
  EXPECT_NE(script.Received().find("HELO sender.test\r\nMAIL FROM: <me@Sender.test>\r\nRCPT TO: <someone@velk.test>\r\nQUIT\r\n"),
            std::string::npos)
      << script.Received();
}

}  // namespace
