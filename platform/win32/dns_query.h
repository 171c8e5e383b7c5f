// DNS look-ups of A and MX records: the stand-in of DnsQuery_W and
// DnsRecordListFree, over the C library's resolver (libresolv).
//
// A query goes to the system's configured servers (/etc/resolv.conf) unless
// the caller names servers of its own (an IPv4 address and a port each).
// The answer is a DNS_STATUS as Windows numbers them: 0 with the answer
// section's records of the asked type, DNS_INFO_NO_RECORDS when the name
// exists without such records, the DNS_ERROR_RCODE_* number of a refusing
// reply, ERROR_TIMEOUT when no server answered, DNS_ERROR_BAD_PACKET for a
// reply that cannot be read, ERROR_INVALID_NAME for a name that is not one.
//
// Stateless and thread-safe: each call sets up its own resolver state.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/types.h"

using DNS_STATUS = LONG;

constexpr WORD DNS_TYPE_A = 1;
constexpr WORD DNS_TYPE_MX = 15;

constexpr DNS_STATUS DNS_ERROR_RCODE_FORMAT_ERROR = 9001;
constexpr DNS_STATUS DNS_ERROR_RCODE_SERVER_FAILURE = 9002;
constexpr DNS_STATUS DNS_ERROR_RCODE_NAME_ERROR = 9003;
constexpr DNS_STATUS DNS_ERROR_RCODE_NOT_IMPLEMENTED = 9004;
constexpr DNS_STATUS DNS_ERROR_RCODE_REFUSED = 9005;
constexpr DNS_STATUS DNS_INFO_NO_RECORDS = 9501;
constexpr DNS_STATUS DNS_ERROR_BAD_PACKET = 9502;

namespace velk {

// One answer-section record of the asked type.
struct DnsRecordEntry {
  WORD type = 0;
  std::u16string name;       // the owner name
  DWORD ipAddress = 0;       // A: the address in network byte order
  std::u16string exchange;   // MX: the exchanger's name
  WORD preference = 0;       // MX: its preference
};

// A DNS server to ask instead of the system's.
struct DnsServer {
  DWORD ipAddress = 0;  // network byte order
  USHORT port = 53;
};

DNS_STATUS DnsQueryRecords(std::u16string_view name, WORD type, std::span<const DnsServer> servers,
                           std::vector<DnsRecordEntry>* records);

// Reads "a.b.c.d" or "a.b.c.d:port" (port 53 when left out); false for
// anything else.
bool ParseDnsServer(std::string_view text, DnsServer* server);

}  // namespace velk
