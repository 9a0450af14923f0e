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

// Opens the options sheet modally over `parent` (the main window, which the
// pages notify) with the pages of the bound option plug-ins. Returns IDOK or
// IDCANCEL (-1 when the window could not be made). The caption is "Options",
// or "选项" for a Chinese user language, unless one is given.
std::intptr_t ShowOptionsSheet(CWnd* parent, PhoneLine* line, const std::string& caption = "");
