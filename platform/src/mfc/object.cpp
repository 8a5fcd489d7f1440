// Run-time class records, command targets and their message-map search.
#include <win/mfc/afxwin.h>

// Holds the two chains that the class system walks: runtime class records linked by base pointer,
// for type tests, and message maps linked by a base-map function, for dispatch. Both run from the
// most derived class up to a root with a null link. FindMessageEntry serves ordinary messages and
// OnCmdMsg serves commands, and in both the first match wins.
const CRuntimeClass CObject::classCObject = {"CObject", sizeof(CObject), 0xFFFF, nullptr, nullptr};

BOOL CRuntimeClass::IsDerivedFrom(const CRuntimeClass* base) const {
  for (const CRuntimeClass* c = this; c; c = c->m_pBaseClass)
    if (c == base) return TRUE;
  return FALSE;
}

CRuntimeClass* CObject::GetRuntimeClass() const { return RUNTIME_CLASS(CObject); }
CObject::~CObject() = default;

BOOL CObject::IsKindOf(const CRuntimeClass* cls) const { return cls && GetRuntimeClass()->IsDerivedFrom(cls); }

IMPLEMENT_DYNAMIC(CCmdTarget, CObject)

CCmdTarget::~CCmdTarget() = default;

const AFX_MSGMAP* PASCAL CCmdTarget::GetThisMessageMap() {
  // The entry with a null pfn ends each scan, and the null base link below ends the chain.
  static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, 0, nullptr, nullptr}};
  static const AFX_MSGMAP map = {nullptr, &entries[0]};
  return &map;
}

const AFX_MSGMAP* CCmdTarget::GetMessageMap() const { return GetThisMessageMap(); }

namespace {

bool takes(const AFX_MSGMAP_ENTRY& e, UINT message) {
  // A registered message gets its number at run time, so the entry points to a variable that is
  // read at each comparison.
  if (e.pnRegistered) return *e.pnRegistered == message;
  if (e.nMessage == WM_CTLCOLOR) return message >= WM_CTLCOLORMSGBOX && message <= WM_CTLCOLORSTATIC;
  // WM_COMMAND is kept out because commands must also match on id and code, which OnCmdMsg does.
  return e.nMessage == message && message != WM_COMMAND;
}

}  // namespace

const AFX_MSGMAP_ENTRY* CCmdTarget::FindMessageEntry(UINT message) const {
  for (const AFX_MSGMAP* map = GetMessageMap(); map; map = map->pfnGetBaseMap ? map->pfnGetBaseMap() : nullptr)
    for (const AFX_MSGMAP_ENTRY* e = map->lpEntries; e->pfn; ++e)
      if (takes(*e, message)) return e;
  return nullptr;
}

BOOL CCmdTarget::OnCmdMsg(UINT nID, int nCode, void*, void*) {
  for (const AFX_MSGMAP* map = GetMessageMap(); map; map = map->pfnGetBaseMap ? map->pfnGetBaseMap() : nullptr) {
    for (const AFX_MSGMAP_ENTRY* e = map->lpEntries; e->pfn; ++e) {
      if (e->nMessage != WM_COMMAND || e->pnRegistered || e->nCode != static_cast<UINT>(nCode)) continue;
      // The id range is inclusive at both ends; a single-id entry has the same value in both.
      if (nID < e->nID || nID > e->nLastID) continue;
      LRESULT ignored = 0;
      // The handler's answer is final for this object: if it returns FALSE, no base-class entry is
      // tried.
      return e->pfn(this, WM_COMMAND, MAKEWPARAM(nID, nCode), 0, &ignored);
    }
  }
  return FALSE;
}

CUserException::~CUserException() = default;

void AFXAPI AfxThrowUserException() { throw new CUserException; }
