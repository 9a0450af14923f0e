// Message boxes, with a hook so that tests (and scripted runs) can answer them.
#pragma once

#include "WinDefs.h"

#include <functional>
#include <string>

struct MessageBoxRequest {
    HWND parent = 0;
    std::string text;
    std::string caption;
    UINT type = MB_OK;
};

// The hook answers instead of showing a box; it returns the button id
// (IDOK, IDCANCEL, IDYES...). An empty function removes the hook.
using MessageBoxHook = std::function<int(const MessageBoxRequest&)>;
void SetMessageBoxHook(MessageBoxHook hook);

// A hook set in code comes first; then a test run's preloaded answering
// library (see tests/MessageBoxScript.cpp), which shipped programs never carry.
//
// Shows a modal message box (or asks the hook) and returns the pressed
// button's id. Must be called on the user-interface thread; from another
// thread the box is shown on the user-interface thread and the caller waits.
int ShowMessageBox(HWND parent, const std::string& text, const std::string& caption, UINT type);
int AfxMessageBox(const std::string& text, UINT type = MB_OK, UINT helpId = 0);

// Caption of a standard button (IDOK, IDCANCEL, IDYES, IDNO, IDABORT, IDRETRY,
// IDIGNORE, IDCLOSE, and ID_APPLY_NOW 0x3021) in the user's language: Chinese
// when LC_ALL, LC_MESSAGES or LANG (the first one set) begins with "zh",
// English otherwise.
std::string StandardButtonText(int id);
bool UserLanguageIsChinese();
