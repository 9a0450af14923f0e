/*
 * Builds the options sheet with its option plug-ins bound and shows it modally, with the caption
 * chosen by user language when none is given.
 */
#include "OptionsPropertySheet.h"

IMPLEMENT_RUNTIME_CLASS(COptionsPropertySheet, CPIPropertySheet)

COptionsPropertySheet::COptionsPropertySheet(const std::string& caption, CWnd* parent, PhoneLine* line)
    : CPIPropertySheet(caption, parent)
{
    SetPhoneLine(line);
    // Option maps skip a sheet that has no navigator, so it must be on before the plug-ins bind.
    EnableNavigator(true);
    InitialisePlugIns();
}

COptionsPropertySheet::~COptionsPropertySheet()
{
    if (m_hWnd) DestroyWindow();
}

std::intptr_t ShowOptionsSheet(CWnd* parent, PhoneLine* line, const std::string& caption)
{
    const std::string text = !caption.empty() ? caption : (UserLanguageIsChinese() ? "选项" : "Options");
    COptionsPropertySheet sheet(text, parent, line);
    return sheet.DoModal();
}
