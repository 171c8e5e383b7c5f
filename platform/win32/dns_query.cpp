#include "platform/win32/dns_query.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "platform/win32/errors.h"
#include "platform/win32/utf.h"

namespace velk {

namespace {

// How long one server is given per try, and how many tries each gets, when
// the caller names its servers (the system's own come with resolv.conf's).
constexpr int kNamedServerRetransSec = 2;
constexpr int kNamedServerRetry = 2;

DNS_STATUS StatusOfRcode(int rcode) {
  switch (rcode) {
    case ns_r_noerror: return 0;
    case ns_r_formerr: return DNS_ERROR_RCODE_FORMAT_ERROR;
    case ns_r_servfail: return DNS_ERROR_RCODE_SERVER_FAILURE;
    case ns_r_nxdomain: return DNS_ERROR_RCODE_NAME_ERROR;
    case ns_r_notimpl: return DNS_ERROR_RCODE_NOT_IMPLEMENTED;
    case ns_r_refused: return DNS_ERROR_RCODE_REFUSED;
    default: return DNS_ERROR_RCODE_SERVER_FAILURE;
  }
}

// The resolver state of one query, closed when the query ends.
class ResolverState {
 public:
  ResolverState() { std::memset(&state_, 0, sizeof state_); }
  ~ResolverState() {
    if (open_) res_nclose(&state_);
  }
  bool Open() {
    open_ = res_ninit(&state_) == 0;
    return open_;
  }
  res_state get() { return &state_; }

 private:
  struct ::__res_state state_;
  bool open_ = false;
};

std::u16string Wide(const char* text) { return Utf8ToUtf16(text); }

// The IPv4 addresses /etc/hosts gives the name (as the Windows resolver's
// cache holds the hosts file's names).
void HostsFileAddresses(const std::string& name, std::vector<DnsRecordEntry>* records) {
  std::string wanted = name;
  if (!wanted.empty() && wanted.back() == '.') wanted.pop_back();
  std::FILE* file = std::fopen("/etc/hosts", "r");
  if (file == nullptr) return;
  char line[1024];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    if (char* hash = std::strchr(line, '#')) *hash = '\0';
    char* save = nullptr;
    const char* address = strtok_r(line, " \t\r\n", &save);
    in_addr ip{};
    if (address == nullptr || inet_pton(AF_INET, address, &ip) != 1) continue;
    for (const char* alias = strtok_r(nullptr, " \t\r\n", &save); alias != nullptr;
         alias = strtok_r(nullptr, " \t\r\n", &save)) {
      if (strcasecmp(alias, wanted.c_str()) != 0) continue;
      DnsRecordEntry entry;
      entry.type = DNS_TYPE_A;
      entry.name = Wide(alias);
      entry.ipAddress = ip.s_addr;
      records->push_back(std::move(entry));
      break;
    }
  }
  std::fclose(file);
}

}  // namespace

bool ParseDnsServer(std::string_view text, DnsServer* server) {
  std::string_view host = text;
  USHORT port = 53;
  if (const std::size_t colon = text.find(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    const std::string_view digits = text.substr(colon + 1);
    unsigned value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size() || value == 0 || value > 65535) return false;
    port = static_cast<USHORT>(value);
  }
  in_addr address{};
  if (host.empty() || host.size() > 15 || inet_pton(AF_INET, std::string(host).c_str(), &address) != 1) return false;
  server->ipAddress = address.s_addr;
  server->port = port;
  return true;
}

DNS_STATUS DnsQueryRecords(std::u16string_view name, WORD type, std::span<const DnsServer> servers,
                           std::vector<DnsRecordEntry>* records) {
  records->clear();
  const std::string narrow = Utf16ToUtf8(name);
  if (narrow.empty() || narrow.size() > NS_MAXDNAME || narrow.find('\0') != std::string::npos)
    return static_cast<DNS_STATUS>(ERROR_INVALID_NAME);

  if (servers.empty() && type == DNS_TYPE_A) {
    HostsFileAddresses(narrow, records);
    if (!records->empty()) return 0;
  }

  ResolverState state;
  if (!state.Open()) return static_cast<DNS_STATUS>(ERROR_TIMEOUT);
  res_state res = state.get();
  if (!servers.empty()) {
    const std::size_t count = servers.size() < MAXNS ? servers.size() : MAXNS;
    for (std::size_t i = 0; i < count; ++i) {
      sockaddr_in& slot = res->nsaddr_list[i];
      std::memset(&slot, 0, sizeof slot);
      slot.sin_family = AF_INET;
      slot.sin_addr.s_addr = servers[i].ipAddress;
      slot.sin_port = htons(servers[i].port);
    }
    res->nscount = static_cast<int>(count);
    res->retrans = kNamedServerRetransSec;
    res->retry = kNamedServerRetry;
  }

  unsigned char query[NS_PACKETSZ];
  const int queryLength = res_nmkquery(res, ns_o_query, narrow.c_str(), ns_c_in, type, nullptr, 0, nullptr,
                                       query, sizeof query);
  if (queryLength < 0) return static_cast<DNS_STATUS>(ERROR_INVALID_NAME);
  unsigned char answer[NS_MAXMSG];
  const int answerLength = res_nsend(res, query, queryLength, answer, sizeof answer);
  if (answerLength < 0) return static_cast<DNS_STATUS>(ERROR_TIMEOUT);

  ns_msg message;
  if (ns_initparse(answer, answerLength, &message) < 0) return DNS_ERROR_BAD_PACKET;
  const DNS_STATUS status = StatusOfRcode(ns_msg_getflag(message, ns_f_rcode));
  if (status != 0) return status;

  const int count = ns_msg_count(message, ns_s_an);
  for (int i = 0; i < count; ++i) {
    ns_rr rr;
    if (ns_parserr(&message, ns_s_an, i, &rr) < 0) return DNS_ERROR_BAD_PACKET;
    if (ns_rr_type(rr) != type || ns_rr_class(rr) != ns_c_in) continue;
    DnsRecordEntry entry;
    entry.type = type;
    entry.name = Wide(ns_rr_name(rr));
    if (type == DNS_TYPE_A) {
      if (ns_rr_rdlen(rr) != 4) return DNS_ERROR_BAD_PACKET;
      std::memcpy(&entry.ipAddress, ns_rr_rdata(rr), 4);
    } else if (type == DNS_TYPE_MX) {
      if (ns_rr_rdlen(rr) < 3) return DNS_ERROR_BAD_PACKET;
      entry.preference = static_cast<WORD>(ns_get16(ns_rr_rdata(rr)));
      char exchange[NS_MAXDNAME];
      if (ns_name_uncompress(ns_msg_base(message), ns_msg_end(message), ns_rr_rdata(rr) + 2, exchange,
                             sizeof exchange) < 0)
        return DNS_ERROR_BAD_PACKET;
      entry.exchange = Wide(exchange);
    }
    records->push_back(std::move(entry));
  }
  return records->empty() ? DNS_INFO_NO_RECORDS : 0;
}

}  // namespace velk
