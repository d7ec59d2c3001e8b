// The Windows sources of the MAC look-up: no neighbour list file (a
// C:\proc\net\arp that any account can create would feed it made-up MACs),
// and the neighbour table read from the system's IP helper
// (GetIpNetTable2), whose answer does not depend on the system's language
// as the output of "arp -a" and "netsh" does.
//
// Thread safety: as mac.h says.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h: the IP helper's newer tables are declared only then.
#include <iphlpapi.h>
#include <netioapi.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "netutil/mac.h"

namespace tx::netutil {
namespace {

// The IP helper's table of the address's family: the MAC it lists for
// `table_address`, "" when none, or the call's failure.
Result<std::string> IpHelperTable(const std::string& table_address) {
  const bool v6 = table_address.find(':') != std::string::npos;
  PMIB_IPNET_TABLE2 table = nullptr;
  const DWORD rc = GetIpNetTable2(v6 ? AF_INET6 : AF_INET, &table);
  if (rc == ERROR_NOT_FOUND) return std::string();  // an empty table
  if (rc != NO_ERROR) return Fail(Error(fmt::format("GetIpNetTable2 failed ({})", rc)));
  std::vector<NeighbourRow> rows;
  rows.reserve(table->NumEntries);
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IPNET_ROW2& r = table->Table[i];
    if (r.PhysicalAddressLength != 6) continue;
    char text[INET6_ADDRSTRLEN] = "";
    const void* address = r.Address.si_family == AF_INET6
                              ? static_cast<const void*>(&r.Address.Ipv6.sin6_addr)
                              : static_cast<const void*>(&r.Address.Ipv4.sin_addr);
    if (inet_ntop(r.Address.si_family, address, text, sizeof text) == nullptr) continue;
    const UCHAR* m = r.PhysicalAddress;
    rows.push_back({text, fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", m[0], m[1], m[2],
                                      m[3], m[4], m[5])});
  }
  FreeMibTable(table);
  return NeighbourRowsMAC(rows, table_address);
}

}  // namespace

const MACSources& SystemMACSources() {
  static const MACSources s = [] {
    MACSources windows = DefaultMACSources(/*windows=*/true);
    windows.system_table = IpHelperTable;
    return windows;
  }();
  return s;
}

}  // namespace tx::netutil
