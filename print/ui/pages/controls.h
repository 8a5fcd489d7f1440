// The wrappers the page objects hold, one per dialog control or group of controls, and the text
// tests of their number fields. They hold window handles only and know nothing of the settings.
#pragma once

#include <win/types.h>
#include <win/user.h>

#include <vector>

#define FIELD_TEXT_CHARS 260

// Raises the non-continuable STATUS_NOT_IMPLEMENTED exception: what an abstract operation does.
[[noreturn]] void RaiseNotImplemented();

class UiObject {
 public:
  virtual ~UiObject() = default;
};

// No virtual destructor: the wrappers are members of page objects and die with them.
class ControlWrapper {
 public:
  virtual HWND Attach(HWND dialog, int id);
  virtual void Enable(bool on);

  int id() const { return id_; }
  HWND window() const { return window_; }
  HWND dialog() const { return dialog_; }

  // Combo boxes: the position of the first item whose data equals `value`, or -1.
  int ComboFindData(LPARAM value) const;
  // The selected item's text into `buffer` of `capacity` characters; its length, or -1 with no
  // selection or when the text does not fit (the buffer is then empty).
  int ComboSelectedText(WCHAR* buffer, int capacity) const;
  // The drop-down as wide as the widest item text in the control's font plus 10 pixels.
  void ComboFitDropWidth() const;

 protected:
  ~ControlWrapper() = default;
  int id_ = -1;
  HWND window_ = nullptr;
  HWND dialog_ = nullptr;
};

// A plain control: a ControlWrapper that may stand on its own in a page object.
class PlainControl final : public ControlWrapper {};

class EditField : public ControlWrapper, public UiObject {
 public:
  HWND Attach(HWND dialog, int id) override { return ControlWrapper::Attach(dialog, id); }
  void Enable(bool on) override { ControlWrapper::Enable(on); }
  ~EditField() override = default;
  virtual int Validate() { return 1; }
  virtual int Check() { return 1; }

 protected:
  // The control's text, at most FIELD_TEXT_CHARS - 1 characters; its length.
  int ReadText(WCHAR out[FIELD_TEXT_CHARS]) const;
  void PutText(const WCHAR* text) const;
  void Undo() const;
  void Focus() const;
  void SelectAll() const;
  void RefreshCaret() const;
  // The last good text back (with the caret refreshed), or one undo when there is none.
  void RestoreLastGood() const;

 public:
  float maximum = 0, minimum = 0;
  int max_decimals = 0;
  int max_length = 0;
  WCHAR last_good[FIELD_TEXT_CHARS] = {};
  bool negatives = false;
  // Set while the field puts text back, so the EN_CHANGE it raises does not check again.
  bool restoring = false;
};

class NumberField : public EditField {
 public:
  int Validate() override;
  int LiveCheck();
  void SetValue(long long value);
  int ParseValue(long long* value, const WCHAR* text) const;

 private:
  bool SyntaxOk(const WCHAR* text) const;
};

class DecimalField : public EditField {
 public:
  int Validate() override;
  int LiveCheck();
  int GetValue(float* value);
  void SetValue(float value);
};

class TextControl : public ControlWrapper {
 public:
  virtual ~TextControl() = default;
  virtual int Validate() { return 0; }
  virtual int GetText(WCHAR buffer[FIELD_TEXT_CHARS]);
  virtual void SetText(const WCHAR* text);
};

class TextField : public TextControl {
 public:
  int Validate() override;
  int GetText(WCHAR buffer[FIELD_TEXT_CHARS]) override;
  int max_length = 0;
};

class SpinControl : public ControlWrapper {
 public:
  HWND Attach(HWND dialog, int id) override;
  virtual ~SpinControl() = default;
  virtual void Bind(EditField*) { RaiseNotImplemented(); }
  virtual bool Step(bool) { RaiseNotImplemented(); }

 protected:
  EditField* field_ = nullptr;
};

class IntSpin : public SpinControl {
 public:
  void Bind(EditField* field) override;
  bool Step(bool up) override;
  int step = 0;
};

class DecimalSpin : public SpinControl {
 public:
  void Bind(EditField* field) override;
  bool Step(bool up) override;
  float step = 0;
};

class ControlGroup : public ControlWrapper {
 public:
  void Enable(bool on) override;
  virtual ~ControlGroup() = default;
  void AddMember(ControlWrapper* control);
  const std::vector<ControlWrapper*>& members() const { return members_; }

 protected:
  std::vector<ControlWrapper*> members_;
};

class OptionControl : public ControlWrapper {
 public:
  void Enable(bool on) override;
  virtual ~OptionControl() = default;
  virtual bool Select(int value);
  void SetChecked(bool on);
  void AddDependent(ControlWrapper* control);

 private:
  std::vector<ControlWrapper*> dependents_;
};

class RadioGroup : public ControlGroup {
 public:
  virtual void Select(int value);
  // The group's members are options; a null one is ignored.
  void AddOption(OptionControl* option);

 private:
  std::vector<OptionControl*> options_;
};

class ValueRange : public UiObject {
 public:
  explicit ValueRange(int unit);
  float maximum, minimum;
};

// Text tests on UTF-16 strings.
bool IsUnsignedInteger(const WCHAR* text);
bool IsSignedInteger(const WCHAR* text);
bool IsDecimalNumber(const WCHAR* text);
WCHAR* TrimText(WCHAR* text);
int DecimalsInText(const WCHAR* text);
void PointToComma(WCHAR* text);
void CommaToPoint(WCHAR* text);
