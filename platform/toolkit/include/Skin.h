// Skins: an INI file of ours that names a Qt style sheet.
//
//   [Skin]
//   Name=Vu5
//   StyleSheet=NormalBlue.qss      ; relative to the INI's folder
//
// Loading a missing or broken skin fails quietly (FALSE) and leaves the
// program unskinned.
#pragma once

#include "WinDefs.h"

#include <string>

BOOL LoadSkin(const std::string& folder, const std::string& iniName);
void UnloadSkin();
// The style sheet text in force ("" when unskinned).
std::string CurrentSkinStyleSheet();
