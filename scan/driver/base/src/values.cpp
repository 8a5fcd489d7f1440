/*
 * Defines the process-wide values with their starting state. Single-word values are atomics read
 * and written directly; the margins and the two strings sit behind one mutex, and their accessors
 * pass whole copies in and out. Each access is consistent by itself, but reading two values in a
 * row gives no joint snapshot.
 */
#include <velkor/base/values.h>

#include <mutex>

namespace velkor {

std::atomic<bool> g_bIsPlatformL{false};
std::atomic<bool> g_bIsPlatformL_RGB{false};
std::atomic<bool> g_bIsPlatformK{false};
std::atomic<bool> g_bIsPlatformN{false};
std::atomic<bool> g_bIsPlatformC{false};
std::atomic<bool> g_bIsTellan{false};
std::atomic<bool> g_bIsPirraA3{false};
std::atomic<bool> g_bSafe20{false};
std::atomic<bool> g_bZKT{false};

std::atomic<int> g_nDefaultGamma{-1};
std::atomic<int> g_nDefaultThreshold{72};

std::atomic<bool> g_bSaveImages{false};
std::atomic<bool> g_bHasOutputSourceData{false};

std::atomic<bool> g_bResolution1200{false};
std::atomic<int> g_nHorizontal{0};
std::atomic<int> g_nAutofeed{0};
std::atomic<int> g_nExtraParam{0};
std::atomic<int> g_nBackRotation{0};
std::atomic<int> g_nIDScan{0};
std::atomic<int> g_nPushScan{0};
std::atomic<int> g_nScanCustom{0};

std::atomic<int> m_ReadPages{0};

namespace {

// The values that are more than one word share one lock.
struct Guarded {
  std::mutex mu;
  FillHole fill_hole;
  std::u16string twain_folder;
  std::u16string tmp_path;
};

Guarded& guarded() {
  // Built on first use, which the language makes thread-safe, so a call during another file's
  // static initialisation also finds a live mutex.
  static Guarded g;
  return g;
}

}  // namespace

FillHole fill_hole() {
  std::lock_guard<std::mutex> lk(guarded().mu);
  // The copy is made before the lock is released, so a caller cannot see a new left margin with an
  // old right one.
  return guarded().fill_hole;
}

void set_fill_hole(const FillHole& v) {
  std::lock_guard<std::mutex> lk(guarded().mu);
  guarded().fill_hole = v;
}

std::u16string twain_folder() {
  std::lock_guard<std::mutex> lk(guarded().mu);
  return guarded().twain_folder;
}

void set_twain_folder(std::u16string v) {
  std::lock_guard<std::mutex> lk(guarded().mu);
  // The caller's string was already copied into v, so only a move happens under the lock.
  guarded().twain_folder = std::move(v);
}

std::u16string tmp_path() {
  std::lock_guard<std::mutex> lk(guarded().mu);
  return guarded().tmp_path;
}

void set_tmp_path(std::u16string v) {
  std::lock_guard<std::mutex> lk(guarded().mu);
  guarded().tmp_path = std::move(v);
}

}  // namespace velkor
