// MiniDumpWriteDump: the calling process in the published minidump layout.
// The whole dump is built in memory and written with one WriteFile.
#include <win/dbghelp.h>
#include <winp/base.h>

#include <cpuid.h>
#include <elf.h>
#include <link.h>
#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace winp {
namespace {

// Little-endian writer; every record is laid down field by field at the
// published offsets, so no host struct padding reaches the file.
class Out {
 public:
  size_t size() const { return b_.size(); }
  void u8(uint8_t v) { b_.push_back(v); }
  void u16(uint16_t v) { put(&v, 2); }
  void u32(uint32_t v) { put(&v, 4); }
  void u64(uint64_t v) { put(&v, 8); }
  void put(const void* p, size_t n) {
    const auto* c = static_cast<const uint8_t*>(p);
    b_.insert(b_.end(), c, c + n);
  }
  void zeros(size_t n) { b_.insert(b_.end(), n, 0); }
  void align(size_t a) {
    while (b_.size() % a) b_.push_back(0);
  }
  void patch32(size_t at, uint32_t v) { std::memcpy(&b_[at], &v, 4); }
  // A MINIDUMP_STRING: byte length without the terminator, UTF-16, terminator.
  uint32_t string(std::u16string_view s) {
    align(4);
    uint32_t rva = static_cast<uint32_t>(size());
    u32(static_cast<uint32_t>(s.size() * 2));
    put(s.data(), s.size() * 2);
    u16(0);
    return rva;
  }
  const std::vector<uint8_t>& bytes() const { return b_; }

 private:
  std::vector<uint8_t> b_;
};

struct Range {
  uint64_t start;
  std::vector<uint8_t> data;
};

// Copies readable memory of our own process; an unreadable page ends a run
// (process_vm_readv reports it instead of faulting).
void read_runs(uint64_t start, uint64_t size, std::vector<Range>& out) {
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  uint64_t at = start;
  const uint64_t end = start + size;
  Range cur{start, {}};
  while (at < end) {
    const uint64_t chunk = std::min(end, (at / page + 1) * page) - at;
    std::vector<uint8_t> buf(chunk);
    iovec local{buf.data(), chunk};
    iovec remote{reinterpret_cast<void*>(at), chunk};
    const ssize_t n = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
    if (n == static_cast<ssize_t>(chunk)) {
      if (cur.data.empty()) cur.start = at;
      cur.data.insert(cur.data.end(), buf.begin(), buf.end());
    } else if (!cur.data.empty()) {
      out.push_back(std::move(cur));
      cur = Range{0, {}};
    }
    at += chunk;
  }
  if (!cur.data.empty()) out.push_back(std::move(cur));
}

struct ModuleInfo {
  uint64_t base = 0;
  uint64_t size = 0;
  std::u16string name;
  std::vector<std::pair<uint64_t, uint64_t>> writable;  // address, size
};

std::u16string windows_name(const std::string& host) {
  std::u16string w;
  if (!host.empty() && host_to_win(host, w)) return w;
  size_t slash = host.rfind('/');
  return u"C:\\Windows\\System32\\" + utf8_to_u16(slash == std::string::npos ? host : host.substr(slash + 1));
}

int collect_module(dl_phdr_info* info, size_t, void* p) {
  auto* mods = static_cast<std::vector<ModuleInfo>*>(p);
  std::string host = info->dlpi_name ? info->dlpi_name : "";
  if (host.empty()) {
    if (!mods->empty()) return 0;  // only the program itself has no name
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) host.assign(buf, static_cast<size_t>(n));
  } else if (host.find('/') == std::string::npos) {
    return 0;  // the kernel's vDSO: no file
  }
  ModuleInfo m;
  uint64_t lo = UINT64_MAX, hi = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    lo = std::min<uint64_t>(lo, ph.p_vaddr);
    hi = std::max<uint64_t>(hi, ph.p_vaddr + ph.p_memsz);
    if (ph.p_flags & PF_W) m.writable.emplace_back(info->dlpi_addr + ph.p_vaddr, ph.p_memsz);
  }
  if (hi <= lo) return 0;
  m.base = info->dlpi_addr + lo;
  m.size = hi - lo;
  m.name = windows_name(host);
  mods->push_back(std::move(m));
  return 0;
}

// The top of the calling thread's stack.
uint64_t stack_top() {
  pthread_attr_t attr;
  uint64_t top = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* addr = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0) top = reinterpret_cast<uint64_t>(addr) + size;
    pthread_attr_destroy(&attr);
  }
  return top;
}

void write_location(Out& o, uint32_t size, uint32_t rva) {
  o.u32(size);
  o.u32(rva);
}

}  // namespace
}  // namespace winp

using namespace winp;

extern "C" {

BOOL WINAPI MiniDumpWriteDump(HANDLE, DWORD process_id, HANDLE file, MINIDUMP_TYPE type,
                              PMINIDUMP_EXCEPTION_INFORMATION exception, PMINIDUMP_USER_STREAM_INFORMATION user_streams,
                              PMINIDUMP_CALLBACK_INFORMATION callback) {
  if (process_id != GetCurrentProcessId()) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  if (file == nullptr || file == INVALID_HANDLE_VALUE || user_streams || callback ||
      (exception && (!exception->ExceptionPointers || !exception->ExceptionPointers->ExceptionRecord))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }

  const DWORD tid = GetCurrentThreadId();
  // The calling thread's registers: the exception's when it happened on this thread.
  CONTEXT ctx;
  const bool own_exception = exception && exception->ThreadId == tid && exception->ExceptionPointers->ContextRecord;
  if (own_exception) {
    ctx = *exception->ExceptionPointers->ContextRecord;
  } else {
    RtlCaptureContext(&ctx);
  }

  std::vector<ModuleInfo> mods;
  dl_iterate_phdr(collect_module, &mods);

  // The stack from the stack pointer (with the red zone below it) to its top.
  std::vector<Range> stack;
  const uint64_t top = stack_top();
  const uint64_t sp = ctx.Rsp >= 128 ? ctx.Rsp - 128 : 0;
  if (top > sp && top - sp <= (64u << 20)) read_runs(sp, top - sp, stack);
  std::vector<Range> data;
  if (type & MiniDumpWithDataSegs)
    for (const ModuleInfo& m : mods)
      for (auto [addr, size] : m.writable) read_runs(addr, size, data);

  const bool with_exception = exception != nullptr;
  const uint32_t streams = 5 + (with_exception ? 1 : 0);
  Out o;
  // Header.
  o.u32(MINIDUMP_SIGNATURE);
  o.u32(MINIDUMP_VERSION);
  o.u32(streams);
  o.u32(32);  // the directory follows the header
  o.u32(0);   // checksum
  o.u32(static_cast<uint32_t>(std::time(nullptr)));
  o.u64(static_cast<uint64_t>(type));
  const size_t dir_at = o.size();
  o.zeros(12 * streams);
  uint32_t dir_index = 0;
  auto add_dir = [&](uint32_t stream_type, size_t start) {
    const size_t at = dir_at + 12 * dir_index++;
    o.patch32(at, stream_type);
    o.patch32(at + 4, static_cast<uint32_t>(o.size() - start));
    o.patch32(at + 8, static_cast<uint32_t>(start));
  };

  // System information (56 bytes), then its empty service-pack string.
  o.align(8);
  size_t start = o.size();
  o.u16(9);  // AMD64
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  uint32_t vendor[3] = {0, 0, 0};
  uint32_t version = 0, features = 0;
  if (__get_cpuid(0, &eax, &ebx, &ecx, &edx)) {
    vendor[0] = ebx;
    vendor[1] = edx;
    vendor[2] = ecx;
  }
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
    version = eax;
    features = edx;
  }
  o.u16(static_cast<uint16_t>((version >> 8) & 0xF));               // level: the family
  o.u16(static_cast<uint16_t>(((version >> 4) & 0xF) << 8 | (version & 0xF)));  // model, stepping
  o.u8(static_cast<uint8_t>(std::clamp<long>(::sysconf(_SC_NPROCESSORS_ONLN), 1, 255)));
  o.u8(VER_NT_WORKSTATION);
  o.u32(10);
  o.u32(0);
  o.u32(19045);
  o.u32(VER_PLATFORM_WIN32_NT);
  const size_t csd_at = o.size();
  o.u32(0);
  o.u16(0);  // suite mask
  o.u16(0);
  o.put(vendor, 12);
  o.u32(version);
  o.u32(features);
  o.u32(0);
  add_dir(SystemInfoStream, start);
  o.patch32(csd_at, o.string(u""));

  // Miscellaneous information: the process id (24 bytes).
  o.align(8);
  start = o.size();
  o.u32(24);
  o.u32(1);  // MINIDUMP_MISC1_PROCESS_ID
  o.u32(GetCurrentProcessId());
  o.u32(0);
  o.u32(0);
  o.u32(0);
  add_dir(MiscInfoStream, start);

  // The calling thread's registers.
  o.align(16);
  const uint32_t ctx_rva = static_cast<uint32_t>(o.size());
  o.put(&ctx, sizeof ctx);

  // Memory: the stack first, then the data segments; the thread points at its stack range.
  std::vector<std::pair<uint64_t, uint32_t>> ranges;  // start, rva
  std::vector<uint32_t> sizes;
  auto add_ranges = [&](const std::vector<Range>& rs) {
    for (const Range& r : rs) {
      o.align(16);
      ranges.emplace_back(r.start, static_cast<uint32_t>(o.size()));
      sizes.push_back(static_cast<uint32_t>(r.data.size()));
      o.put(r.data.data(), r.data.size());
    }
  };
  add_ranges(stack);
  // The run that holds the stack pointer is the thread's stack.
  size_t stack_index = SIZE_MAX;
  for (size_t i = 0; i < stack.size(); ++i)
    if (ctx.Rsp >= stack[i].start && ctx.Rsp < stack[i].start + stack[i].data.size()) stack_index = i;
  if (stack_index == SIZE_MAX && !stack.empty()) stack_index = 0;
  add_ranges(data);

  // Thread list: one thread of 48 bytes.
  o.align(8);
  start = o.size();
  o.u32(1);
  o.u32(tid);
  o.u32(0);  // suspend count
  o.u32(0x20);  // normal priority class
  o.u32(0);
  o.u64(0);  // no environment block
  if (stack_index != SIZE_MAX) {
    o.u64(ranges[stack_index].first);
    write_location(o, sizes[stack_index], ranges[stack_index].second);
  } else {
    o.u64(ctx.Rsp);
    write_location(o, 0, 0);
  }
  write_location(o, sizeof ctx, ctx_rva);
  add_dir(ThreadListStream, start);

  // Exception stream (168 bytes).
  if (with_exception) {
    const EXCEPTION_RECORD& rec = *exception->ExceptionPointers->ExceptionRecord;
    uint32_t exc_ctx_rva = ctx_rva;
    if (!own_exception && exception->ExceptionPointers->ContextRecord) {
      o.align(16);
      exc_ctx_rva = static_cast<uint32_t>(o.size());
      o.put(exception->ExceptionPointers->ContextRecord, sizeof(CONTEXT));
    }
    o.align(8);
    start = o.size();
    o.u32(exception->ThreadId);
    o.u32(0);
    o.u32(rec.ExceptionCode);
    o.u32(rec.ExceptionFlags);
    o.u64(reinterpret_cast<uint64_t>(rec.ExceptionRecord));
    o.u64(reinterpret_cast<uint64_t>(rec.ExceptionAddress));
    const DWORD n = std::min<DWORD>(rec.NumberParameters, EXCEPTION_MAXIMUM_PARAMETERS);
    o.u32(n);
    o.u32(0);
    for (DWORD i = 0; i < EXCEPTION_MAXIMUM_PARAMETERS; ++i) o.u64(i < n ? rec.ExceptionInformation[i] : 0);
    write_location(o, exception->ExceptionPointers->ContextRecord ? sizeof(CONTEXT) : 0,
                   exception->ExceptionPointers->ContextRecord ? exc_ctx_rva : 0);
    add_dir(ExceptionStream, start);
  }

  // Module list: 108 bytes a module, packed, names after it.
  o.align(8);
  start = o.size();
  o.u32(static_cast<uint32_t>(mods.size()));
  std::vector<size_t> name_at;
  for (const ModuleInfo& m : mods) {
    o.u64(m.base);
    o.u32(static_cast<uint32_t>(m.size));
    o.u32(0);  // checksum
    o.u32(0);  // time stamp
    name_at.push_back(o.size());
    o.u32(0);
    o.zeros(52);  // VS_FIXEDFILEINFO
    write_location(o, 0, 0);  // CodeView record
    write_location(o, 0, 0);  // misc record
    o.u64(0);
    o.u64(0);
  }
  add_dir(ModuleListStream, start);
  for (size_t i = 0; i < mods.size(); ++i) o.patch32(name_at[i], o.string(mods[i].name));

  // Memory list: 16 bytes a range.
  o.align(8);
  start = o.size();
  o.u32(static_cast<uint32_t>(ranges.size()));
  for (size_t i = 0; i < ranges.size(); ++i) {
    o.u64(ranges[i].first);
    write_location(o, sizes[i], ranges[i].second);
  }
  add_dir(MemoryListStream, start);

  if (o.size() > UINT32_MAX) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(file, zero, nullptr, FILE_BEGIN)) return FALSE;
  const auto& bytes = o.bytes();
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD wrote = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
    if (!WriteFile(file, bytes.data() + done, chunk, &wrote, nullptr) || wrote == 0) return FALSE;
    done += wrote;
  }
  return SetEndOfFile(file);
}

}  // extern "C"
