// Service control over the services file of the root (see win/winsvc.h).
// A pending stop or start ends at a real-time instant written to the file,
// so every process of the root sees it end at the same moment whatever its
// clock's speed.
#include <win/kernel.h>
#include <win/winsvc.h>
#include <winp/base.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

// Services are sections of one ini file, and a section's state key decides what the calls report
// and allow. Callers open the manager, then a service, and pass that handle on; handles are heap
// objects kept in a set, so a value is checked by membership before it is dereferenced. Start and
// stop write a new state and log the request. No thread drives a pending state: the first call
// that reads it after its end instant writes the final state back.
constexpr const char16_t* kFile = u"C:\\Windows\\System32\\config\\services.ini";
constexpr const char16_t* kLog = u"C:\\Windows\\System32\\config\\services.log";

// name stays empty for a manager handle; access holds the rights that service() tests on each
// call.
struct ScHandle {
  bool manager = false;
  std::u16string name;
  DWORD access = 0;
};

// Guards the set of handles only, not the objects in it or the ini file.
std::mutex g_mu;
std::set<ScHandle*> g_handles;

// Looks the value up without dereferencing it, so a closed or made-up handle gives null. The
// caller must keep the handle open while it uses the result.
ScHandle* find(SC_HANDLE h) {
  auto* p = reinterpret_cast<ScHandle*>(h);
  std::lock_guard<std::mutex> lk(g_mu);
  return g_handles.count(p) ? p : nullptr;
}

// From here the handle owns the object, until CloseServiceHandle deletes it.
SC_HANDLE add(ScHandle* h) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_handles.insert(h);
  return reinterpret_cast<SC_HANDLE>(h);
}

// A missing section, a missing key and an empty value all read as empty text; a value longer than
// 1023 units is cut.
std::u16string get(const std::u16string& svc, const char16_t* key) {
  char16_t buf[1024] = {};
  GetPrivateProfileStringW(svc.c_str(), key, u"", buf, 1024, kFile);
  return buf;
}
// Missing or non-numeric text reads as 0, so an absent flag is off and an absent time is none.
long long num(const std::u16string& svc, const char16_t* key) {
  std::string s = winp::u16_to_utf8(get(svc, key));
  return s.empty() ? 0 : std::atoll(s.c_str());
}
void put(const std::u16string& svc, const char16_t* key, const std::u16string& value) {
  WritePrivateProfileStringW(svc.c_str(), key, value.c_str(), kFile);
}
void put_num(const std::u16string& svc, const char16_t* key, long long v) {
  put(svc, key, winp::utf8_to_u16(std::to_string(v)));
}

long long real_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// A section counts as a service only when it has a state.
bool exists(const std::u16string& svc) { return !get(svc, u"state").empty(); }

// Unknown text reads as stopped.
DWORD state_code(const std::u16string& s) {
  if (s == u"running") return SERVICE_RUNNING;
  if (s == u"start_pending") return SERVICE_START_PENDING;
  if (s == u"stop_pending") return SERVICE_STOP_PENDING;
  return SERVICE_STOPPED;
}

// The state now, a pending change that has run out made final.
DWORD current_state(const std::u16string& svc) {
  const std::u16string s = get(svc, u"state");
  if (s == u"stop_pending" || s == u"start_pending") {
    const long long until = num(svc, u"until");
    // A missing or zero instant never ends the pending state; a start that hangs relies on this.
    if (until > 0 && real_ms() >= until) {
      // The state is made final before the instant is cleared. The other way round, a process
      // reading in between would see a pending state without an end.
      put(svc, u"state", s == u"stop_pending" ? u"stopped" : u"running");
      put(svc, u"until", u"");
      return s == u"stop_pending" ? SERVICE_STOPPED : SERVICE_RUNNING;
    }
  }
  return state_code(s);
}

void record(const char* what, const std::u16string& svc) {
  // OPEN_ALWAYS keeps earlier lines and creates a missing log. If the log cannot be opened, the
  // line is dropped and the request itself goes on.
  HANDLE f = CreateFileW(kLog, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  SetFilePointer(f, 0, nullptr, FILE_END);
  std::string line = std::to_string(winp::clock_ms()) + " " + what + " " + winp::u16_to_utf8(svc) + "\n";
  DWORD n = 0;
  WriteFile(f, line.data(), static_cast<DWORD>(line.size()), &n, nullptr);
  CloseHandle(f);
}

std::vector<std::u16string> dependents(const std::u16string& svc) {
  std::vector<std::u16string> out;
  std::u16string list = get(svc, u"dependents"), cur;
  // The added comma flushes the last name. Spaces are dropped wherever they stand and empty parts
  // are skipped, so "a, b,,c" gives a, b and c.
  for (char16_t c : list + u",") {
    if (c == u',') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else if (c != u' ') {
      cur += c;
    }
  }
  return out;
}

void fill(const std::u16string& svc, SERVICE_STATUS& st) {
  st = {};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  // Read first, since this may turn a pending state that has run out into a final one; all fields
  // below follow from the result.
  st.dwCurrentState = current_state(svc);
  st.dwControlsAccepted = st.dwCurrentState == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  const bool pending = st.dwCurrentState == SERVICE_STOP_PENDING || st.dwCurrentState == SERVICE_START_PENDING;
  st.dwWaitHint = pending ? static_cast<DWORD>(num(svc, u"wait_hint")) : 0;
  st.dwCheckPoint = pending ? static_cast<DWORD>(num(svc, u"check_point")) : 0;
}

// Every bit of right must have been granted at opening. A manager handle is reported as invalid,
// not as lacking access.
ScHandle* service(SC_HANDLE h, DWORD right) {
  ScHandle* s = find(h);
  if (!s || s->manager) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if ((s->access & right) != right) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return s;
}

}  // namespace

extern "C" {

SC_HANDLE OpenSCManagerW(LPCWSTR machine, LPCWSTR, DWORD access) {
  // Only the local machine can be opened, named by null or an empty string.
  if (machine && machine[0]) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  auto* h = new ScHandle;
  h->manager = true;
  h->access = access;
  return add(h);
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR name, DWORD access) {
  ScHandle* m = find(manager);
  if (!m || !m->manager) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::u16string svc(name);
  if (!exists(svc)) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  // Tested after existence, so an unknown service is reported as missing and not as denied.
  if (num(svc, u"denied")) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  auto* h = new ScHandle;
  h->name = svc;
  // Full access becomes all bits, so any later test for a right passes.
  h->access = access == SERVICE_ALL_ACCESS ? 0xFFFFFFFFu : access;
  return add(h);
}

BOOL QueryServiceStatusEx(SC_HANDLE h, SC_STATUS_TYPE level, LPBYTE buffer, DWORD size, LPDWORD needed) {
  ScHandle* s = service(h, SERVICE_QUERY_STATUS);
  if (!s) return FALSE;
  if (level != SC_STATUS_PROCESS_INFO || !needed) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *needed = sizeof(SERVICE_STATUS_PROCESS);
  // The needed size is stored before this test, so a caller can ask for it with a null buffer and
  // size 0.
  if (!buffer || size < sizeof(SERVICE_STATUS_PROCESS)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  SERVICE_STATUS st;
  fill(s->name, st);
  // A start that hangs still shows progress, so only an overall bound ends a wait on it.
  if (st.dwCurrentState == SERVICE_START_PENDING && num(s->name, u"start_hangs"))
    put_num(s->name, u"check_point", num(s->name, u"check_point") + 1);
  SERVICE_STATUS_PROCESS out{};
  // SERVICE_STATUS_PROCESS begins with the same fields in the same order as SERVICE_STATUS; the
  // process id and flags follow them.
  std::memcpy(&out, &st, sizeof st);
  // Every service that is not stopped shows the same fixed process id.
  out.dwProcessId = st.dwCurrentState == SERVICE_STOPPED ? 0 : 1000;
  std::memcpy(buffer, &out, sizeof out);
  return TRUE;
}

BOOL ControlService(SC_HANDLE h, DWORD control, LPSERVICE_STATUS status) {
  ScHandle* s = service(h, SERVICE_STOP);
  if (!s) return FALSE;
  if (control != SERVICE_CONTROL_STOP) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Logged before the state is examined, so refused stops appear in the log too.
  record("stop", s->name);
  const DWORD now = current_state(s->name);
  if (now == SERVICE_STOPPED) {
    SetLastError(ERROR_SERVICE_NOT_ACTIVE);
    return FALSE;
  }
  // Running dependents are reported ahead of the service's own refusal. Listed names without a
  // section are passed over.
  for (const auto& d : dependents(s->name))
    if (exists(d) && current_state(d) != SERVICE_STOPPED) {
      SetLastError(ERROR_DEPENDENT_SERVICES_RUNNING);
      return FALSE;
    }
  // A service that is still starting or already stopping takes no stop request.
  if (num(s->name, u"refuse_stop") || now != SERVICE_RUNNING) {
    SetLastError(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    return FALSE;
  }
  const long long takes = num(s->name, u"stop_ms");
  if (takes > 0) {
    put(s->name, u"state", u"stop_pending");
    // stop_ms is divided by the clock scale to get real time: 3000 at scale 10 ends 301 ms from
    // now. The extra millisecond makes up for the fraction the cast cuts off.
    put_num(s->name, u"until", real_ms() + static_cast<long long>(takes / winp::clock_scale()) + 1);
  } else {
    put(s->name, u"state", u"stopped");
  }
  // Filled after the change, so the caller sees the new state.
  if (status) fill(s->name, *status);
  return TRUE;
}

BOOL EnumDependentServicesW(SC_HANDLE h, DWORD state, LPENUM_SERVICE_STATUSW services, DWORD size, LPDWORD needed,
                            LPDWORD returned) {
  ScHandle* s = service(h, SERVICE_ENUMERATE_DEPENDENTS);
  if (!s) return FALSE;
  if (!needed || !returned || state == 0 || state > SERVICE_STATE_ALL) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<std::u16string> names;
  for (const auto& d : dependents(s->name)) {
    if (!exists(d)) continue;
    const bool active = current_state(d) != SERVICE_STOPPED;
    if ((active && (state & SERVICE_ACTIVE)) || (!active && (state & SERVICE_INACTIVE))) names.push_back(d);
  }
  DWORD total = static_cast<DWORD>(names.size() * sizeof(ENUM_SERVICE_STATUSW));
  // Each name is stored twice with its terminator, as service name and as display name: "abc"
  // takes 2 * 4 * 2 = 16 bytes beyond its structure.
  for (const auto& n : names) total += static_cast<DWORD>(2 * (n.size() + 1) * sizeof(char16_t));
  *returned = 0;
  *needed = total;
  // With no matching dependents the total is 0, so a null buffer of size 0 succeeds.
  if (size < total || (total && !services)) {
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  // The text follows the array of structures in the caller's buffer, and the name pointers refer
  // to it, so they last only as long as that buffer.
  auto* strings = reinterpret_cast<char16_t*>(reinterpret_cast<BYTE*>(services) +
                                              names.size() * sizeof(ENUM_SERVICE_STATUSW));
  for (size_t i = 0; i < names.size(); ++i) {
    ENUM_SERVICE_STATUSW& e = services[i];
    e.lpServiceName = strings;
    std::memcpy(strings, names[i].c_str(), (names[i].size() + 1) * sizeof(char16_t));
    strings += names[i].size() + 1;
    e.lpDisplayName = strings;
    std::memcpy(strings, names[i].c_str(), (names[i].size() + 1) * sizeof(char16_t));
    strings += names[i].size() + 1;
    fill(names[i], e.ServiceStatus);
  }
  *returned = static_cast<DWORD>(names.size());
  return TRUE;
}

BOOL StartServiceW(SC_HANDLE h, DWORD, LPCWSTR*) {
  ScHandle* s = service(h, SERVICE_START);
  if (!s) return FALSE;
  record("start", s->name);
  // Goes through current_state, so a service whose pending stop has run out can be started again.
  // One still pending is refused as already running.
  const DWORD now = current_state(s->name);
  if (now != SERVICE_STOPPED) {
    SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
    return FALSE;
  }
  if (num(s->name, u"start_hangs")) {
    put(s->name, u"state", u"start_pending");
    // An instant left from an earlier stop would otherwise end this start; without one it stays
    // pending.
    put(s->name, u"until", u"");
  } else {
    put(s->name, u"state", u"running");
  }
  return TRUE;
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
  auto* p = reinterpret_cast<ScHandle*>(handle);
  {
    std::lock_guard<std::mutex> lk(g_mu);
    // Erasing by value under the lock lets just one of two closing threads go on to the delete;
    // the other gets an invalid handle.
    if (!g_handles.erase(p)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
  }
  delete p;
  return TRUE;
}

}  // extern "C"
