// The root of the class library's objects and their run-time class
// information: DECLARE_DYNAMIC in a class, IMPLEMENT_DYNAMIC beside its
// members, RUNTIME_CLASS to name the record and IsKindOf to test an object.
#pragma once

#include <win/mfc/afxbase.h>

class CObject;

struct WINP_API CRuntimeClass {
  LPCSTR m_lpszClassName;
  int m_nObjectSize;
  UINT m_wSchema;
  CObject* (*m_pfnCreateObject)();
  const CRuntimeClass* m_pBaseClass;

  // TRUE when this class is `base` or derives from it.
  BOOL IsDerivedFrom(const CRuntimeClass* base) const;
};

class WINP_API CObject {
 public:
  // The run-time class query comes before the destructor in the table.
  virtual CRuntimeClass* GetRuntimeClass() const;
  virtual ~CObject();

  BOOL IsKindOf(const CRuntimeClass* cls) const;

  static const CRuntimeClass classCObject;

 protected:
  CObject() = default;
  CObject(const CObject&) = default;
  CObject& operator=(const CObject&) = default;
};

#define RUNTIME_CLASS(class_name) (const_cast<CRuntimeClass*>(&class_name::class##class_name))

#define DECLARE_DYNAMIC(class_name)             \
 public:                                        \
  static const CRuntimeClass class##class_name; \
  CRuntimeClass* GetRuntimeClass() const override;

#define IMPLEMENT_DYNAMIC(class_name, base_class_name)                                              \
  const CRuntimeClass class_name::class##class_name = {#class_name, sizeof(class class_name), 0xFFFF, \
                                                       nullptr, RUNTIME_CLASS(base_class_name)};      \
  CRuntimeClass* class_name::GetRuntimeClass() const { return RUNTIME_CLASS(class_name); }

// The object as a class_name pointer when it is one, else null.
#define DYNAMIC_DOWNCAST(class_name, object) \
  ((object) && (object)->IsKindOf(RUNTIME_CLASS(class_name)) ? static_cast<class_name*>(object) : nullptr)
