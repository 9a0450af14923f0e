// Images and resource blobs by numeric id.
//
// The program and its plug-ins register their pictures at start-up (a PNG file
// or PNG bytes) under the ids their code uses. A module is told apart by a tag
// of its own choosing (any address inside the module will do); 0 is the main
// program, and a lookup in a module falls back to the main program.
#pragma once

#include "WinDefs.h"

#include <cstddef>
#include <string>
#include <vector>

struct KResource {
    HINSTANCE module = nullptr;
    std::string type;  // "PNG", "ICON", "BITMAP"...
    int id = 0;
    std::string path;                  // file, or empty
    std::vector<unsigned char> bytes;  // data, or empty
};
using HRSRC = const KResource*;

constexpr const char* RT_PNG = "PNG";
constexpr const char* RT_ICON = "ICON";
constexpr const char* RT_BITMAP = "BITMAP";

void RegisterResourceFile(HINSTANCE module, const char* type, int id, const std::string& path);
void RegisterResourceData(HINSTANCE module, const char* type, int id, std::vector<unsigned char> bytes);
// Null when neither the module nor the main program has it.
HRSRC FindResource(HINSTANCE module, int id, const char* type);
// The bytes of a resource (read from its file when it names one).
std::vector<unsigned char> LoadResourceBytes(HRSRC res);

// Icons used by status panes, tray icons, toolbars and tab images are looked
// up as type "ICON", then "PNG", then "BITMAP" in the main program.
bool HasIcon(int id);
