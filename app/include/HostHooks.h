// Pieces of the main program that live in their own libraries and are wired
// in by the program's main(): each library implements its function and
// installs itself into the main window from there.
#pragma once

// app/bringup: installs the device bring-up with CMainFrame::SetBringUpFactory.
void RegisterDeviceBringUp();
// app/about: installs the about box and the system-information box with
// CMainFrame::SetAboutHandler and CMainFrame::SetSystemInfoHandler.
void RegisterAboutBoxes();
