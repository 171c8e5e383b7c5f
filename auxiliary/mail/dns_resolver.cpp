/*
 * Finds IPv4 addresses for the SMTP client. QueryMx asks for a domain's MX records, orders them
 * and resolves each named exchanger with QueryA, which keeps only the A records of its answer.
 * Both look-ups go to the server list that GetServers loads once, from the MailDnsServer setting
 * unless SetServers has already filled it. Results come back as CDnsAddressEntry values holding
 * the address, its dotted text and the preference.
 */
#include "auxiliary/mail/dns_resolver.h"

#include <algorithm>
#include <cstdio>

#include "platform/win32/codepage.h"
#include "platform/win32/registry.h"
#include "platform/win32/utf.h"

namespace {

bool HasLetter(std::u16string_view text) {
  // Only ASCII letters count: an exchanger without any is taken as an address rather than a name.
  return std::any_of(text.begin(), text.end(), [](char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); });
}

CDnsAddressEntry EntryOf(DWORD address, WORD preference) {
  CDnsAddressEntry entry;
  entry.address = address;
  const auto* b = reinterpret_cast<const unsigned char*>(&address);
  std::snprintf(entry.text, sizeof entry.text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  entry.preference = preference;
  return entry;
}

}  // namespace

CDnsResolver::CDnsResolver() = default;

const std::vector<velk::DnsServer>& CDnsResolver::GetServers() {
  // loaded_ is set even when the setting is absent, so the registry is read at most once. An empty
  // list then means the system's servers.
  if (!loaded_) {
    if (const auto setting = velk::RegGetText(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Velk\\VELKUpload4", u"MailDnsServer"))
      servers_ = ParseServerList(velk::Utf16ToUtf8(*setting));
    loaded_ = true;
  }
  return servers_;
}

std::vector<velk::DnsServer> CDnsResolver::ParseServerList(std::string_view text) {
  std::vector<velk::DnsServer> servers;
  while (!text.empty() && servers.size() < kMaxServers) {
    const std::size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    velk::DnsServer server;
    if (velk::ParseDnsServer(item, &server)) servers.push_back(server);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return servers;
}

DNS_STATUS CDnsResolver::QueryA(std::u16string_view host, std::vector<CDnsAddressEntry>* addresses) {
  addresses->clear();
  std::vector<velk::DnsRecordEntry> records;
  // The status is returned as the query gave it, and records of any type other than A are skipped.
  const DNS_STATUS status = velk::DnsQueryRecords(host, DNS_TYPE_A, GetServers(), &records);
  for (const velk::DnsRecordEntry& record : records)
    if (record.type == DNS_TYPE_A) addresses->push_back(EntryOf(record.ipAddress, 0));
  return status;
}

DNS_STATUS CDnsResolver::QueryMx(std::u16string_view domain, std::vector<CDnsAddressEntry>* addresses,
                                 std::size_t maxExchangers) {
  addresses->clear();
  std::vector<velk::DnsRecordEntry> records;
  const DNS_STATUS status = velk::DnsQueryRecords(domain, DNS_TYPE_MX, GetServers(), &records);
  if (status != 0) return status;
  // The cut comes before the sort: the first maxExchangers records in answer order are kept and
  // then ordered by preference. stable_sort keeps answer order among equal preferences.
  if (records.size() > maxExchangers) records.resize(maxExchangers);
  std::stable_sort(records.begin(), records.end(),
                   [](const velk::DnsRecordEntry& a, const velk::DnsRecordEntry& b) { return a.preference < b.preference; });
  for (const velk::DnsRecordEntry& record : records) {
    if (HasLetter(record.exchange)) {
      std::vector<CDnsAddressEntry> found;
      // An exchanger whose A look-up fails adds nothing, and the MX status is still returned.
      if (QueryA(record.exchange, &found) == 0)
        for (CDnsAddressEntry& entry : found) {
          entry.preference = record.preference;
          addresses->push_back(entry);
        }
    } else {
      CDnsAddressEntry entry;
      std::string name = velk::WideToMultiByte(CP_ACP, record.exchange);
      // The trailing root dot is dropped first. %.15s then keeps at most 15 characters, the
      // longest dotted IPv4 form, and the address stays 0.
      if (!name.empty() && name.back() == '.') name.pop_back();
      std::snprintf(entry.text, sizeof entry.text, "%.15s", name.c_str());
      entry.preference = record.preference;
      addresses->push_back(entry);
    }
  }
  return status;
}
