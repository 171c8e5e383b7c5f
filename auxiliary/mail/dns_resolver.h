// MX and A look-ups for the SMTP client: the addresses to connect to for a
// mail server's name (A records) or for a mail domain (its exchangers by
// preference, each exchanger's A records).
//
// Queries go to the system's configured servers unless the setting
// MailDnsServer (REG_SZ under HKEY_LOCAL_MACHINE\SOFTWARE\Velk\VELKUpload4:
// "a.b.c.d" or "a.b.c.d:port", several separated by commas) names others,
// or the caller sets its own list. Answers are DNS_STATUS numbers
// (platform/win32/dns_query.h): 0, or the status of the failed query.
//
// A resolver serves one thread at a time; the setting is read at its first
// look-up (or GetServers), unless SetServers came first, so that a client
// that connects to an address reads no setting.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/dns_query.h"

// One address the look-up found.
struct CDnsAddressEntry {
  DWORD address = 0;    // IPv4, network order; 0 when not resolved
  char text[16] = {};   // the dotted form, zero-terminated
  WORD preference = 0;  // the MX preference (0 for A look-ups)
};

class CDnsResolver {
 public:
  // At most this many servers are asked.
  static constexpr std::size_t kMaxServers = 3;

  CDnsResolver();

  // Replaces the servers to ask (empty: the system's).
  void SetServers(std::vector<velk::DnsServer> servers) {
    servers_ = std::move(servers);
    loaded_ = true;
  }
  const std::vector<velk::DnsServer>& GetServers();

  DNS_STATUS QueryA(std::u16string_view host, std::vector<CDnsAddressEntry>* addresses);
  // The first maxExchangers MX records of the answer, by ascending
  // preference; each exchanger's A addresses with its preference (an
  // exchanger given as an address is taken as it stands, with address 0).
  DNS_STATUS QueryMx(std::u16string_view domain, std::vector<CDnsAddressEntry>* addresses, std::size_t maxExchangers);

  // Reads the servers of a MailDnsServer text; entries that are not an
  // address (and port) are skipped.
  static std::vector<velk::DnsServer> ParseServerList(std::string_view text);

 private:
  std::vector<velk::DnsServer> servers_;
  bool loaded_ = false;  // servers_ holds the setting or the caller's list
};
