// The network search behind Velkor_BroadcastMFP: broadcasts from every local
// IPv4 address, the IPv6 group when those find nothing, and the driver ini
// keys it reads. Every wait runs on the layer's clock.
#include "discovery.h"

#include <velkor/base/config.h>
#include <velkor/base/text.h>
#include <velkor/base/trace.h>
#include <velkor/base/values.h>
#include <win/iphlpapi.h>
#include <win/kernel/text.h>
#include <win/kernel/thread.h>
#include <win/winsock.h>

#include <cstdio>
#include <string>
#include <vector>

namespace velkor {
namespace {

// The narrow DebugPrint formats take 8-bit text for %s, so UTF-16 strings pass through here first.
// The temporary it returns lives until the end of the full expression, which keeps a c_str() taken
// inside the call valid.
std::string ansi(const std::u16string& s) { return to_code_page(CP_ACP, s); }

std::string dotted(const unsigned char* b) {
  char text[16];
  std::snprintf(text, sizeof text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  return text;
}

// The first 8 rows of the sorted IPv4 address table, without 127.0.0.1.
std::vector<std::string> local_addresses() {
  std::vector<std::string> out;
  ULONG size = 0;
  std::vector<unsigned char> buf;
  // The first call passes no buffer, so a non-empty table answers ERROR_INSUFFICIENT_BUFFER and
  // stores the size needed. Any other failure falls through to the check below and yields no
  // addresses.
  DWORD rc = GetIpAddrTable(nullptr, &size, TRUE);
  // The table can grow between the two calls.
  for (int tries = 0; rc == ERROR_INSUFFICIENT_BUFFER && tries < 4; ++tries) {
    buf.assign(size, 0);
    rc = GetIpAddrTable(reinterpret_cast<PMIB_IPADDRTABLE>(buf.data()), &size, TRUE);
  }
  if (rc != NO_ERROR || buf.empty()) return out;
  const auto* table = reinterpret_cast<const MIB_IPADDRTABLE*>(buf.data());
  for (DWORD i = 0; i < table->dwNumEntries && i < kMaxLocalAddresses; ++i) {
    std::string a = dotted(reinterpret_cast<const unsigned char*>(&table->table[i].dwAddr));
    if (a != "127.0.0.1") out.push_back(a);
  }
  return out;
}

// The request four times, after 1000, 500, 1000 and 500 ms.
template <class Send>
void send_four_times(Send send) {
  // The four waits add up to 3000 ms, and each comes before its send. Answers that arrive
  // meanwhile stay queued in the socket until the caller starts to receive.
  for (DWORD wait : kSendWaitsMs) {
    Sleep(wait);
    send();
  }
}

bool set_receive_timeout(SOCKET s) {
  // Winsock takes this option as a DWORD of milliseconds, not as a timeval.
  DWORD ms = kReceiveTimeoutMs;
  return setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms) == 0;
}

// One IPv4 answer: its model, its sender, the match.
void take_answer(std::string_view answer, const sockaddr_in& from, bool l_family,
                 const std::u16string& wanted, std::vector<FoundScanner>& list) {
  DebugPrintW(u"nRecv = %d", static_cast<int>(answer.size()));
  // Only text beyond byte 70 is traced. The length test also keeps substr from throwing on a
  // shorter answer.
  if (answer.size() > kDnsTextFrom)
    DebugPrintW(u"%s", from_code_page(CP_ACP, answer.substr(kDnsTextFrom)).c_str());
  std::u16string model;
  bool has_model = l_family ? dns_answer_model(answer, wanted, &model) : slp_answer_model(answer, &model);
  if (!has_model) return;
  // On IPv4 the address comes from the datagram's sender, never from the answer's text.
  // SearchNetByIPV6 does the opposite.
  std::string ip = dotted(reinterpret_cast<const unsigned char*>(&from.sin_addr));
  std::string model8 = ansi(model);
  DebugPrint("SearchNetMFP: atchIP = %s, atchPrintName = %s", ip.c_str(), model8.c_str());
  // For the L family the model is the wanted text itself, so this test passes again. For SLP it
  // does the real filtering: a model "abc 12" matches the wanted text "ABC 12;ABC 15".
  if (!model_wanted(model, wanted)) return;
  DebugPrint("SearchNetMFP: A device Found! atchPrintName = %s, pMacthDeviceName = %s", model8.c_str(),
             ansi(wanted).c_str());
  // The record's name is the whole wanted text, not the model the device reported.
  list.push_back(make_record(wanted, from_code_page(CP_ACP, ip)));
}

// The broadcast from one local address and the answers to it.
void search_from(const std::string& local, const std::u16string& wanted, std::vector<FoundScanner>& list) {
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return;
  BOOL on = TRUE;
  // Winsock refuses a send to the broadcast address on a socket without this option.
  setsockopt(s, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on), sizeof on);
  sockaddr_in self{};
  self.sin_family = AF_INET;
  // The port stays 0, so the system picks a free one at bind, and devices send their answers back
  // to it.
  self.sin_addr.s_addr = inet_addr(local.c_str());
  // Unbound, the broadcast would leave by whatever link the system picks.
  if (bind(s, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0) {
    closesocket(s);
    return;
  }
  // The flag is read once, so the port and the request sent to it belong to the same protocol, and
  // the answers are read by the matching parser.
  const bool l_family = g_bIsPlatformL;
  sockaddr_in all{};
  all.sin_family = AF_INET;
  all.sin_port = htons(l_family ? kDnsPort : kSlpPort);
  all.sin_addr.s_addr = INADDR_BROADCAST;
  send_four_times([&] {
    if (l_family) {
      DebugPrintW(u"sendto requestCmd_L 71");
      sendto(s, reinterpret_cast<const char*>(kDnsQuery.data()), static_cast<int>(kDnsQuery.size()), 0,
             reinterpret_cast<const sockaddr*>(&all), sizeof all);
    } else {
      sendto(s, reinterpret_cast<const char*>(kSlpAttrRequest.data()),
             static_cast<int>(kSlpAttrRequest.size()), 0, reinterpret_cast<const sockaddr*>(&all),
             sizeof all);
    }
  });
  // Without a timeout the loop below would block for good once the answers stop, so a failure here
  // gives up this address.
  if (!set_receive_timeout(s)) {
    closesocket(s);
    DebugPrintW(u"closesocket(fdSocket)");
    return;
  }
  std::vector<char> buf(kAnswerRoom);
  // The five seconds start anew with each receive, so the loop lasts as long as answers keep
  // coming and normally ends after 5000 ms of silence. With the 3000 ms of sending, one quiet
  // local address costs about 8 seconds.
  for (;;) {
    sockaddr_in from{};
    int fromlen = sizeof from;
    int n = recvfrom(s, buf.data(), static_cast<int>(buf.size()), 0, reinterpret_cast<sockaddr*>(&from),
                     &fromlen);
    if (n == SOCKET_ERROR) {
      DebugPrintW(u"ierr = %d, fdSocket = %d, ", WSAGetLastError(), static_cast<int>(s));
      break;
    }
    take_answer(std::string_view(buf.data(), static_cast<size_t>(n)), from, l_family, wanted, list);
  }
  Sleep(1);
  closesocket(s);
}

}  // namespace

void SearchNetMFP(std::vector<FoundScanner>& list, const std::u16string& wanted) {
  list.clear();
  WSADATA wsa;
  // Winsock counts startups, so the nested pair in SearchNetByIPV6 leaves this one in force. Only
  // a startup that succeeded is matched by a cleanup.
  bool started = WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
  std::vector<std::string> locals = local_addresses();
  DebugPrint("SearchNetMFP: begin to match printers. pMacthDeviceName = %s", ansi(wanted).c_str());
  DebugPrint("SearchNetMFP: the  if_count= %d", static_cast<int>(locals.size()));
  // The local addresses are searched one after another, so their waits add up: three quiet ones
  // take about 24 seconds before the IPv6 search begins.
  for (const std::string& local : locals) search_from(local, wanted, list);
  if (list.empty()) SearchNetByIPV6(list, wanted);
  // A device may answer each of the four requests, and through more than one local address, so one
  // device can leave several records here.
  if (list.size() > 1) remove_repeated_addresses(list);
  if (started) WSACleanup();
}

void SearchNetByIPV6(std::vector<FoundScanner>& list, const std::u16string& wanted) {
  WSADATA wsa;
  bool started = WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
  DebugPrint("SearchNetByIPV6: begin to match printers. pMacthDeviceName = %s", ansi(wanted).c_str());
  ADDRINFOA hints{};
  // The group is given as a literal address, so no name lookup takes place.
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  PADDRINFOA group = nullptr;
  if (getaddrinfo("FF02::116", "427", &hints, &group) != 0 || !group) {
    DebugPrint("SearchNetByIPV6: Failed to getaddrinfo. WSAGetLastError = %d", WSAGetLastError());
    if (started) WSACleanup();
    return;
  }
  SOCKET s = socket(group->ai_family, group->ai_socktype, group->ai_protocol);
  if (s != INVALID_SOCKET) {
    // The lambda reads the destination from `group`, which therefore has to outlive the sends; it
    // is freed at the end of the function.
    send_four_times([&] {
      int sent = sendto(s, reinterpret_cast<const char*>(kSlpAttrRequest.data()),
                        static_cast<int>(kSlpAttrRequest.size()), 0, group->ai_addr,
                        static_cast<int>(group->ai_addrlen));
      if (sent == SOCKET_ERROR)
        DebugPrint("SearchNetByIPV6: Failed to sendto. WSAGetLastError = %d", WSAGetLastError());
      else
        DebugPrint("SearchNetByIPV6: sendto. sent bytes = %d", sent);
    });
    if (!set_receive_timeout(s)) {
      closesocket(s);
      DebugPrint("SearchNetByIPV6: Failed to setsockopt. WSAGetLastError = %d", WSAGetLastError());
    } else {
      std::vector<char> buf(kAnswerRoom6);
      for (;;) {
        sockaddr_in6 from{};
        int fromlen = sizeof from;
        int n = recvfrom(s, buf.data(), static_cast<int>(buf.size()), 0, reinterpret_cast<sockaddr*>(&from),
                         &fromlen);
        if (n == SOCKET_ERROR) break;
        std::string_view answer(buf.data(), static_cast<size_t>(n));
        std::u16string model, address;
        // The record needs an address taken from the answer's text, so an answer lacking either a
        // model or a valid address is passed over and the loop goes on to the next.
        if (!slp_answer_model(answer, &model) || !slp_answer_address(answer, &address)) continue;
        std::string model8 = ansi(model);
        DebugPrint("SearchNetByIPV6: atchIP = %s, atchPrintName = %s", ansi(address).c_str(), model8.c_str());
        if (!model_wanted(model, wanted)) continue;
        DebugPrint("SearchNetByIPV6: A device Found! atchPrintName = %s, pMacthDeviceName = %s",
                   model8.c_str(), ansi(wanted).c_str());
        list.push_back(make_record(wanted, address));
      }
      DebugPrint("SearchNetByIPV6: Failed to recvfrom. WSAGetLastError = %d", WSAGetLastError());
      Sleep(1);
      closesocket(s);
    }
  }
  freeaddrinfo(group);
  if (started) WSACleanup();
}

void broadcast_search(std::vector<FoundScanner>& found) {
  std::u16string ini = config_lookup();
  // The flag has to be settled before SearchNetMFP runs, because search_from picks the port and
  // the request by it.
  if (ini_bool(ini, u"TWAIN", folder_key(u"IsPlatformL(%s)"))) {
    g_bIsPlatformL = true;
    DebugPrint("Velkor_Open: g_bIsPlatformL = TRUE");
  } else {
    DebugPrintW(u"iniPath = %s, g_twainFolder = %s", ini.c_str(), twain_folder().c_str());
    DebugPrintW(u"Velkor_Open: g_bIsPlatformL = FALSE");
  }
  // With an empty value no model can match, yet the search still goes through all its sends and
  // waits before it returns an empty list.
  std::u16string wanted = ini_string(ini, u"LLD", u"Searched Devices", 1023);
  SearchNetMFP(found, wanted);
}

}  // namespace velkor
