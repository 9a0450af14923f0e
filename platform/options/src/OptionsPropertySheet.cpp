#include "OptionsPropertySheet.h"

IMPLEMENT_RUNTIME_CLASS(COptionsPropertySheet, CPIPropertySheet)

COptionsPropertySheet::COptionsPropertySheet(const std::string& caption, CWnd* parent, PhoneLine* line)
    : CPIPropertySheet(caption, parent) {
  SetPhoneLine(line);
  EnableNavigator(true);
  InitialisePlugIns();
}

COptionsPropertySheet::~COptionsPropertySheet() {
  if (m_hWnd) DestroyWindow();
}
