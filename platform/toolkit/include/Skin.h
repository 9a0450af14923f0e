// Skins: an INI file of ours that names a Qt style sheet.
//
//   [Skin]
//   Name=Vu5
//   StyleSheet=NormalBlue.qss      ; relative to the INI's folder
//   [Palette]                      ; optional, colours as #rrggbb
//   Window=#dce6f4
//   WindowText=#102040
//   Base=#ffffff
//   Text=#000000
//   Button=#c8d8f0
//   ButtonText=#102040
//   Highlight=#3060c0
//   HighlightedText=#ffffff
//   ToolTipText=#102040
//   [Font]                         ; optional
//   Families=DejaVu Sans, WenQuanYi Micro Hei, sans-serif
//
// The palette and the font families are the application's, which every
// widget inherits (cheaper than a style-sheet rule matched against each
// widget). Loading a missing or broken skin fails quietly (FALSE) and leaves the
// program unskinned.
#pragma once

#include "WinDefs.h"

#include <string>
#include <vector>

BOOL LoadSkin(const std::string& folder, const std::string& iniName);
void UnloadSkin();
// The style sheet text in force ("" when unskinned).
std::string CurrentSkinStyleSheet();
// The application palette's colour of a role ("Window", "Text"...) as
// "#rrggbb" ("" for an unknown role).
std::string CurrentPaletteColor(const std::string& role);
// The application font's families in force, in order.
std::vector<std::string> CurrentFontFamilies();
