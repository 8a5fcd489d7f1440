// The data source manager: applications open it, list the sources found under
// C:\Windows\twain_32, open one, and talk to it through DSM_Entry; sources
// raise their events through it to the callback each application registered.
//
// The manager follows the states it can see (manager open, source open,
// enabled, transfers announced) and refuses triplets out of that order; the
// finer states of a transfer are the source's to check.
#include <win/kernel.h>
#include <win/twain.h>
#include <win/user.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// A source file that answered Probe. The Id in its identity is its position in App::found plus
// one.
struct Found {
  std::u16string path;
  TW_IDENTITY identity;
};

// One source opened by one application. It is held through a unique_ptr, so its address survives
// growth of the list, but not CloseSource.
struct Source {
  TW_UINT32 id = 0;
  // Holds the library reference taken in OpenSource until CloseSource passes it to Unload.
  HMODULE module = nullptr;
  DSENTRYPROC entry = nullptr;
  TW_IDENTITY identity{};
  bool enabled = false;
  bool ready = false;  // an MSG_XFERREADY came since the last end of the group
  // Null until the application registers one; events are dropped until then.
  void* callback = nullptr;
  TW_UINT32 refcon = 0;
  TW_UINT16 refused = TWCC_SUCCESS;  // a condition of the manager's own, for DAT_STATUS
};

// One application's session, from MSG_OPENDSM to MSG_CLOSEDSM, with its own source list and list
// position.
struct App {
  TW_IDENTITY identity{};
  std::vector<Found> found;
  size_t cursor = 0;
  std::vector<std::unique_ptr<Source>> open;
  // The reason for the last failure of the manager itself, handed out and cleared by DAT_STATUS.
  TW_UINT16 condition = TWCC_SUCCESS;
};

// Stays held while a source or a callback runs. It is recursive because a source may raise an
// event inside its entry call, and the application may answer with further DSM_Entry calls on the
// same thread.
std::recursive_mutex g_lock;
std::vector<std::unique_ptr<App>> g_apps;
// Starts at 1 because FindApp takes an Id of 0 to mean no session.
TW_UINT32 g_next_app = 1;
// Modules of sources closed while a call from a source was running: the source's code may still be
// on the stack, so they are freed by the next call from an application.
std::vector<HMODULE> g_unload_later;
// The depth of callbacks in progress; they can nest, so a flag would not do.
int g_source_calls = 0;

// Strings of the records are 34 bytes that need not end in a zero.
size_t Length34(const char* s) { return strnlen(s, sizeof(TW_STR32)); }
bool SameName(const char* a, const char* b) {
  // Equal lengths are required first, so bytes after a terminator play no part and a prefix does
  // not match.
  size_t n = Length34(a);
  return n == Length34(b) && std::memcmp(a, b, n) == 0;
}

void Debug(const std::string& text) { OutputDebugStringA(text.c_str()); }

std::string Narrow(const std::u16string& s) {
  char buffer[1024];
  // The length of -1 converts the terminator too, so the buffer can be read as a string. Text that
  // needs more than 1024 bytes gives an empty result.
  int n = WideCharToMultiByte(CP_UTF8, 0, s.c_str(), -1, buffer, sizeof buffer, nullptr, nullptr);
  return n > 0 ? std::string(buffer) : std::string();
}

bool EndsWithDs(const WCHAR* name) {
  size_t n = std::char_traits<char16_t>::length(name);
  if (n < 3) return false;
  const WCHAR* e = name + n - 3;
  return e[0] == u'.' && (e[1] == u'd' || e[1] == u'D') && (e[2] == u's' || e[2] == u'S');
}

// Asks one file for its identity; false when it does not load, lacks DS_Entry or refuses.
bool Probe(const std::u16string& path, const TW_IDENTITY& app, TW_IDENTITY& out) {
  HMODULE module = LoadLibraryW(path.c_str());
  if (!module) return false;
  auto entry = reinterpret_cast<DSENTRYPROC>(GetProcAddress(module, "DS_Entry"));
  bool ok = false;
  if (entry) {
    // The source gets a copy, so whatever it writes there does not reach the application's record.
    TW_IDENTITY origin = app;
    TW_IDENTITY identity{};
    ok = entry(&origin, DG_CONTROL, DAT_IDENTITY, MSG_GET, &identity) == TWRC_SUCCESS;
    if (ok) out = identity;
  }
  // Probing keeps nothing loaded; OpenSource loads the chosen file again.
  FreeLibrary(module);
  return ok;
}

void Discover(const std::u16string& folder, const TW_IDENTITY& app, std::vector<Found>& found, int depth) {
  // Bounds the recursion, for instance when a directory link leads back to a parent.
  if (depth > 32) return;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((folder + u"\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    std::u16string name = data.cFileName;
    // Following these two entries would search the same folders again.
    if (name == u"." || name == u"..") continue;
    std::u16string path = folder + u"\\" + name;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      Discover(path, app, found, depth + 1);
      continue;
    }
    if (!EndsWithDs(data.cFileName)) continue;
    TW_IDENTITY identity;
    if (!Probe(path, app, identity)) {
      Debug("TWAINDSM: skipped " + Narrow(path) + "\n");
      continue;
    }
    bool repeated = false;
    // The first file with a given product name wins. Names have to be unique because OpenSource
    // can select by name alone.
    for (const Found& f : found) repeated = repeated || SameName(f.identity.ProductName, identity.ProductName);
    if (repeated) {
      Debug("TWAINDSM: skipped " + Narrow(path) + ", its product name is listed already\n");
      continue;
    }
    // Replaces whatever Id the source reported: the first entry gets 1, and OpenSource turns it
    // back into an index by subtracting one.
    identity.Id = static_cast<TW_UINT32>(found.size() + 1);
    found.push_back({path, identity});
  } while (FindNextFileW(find, &data));
  FindClose(find);
}

// Matches by Id alone. The pointer is good until MSG_CLOSEDSM removes the session.
App* FindApp(const pTW_IDENTITY who) {
  if (!who || who->Id == 0) return nullptr;
  for (auto& a : g_apps)
    if (a->identity.Id == who->Id) return a.get();
  return nullptr;
}

Source* FindOpen(App& app, TW_UINT32 id) {
  for (auto& s : app.open)
    if (s->id == id) return s.get();
  return nullptr;
}

// Keeps the condition on the application, to be read by a DAT_STATUS call without a destination.
// Refuse keeps it on the source, for a DAT_STATUS call addressed to that source.
TW_UINT16 Fail(App& app, TW_UINT16 condition) {
  app.condition = condition;
  return TWRC_FAILURE;
}

TW_UINT16 Refuse(Source& source, TW_UINT16 condition) {
  source.refused = condition;
  return TWRC_FAILURE;
}

struct WindowsOf {
  HINSTANCE module;
  int count;
};

BOOL CALLBACK CountWindows(HWND hwnd, LPARAM param) {
  auto* w = reinterpret_cast<WindowsOf*>(param);
  if (reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(hwnd, GWLP_HINSTANCE)) == w->module) ++w->count;
  // Returning TRUE keeps the enumeration going through the remaining windows.
  return TRUE;
}

void Unload(HMODULE module) {
  if (g_source_calls > 0)
    g_unload_later.push_back(module);
  else
    FreeLibrary(module);
}

void FreeDeferred() {
  if (g_source_calls > 0) return;
  std::vector<HMODULE> modules;
  // The list is emptied before anything is freed, so a library that calls back while unloading
  // does not meet the same handles again.
  modules.swap(g_unload_later);
  for (HMODULE m : modules) FreeLibrary(m);
}

// Closes an open source of `app` (disabling it first when it is enabled) and forgets it.
TW_UINT16 CloseSource(App& app, Source& source, bool force) {
  TW_IDENTITY origin = app.identity;
  if (source.enabled) {
    if (!force) return Refuse(source, TWCC_SEQERROR);
    TW_USERINTERFACE ui{};
    source.entry(&origin, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
    source.enabled = false;
  }
  TW_IDENTITY identity = source.identity;
  TW_UINT16 rc = source.entry(&origin, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &identity);
  if (rc != TWRC_SUCCESS && !force) return rc;
  // Counted while the module is still loaded, since its handle is what identifies the windows. The
  // result is only logged and does not stop the close.
  WindowsOf left{reinterpret_cast<HINSTANCE>(source.module), 0};
  EnumWindows(CountWindows, reinterpret_cast<LPARAM>(&left));
  if (left.count > 0) {
    char line[160];
    std::snprintf(line, sizeof line, "TWAINDSM: source \"%.34s\" left %d window(s) behind at MSG_CLOSEDS\n",
                  source.identity.ProductName, left.count);
    Debug(line);
  }
  // Copied out first: the erase below destroys the Source, and the reference to it must not be
  // used afterwards.
  HMODULE module = source.module;
  for (size_t i = 0; i < app.open.size(); ++i)
    if (app.open[i].get() == &source) {
      app.open.erase(app.open.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  Unload(module);
  return TWRC_SUCCESS;
}

TW_UINT16 OpenSource(App& app, pTW_IDENTITY wanted) {
  if (!wanted) return Fail(app, TWCC_BADVALUE);
  const Found* pick = nullptr;
  // An Id takes precedence over a name, and a record with neither selects the first source found.
  // An Id beyond the list selects nothing and ends in TWCC_NODS.
  if (wanted->Id != 0) {
    if (wanted->Id <= app.found.size()) pick = &app.found[wanted->Id - 1];
  } else if (Length34(wanted->ProductName) > 0) {
    for (const Found& f : app.found)
      if (SameName(f.identity.ProductName, wanted->ProductName)) {
        pick = &f;
        break;
      }
  } else if (!app.found.empty()) {
    pick = &app.found[0];
  }
  if (!pick) return Fail(app, TWCC_NODS);
  if (FindOpen(app, pick->identity.Id)) return Fail(app, TWCC_SEQERROR);
  // A product can be open only once across all applications. The same source already open in this
  // session was answered above with TWCC_SEQERROR.
  for (auto& other : g_apps)
    for (auto& s : other->open)
      if (SameName(s->identity.ProductName, pick->identity.ProductName)) return Fail(app, TWCC_MAXCONNECTIONS);
  HMODULE module = LoadLibraryW(pick->path.c_str());
  if (!module) return Fail(app, TWCC_NODS);
  auto entry = reinterpret_cast<DSENTRYPROC>(GetProcAddress(module, "DS_Entry"));
  if (!entry) {
    FreeLibrary(module);
    return Fail(app, TWCC_NODS);
  }
  TW_IDENTITY origin = app.identity;
  // The source may change this copy; the list entry, the open record and the caller's record keep
  // the identity found by Probe, with the manager's Id.
  TW_IDENTITY identity = pick->identity;
  TW_UINT16 rc = entry(&origin, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &identity);
  if (rc != TWRC_SUCCESS) {
    TW_STATUS status{};
    // The reason has to be fetched now, because the source is unloaded next and can no longer be
    // asked.
    entry(&origin, DG_CONTROL, DAT_STATUS, MSG_GET, &status);
    FreeLibrary(module);
    // The status starts zeroed, so a source that gives no reason is reported as
    // TWCC_OPERATIONERROR.
    app.condition = status.ConditionCode ? status.ConditionCode : TWCC_OPERATIONERROR;
    return rc;
  }
  auto source = std::make_unique<Source>();
  source->id = pick->identity.Id;
  source->module = module;
  source->entry = entry;
  source->identity = pick->identity;
  *wanted = pick->identity;
  app.open.push_back(std::move(source));
  return TWRC_SUCCESS;
}

TW_UINT16 ToManager(App* app, pTW_IDENTITY origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
  // Handled before the check for a session, since this is the call that creates one.
  if (dg == DG_CONTROL && dat == DAT_PARENT && msg == MSG_OPENDSM) {
    if (!origin) return TWRC_FAILURE;
    if (app) return Fail(*app, TWCC_SEQERROR);
    auto fresh = std::make_unique<App>();
    // Written into the caller's own record: later calls must carry this Id for FindApp to
    // recognise them.
    origin->Id = g_next_app++;
    fresh->identity = *origin;
    // Runs before the session joins g_apps, so an event raised by a source during probing finds no
    // application and is dropped.
    Discover(u"C:\\Windows\\twain_32", fresh->identity, fresh->found, 0);
    g_apps.push_back(std::move(fresh));
    return TWRC_SUCCESS;
  }
  if (!app) return TWRC_FAILURE;  // no manager open for this origin: nowhere to keep a status
  if (dg != DG_CONTROL) return Fail(*app, TWCC_BADPROTOCOL);
  switch (dat) {
    case DAT_PARENT:
      if (msg != MSG_CLOSEDSM) return Fail(*app, TWCC_BADPROTOCOL);
      // A source left open is closed first, so that nothing outlives the application's session.
      while (!app->open.empty()) CloseSource(*app, *app->open.back(), true);
      for (size_t i = 0; i < g_apps.size(); ++i)
        if (g_apps[i].get() == app) {
          // Destroys the session, so app must not be used after this.
          g_apps.erase(g_apps.begin() + static_cast<std::ptrdiff_t>(i));
          break;
        }
      return TWRC_SUCCESS;
    case DAT_STATUS: {
      if (msg != MSG_GET || !data) return Fail(*app, TWCC_BADVALUE);
      auto* status = static_cast<pTW_STATUS>(data);
      status->ConditionCode = app->condition;
      status->Reserved = 0;
      // Reading clears the condition, so a second request reports success.
      app->condition = TWCC_SUCCESS;
      return TWRC_SUCCESS;
    }
    case DAT_IDENTITY: {
      auto* identity = static_cast<pTW_IDENTITY>(data);
      switch (msg) {
        case MSG_GETFIRST:
          // Only rewinds; the entry itself is delivered by the MSG_GETNEXT code below.
          app->cursor = 0;
          [[fallthrough]];
        case MSG_GETNEXT:
          if (!identity) return Fail(*app, TWCC_BADVALUE);
          // The end of the list is not a failure, so no condition is recorded.
          if (app->cursor >= app->found.size()) return TWRC_ENDOFLIST;
          *identity = app->found[app->cursor++].identity;
          return TWRC_SUCCESS;
        case MSG_GETDEFAULT:
          if (!identity) return Fail(*app, TWCC_BADVALUE);
          if (app->found.empty()) return Fail(*app, TWCC_NODS);
          *identity = app->found[0].identity;
          return TWRC_SUCCESS;
        case MSG_OPENDS:
          return OpenSource(*app, identity);
        case MSG_CLOSEDS: {
          Source* source = identity ? FindOpen(*app, identity->Id) : nullptr;
          // A nonzero Id that is not open is an error of sequence; a missing record or a zero Id
          // is a bad value.
          if (!source) return Fail(*app, identity && identity->Id ? TWCC_SEQERROR : TWCC_BADVALUE);
          // Checked here so that the condition lands on the application, where the status call for
          // a manager request looks for it.
          if (source->enabled) return Fail(*app, TWCC_SEQERROR);
          return CloseSource(*app, *source, false);
        }
        default:
          return Fail(*app, TWCC_BADPROTOCOL);
      }
    }
    default:
      return Fail(*app, TWCC_BADPROTOCOL);
  }
}

// Is the triplet in order for the states the manager follows? 0 = yes, else the condition.
TW_UINT16 OutOfOrder(const Source& s, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg) {
  if (dg == DG_CONTROL) {
    switch (dat) {
      case DAT_USERINTERFACE:
        if (msg == MSG_ENABLEDS || msg == MSG_ENABLEDSUIONLY) return s.enabled ? TWCC_SEQERROR : 0;
        // Disabling needs an enabled source with no announced transfer outstanding; the
        // application has to end or reset the transfers first.
        if (msg == MSG_DISABLEDS) return !s.enabled || s.ready ? TWCC_SEQERROR : 0;
        return 0;
      case DAT_CALLBACK:
        return s.enabled ? TWCC_SEQERROR : 0;
      case DAT_CAPABILITY:
        return (msg == MSG_SET || msg == MSG_RESET) && s.ready ? TWCC_SEQERROR : 0;
      case DAT_SETUPMEMXFER:
        return s.ready ? 0 : TWCC_SEQERROR;
      case DAT_PENDINGXFERS:
        // Only the operations that change the pending transfers need an announced one; a query
        // passes in any state.
        if (msg == MSG_ENDXFER || msg == MSG_RESET || msg == MSG_STOPFEEDER) return s.ready ? 0 : TWCC_SEQERROR;
        return 0;
      default:
        return 0;
    }
  }
  if (dg == DG_IMAGE && (dat == DAT_IMAGEINFO || dat == DAT_IMAGEMEMXFER || dat == DAT_IMAGENATIVEXFER))
    return s.ready ? 0 : TWCC_SEQERROR;
  return 0;
}

TW_UINT16 ToSource(App& app, pTW_IDENTITY origin, pTW_IDENTITY dest, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg,
                   TW_MEMREF data) {
  Source* source = FindOpen(app, dest->Id);
  if (!source) {
    // An Id from the list that is not open is an error of sequence; any other is an unknown
    // destination.
    bool known = dest->Id != 0 && dest->Id <= app.found.size();
    return Fail(app, known ? TWCC_SEQERROR : TWCC_BADDEST);
  }
  // The source knows nothing of a call the manager refused, so the manager answers for it once.
  // After that, status requests go to the source again.
  if (dg == DG_CONTROL && dat == DAT_STATUS && msg == MSG_GET && source->refused != TWCC_SUCCESS) {
    if (!data) return TWRC_FAILURE;
    auto* status = static_cast<pTW_STATUS>(data);
    status->ConditionCode = source->refused;
    status->Reserved = 0;
    source->refused = TWCC_SUCCESS;
    return TWRC_SUCCESS;
  }
  // Registration ends here and is not passed on; FromSource uses the stored pointer to deliver
  // events.
  if (dg == DG_CONTROL && dat == DAT_CALLBACK && msg == MSG_REGISTER_CALLBACK) {
    if (source->enabled) return Refuse(*source, TWCC_SEQERROR);
    if (!data) return Refuse(*source, TWCC_BADVALUE);
    auto* cb = static_cast<pTW_CALLBACK>(data);
    source->callback = cb->CallBackProc;
    source->refcon = cb->RefCon;
    return TWRC_SUCCESS;
  }
  if (TW_UINT16 condition = OutOfOrder(*source, dg, dat, msg)) return Refuse(*source, condition);
  // Drops an older refusal, so that it cannot hide the status of the call about to be made.
  source->refused = TWCC_SUCCESS;
  DSENTRYPROC entry = source->entry;
  // Kept apart from the Source, which may be gone when the entry call returns; the Id then shows
  // whether it is still open.
  TW_UINT32 id = source->id;
  TW_UINT16 rc = entry(origin, dg, dat, msg, data);
  // The call may have run the application's callback, which may have closed the source.
  source = FindOpen(app, id);
  if (!source) return rc;
  // TWRC_CHECKSTATUS also means the operation was carried out, so the state advances for it as
  // well.
  bool done = rc == TWRC_SUCCESS || rc == TWRC_CHECKSTATUS;
  if (dg == DG_CONTROL && dat == DAT_USERINTERFACE) {
    if ((msg == MSG_ENABLEDS || msg == MSG_ENABLEDSUIONLY) && done) source->enabled = true;
    if (msg == MSG_DISABLEDS && done) source->enabled = source->ready = false;
  } else if (dg == DG_CONTROL && dat == DAT_PENDINGXFERS && done) {
    if (msg == MSG_RESET) source->ready = false;
    // The source writes the number of remaining transfers. With 2 left the application may carry
    // on; at 0 it must wait for another MSG_XFERREADY.
    if (msg == MSG_ENDXFER && data && static_cast<pTW_PENDINGXFERS>(data)->Count == 0) source->ready = false;
  }
  return rc;
}

// An event from a source: to the callback its application registered, or nowhere.
TW_UINT16 FromSource(pTW_IDENTITY origin, pTW_IDENTITY dest, TW_UINT16 msg, TW_MEMREF data) {
  App* app = FindApp(dest);
  Source* source = app && origin ? FindOpen(*app, origin->Id) : nullptr;
  // Ids are only positions in each application's list, so the product name is compared as well to
  // tell sources apart.
  if (!source || !source->callback || !SameName(source->identity.ProductName, origin->ProductName)) {
    char line[96];
    std::snprintf(line, sizeof line, "TWAINDSM: event 0x%x dropped: no open source with a callback\n", msg);
    Debug(line);
    return TWRC_FAILURE;
  }
  // Set before the callback, so the application can start the transfer from inside it without
  // being refused by OutOfOrder.
  if (msg == MSG_XFERREADY) source->ready = true;
  if (msg == MSG_CLOSEDSREQ || msg == MSG_CLOSEDSOK) source->ready = false;
  auto callback = reinterpret_cast<TWAINCALLBACKPROC>(source->callback);
  // The callback gets copies, because it may close the source or the whole session while it still
  // reads them.
  TW_IDENTITY from = source->identity;
  TW_IDENTITY to = app->identity;
  // While this is above zero Unload only queues modules, so the code that raised the event is
  // still loaded when the callback returns. Neither app nor source is touched after the call.
  ++g_source_calls;
  callback(&from, &to, DG_CONTROL, DAT_NULL, msg, data);
  --g_source_calls;
  return TWRC_SUCCESS;
}

}  // namespace

WIN_EXPORT TW_UINT16 WINAPI DSM_Entry(pTW_IDENTITY origin, pTW_IDENTITY dest, TW_UINT32 dg, TW_UINT16 dat,
                                      TW_UINT16 msg, TW_MEMREF data) {
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  dg &= 0xFFFF;  // the DF_ flags are not groups
  // Events leave before FreeDeferred, since the source that raised them is itself on the stack.
  if (dg == DG_CONTROL && dat == DAT_NULL) return FromSource(origin, dest, msg, data);
  // Does nothing when the application calls from inside a callback; the modules then wait for a
  // later call.
  FreeDeferred();
  App* app = FindApp(origin);
  // Without a destination the call is for the manager, and app may still be null, as it is for
  // MSG_OPENDSM.
  if (!dest) return ToManager(app, origin, dg, dat, msg, data);
  if (!app) return TWRC_FAILURE;
  return ToSource(*app, origin, dest, dg, dat, msg, data);
}

WIN_ORDINALS({1, "DSM_Entry"});
