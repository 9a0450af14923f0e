// The options sheet: pages come from the option plug-ins bound to it by the
// class name "COptionsPropertySheet"; a navigator lists their groups.
#pragma once

#include "Nimbrel.h"

class COptionsPropertySheet : public CPIPropertySheet {
  DECLARE_RUNTIME_CLASS(COptionsPropertySheet)
 public:
  // Binds the option plug-ins; the phone line (may be null) is what the pages
  // get from GetPhoneLine.
  COptionsPropertySheet(const std::string& caption, CWnd* parent, PhoneLine* line);
  ~COptionsPropertySheet() override;
};
