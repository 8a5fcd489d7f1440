// IP Helper's IPv4 address table from the interfaces of the process's
// network namespace.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <win/iphlpapi.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

std::vector<MIB_IPADDRROW> rows() {
  std::vector<MIB_IPADDRROW> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* p = list; p; p = p->ifa_next) {
    if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET || !(p->ifa_flags & IFF_UP)) continue;
    MIB_IPADDRROW r{};
    r.dwAddr = reinterpret_cast<const sockaddr_in*>(p->ifa_addr)->sin_addr.s_addr;
    r.dwIndex = ::if_nametoindex(p->ifa_name);
    if (p->ifa_netmask) r.dwMask = reinterpret_cast<const sockaddr_in*>(p->ifa_netmask)->sin_addr.s_addr;
    // Windows does not fill in the broadcast address; it reports 1.
    r.dwBCastAddr = 1;
    r.dwReasmSize = 65535;
    r.wType = MIB_IPADDR_PRIMARY;
    out.push_back(r);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace

extern "C" DWORD GetIpAddrTable(PMIB_IPADDRTABLE table, PULONG size, BOOL order) {
  if (!size) return ERROR_INVALID_PARAMETER;
  std::vector<MIB_IPADDRROW> r = rows();
  if (order) {
    // Ascending by address, the first byte of the dotted form most significant.
    std::stable_sort(r.begin(), r.end(), [](const MIB_IPADDRROW& a, const MIB_IPADDRROW& b) {
      return ntohl(a.dwAddr) < ntohl(b.dwAddr);
    });
  }
  size_t n = std::max<size_t>(r.size(), 1);
  ULONG need = static_cast<ULONG>(offsetof(MIB_IPADDRTABLE, table) + n * sizeof(MIB_IPADDRROW));
  if (!table || *size < need) {
    *size = need;
    return ERROR_INSUFFICIENT_BUFFER;
  }
  table->dwNumEntries = static_cast<DWORD>(r.size());
  if (!r.empty()) std::memcpy(table->table, r.data(), r.size() * sizeof(MIB_IPADDRROW));
  return NO_ERROR;
}
